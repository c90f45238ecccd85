// Declaring a multi-stem recording on a session draft: the recording endpoint every recorded stem
// or source output is sent to, and whether a draft holds one.
#pragma once

#include <string>
#include <string_view>

#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/session.h"
#include "engine/model/session/declaration/stream_handles.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::runtime::plan {

inline constexpr std::string_view multistem_recording_node_type_id = "endpoint.recording.multistem";
inline constexpr std::string_view multistem_recording_operator_id = "io.tindervox.recording.wav-stems.v1";
inline constexpr std::string_view default_recording_group_id = "session.multistem.default.v1";

// The recording endpoint for one stem: configuration "stem_name" and "recording_group_id", and
// route settings that copy each frame to the recorder's own pool and never hold back capture.
[[nodiscard]] session::declaration::endpoint::EndpointDescriptor multistem_recording_descriptor(std::string stem_name);

// Declares the recording endpoint and sends the stream to it.
[[nodiscard]] util::Result<session::declaration::draft::EndpointHandle, session::error::SessionError> record(
    const session::declaration::draft::StemHandle& stem, std::string stem_name);
[[nodiscard]] util::Result<session::declaration::draft::EndpointHandle, session::error::SessionError> record(
    const session::declaration::draft::SourceOutputHandle& output, std::string stem_name);

// Under the draft lock: whether any declared endpoint is a multi-stem recording.
[[nodiscard]] util::Result<bool, session::error::SessionError> declares_multistem_recording(
    const session::declaration::draft::Session& session);

}  // namespace tindervox::runtime::plan
