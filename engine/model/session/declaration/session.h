// The declaration `Session`: a shared handle on one draft. Hosts declare stems, typed sources,
// operators and endpoints here and routes on the returned handles; `freeze` turns the draft into a
// validated `SessionSpec` once, at start. Copies of the handle share the draft.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/model/session/declaration/draft.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/selector.h"
#include "engine/model/session/declaration/session_id.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/session/declaration/stream_handles.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::session::declaration::draft {

// The endpoint `Session::browser` declares.
inline constexpr std::string_view browser_node_type_id = "endpoint.browser.remote";
inline constexpr std::string_view browser_operator_id = "io.tindervox.browser.webrtc.v1";
inline constexpr std::string_view browser_receiver_uri_key = "receiver_uri";

// The endpoint `Session::polled_audio` declares; the engine registers the polled-audio driver
// under the same pair.
inline constexpr std::string_view polled_audio_node_type_id = "endpoint.connector.external";
inline constexpr std::string_view polled_audio_operator_id = "io.tindervox.endpoint.polled-audio.v1";

class Session {
public:
    // A new empty draft whose id is the next process-wide session id (1, 2, 3, ...). Fails with
    // `IdExhausted` only once every 64-bit id has been handed out, rather than reusing one.
    [[nodiscard]] static util::Result<Session, error::SessionError> create();

    [[nodiscard]] SessionId session_id() const noexcept { return shared_->session_id(); }
    // The state every handle of this draft shares.
    [[nodiscard]] const std::shared_ptr<SessionShared>& shared() const noexcept { return shared_; }

    // Declares a capture stem. The selector is checked when the draft is frozen, not here.
    [[nodiscard]] util::Result<StemHandle, error::SessionError> capture(selector::Source source) const;
    // Declares a typed source instance; neither argument is checked here.
    [[nodiscard]] util::Result<SourceInstanceHandle, error::SessionError> source(
        std::string source_type_id, spec::SourceConfiguration configuration) const;
    [[nodiscard]] util::Result<OperatorInstanceHandle, error::SessionError> add_operator(Operator op) const;
    // Validates the descriptor, then declares it without a connector id.
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> endpoint(
        endpoint::EndpointDescriptor descriptor) const;
    // Declares an endpoint as given, without validating the descriptor.
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> add_endpoint(
        endpoint::EndpointDescriptor descriptor, std::optional<std::uint64_t> connector_id) const;
    // Validates the descriptor, then declares it with a new connector id (after its endpoint id).
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> connector_endpoint(
        endpoint::EndpointDescriptor descriptor) const;
    // Declares the remote browser endpoint; the uri itself is not checked.
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> browser(std::string receiver_uri) const;
    // Declares a polled-audio connector endpoint with an empty configuration and the compiler's
    // route defaults. Each call declares another one; all of them feed the host's one receipt.
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> polled_audio() const;

    // Freezes the draft for good (even when validation then fails) and returns a validated copy of
    // its lists at the current schema version. Every later declaration or freeze fails with
    // `DraftFrozen`.
    [[nodiscard]] util::Result<spec::SessionSpec, error::SessionError> freeze() const;

private:
    explicit Session(std::shared_ptr<SessionShared> shared) noexcept : shared_(std::move(shared)) {}

    std::shared_ptr<SessionShared> shared_;
};

namespace testing {
// Sets the id the next `Session::create` hands out, so tests can reach the end of the id space.
void seed_next_session_id(std::uint64_t next) noexcept;
}  // namespace testing

}  // namespace tindervox::session::declaration::draft
