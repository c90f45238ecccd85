// What hosts ask of the platform before they capture: the list of capture sources, whether
// applications can be captured one by one, and how the OS stands on microphone access.
#pragma once

#include <vector>

#include "engine/capture/authorization/authorization_snapshot.h"
#include "engine/capture/source/capture_source.h"

namespace tindervox::capture::query {

// "system:mix" first, then the input devices, then the audio applications, without duplicates (same
// stable key, kind, platform and process id: the first one stays). Slow; never on an audio thread.
[[nodiscard]] std::vector<identity::CaptureSource> discover_sources();

// Whether per-application capture (process taps) exists on this system.
[[nodiscard]] bool application_capture_available();

// The OS permission of microphone access; NotObservable for a status the platform does not define.
[[nodiscard]] authorization::OsPermission microphone_permission_observation();

}  // namespace tindervox::capture::query
