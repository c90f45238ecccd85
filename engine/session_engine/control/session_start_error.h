// The error of the transactional start and its steps, and what a failed start hands back: the error,
// the failures of the unwinding, and the event receiver so that the failure events stay readable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/capture/authorization/capture_error.h"
#include "engine/model/graph/ids.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"
#include "engine/runtime/endpoint/runtime/endpoint_runtime.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle::control {

// Variants in their fixed order. Texts carried as text are the failing component's display text,
// taken when its error was caught.
namespace session_start_error {
struct InvalidOptions {
    // A fixed text naming the option.
    std::string_view reason;
};
struct NoSource {};
struct ExternalSourcePreparation {
    std::string message;
};
struct ExternalSourceAudioIngress {
    std::string message;
};
struct GeneratedAudioReentry {
    std::string message;
};
struct ExternalSourceStart {
    std::string message;
};
struct OperatorRuntimeHost {
    std::string message;
};
struct OperatorPreparation {
    graph::OperatorInstanceId operator_instance_id;
    std::string message;
};
struct EndpointDeclarationAbsent {
    graph::EndpointId endpoint_id;
};
struct EndpointPreparation {
    endpoint::EndpointPrepareError error;
};
struct CapturePreparation {
    graph::StemId stem_id;
    capture::authorization::CaptureError error;
};
struct CaptureOpen {
    graph::StemId stem_id;
    capture::authorization::CaptureError error;
};
// Holds the endpoint that failed to start when the start gate was already open.
struct EndpointStart {
    endpoint::EndpointStartFailure failure;
};
struct RuntimeRunnerPreparation {
    runtime::plan::PlanRunnerError error;
};
struct RuntimeWorkerSpawn {
    std::string message;
};
struct RuntimeWorkerNotReady {
    std::string message;
};
struct Cancelled {};
}  // namespace session_start_error

// Move-only: an endpoint start failure may own the endpoint that did not start.
class SessionStartError
    : public util::VariantValue<
          session_start_error::InvalidOptions, session_start_error::NoSource,
          session_start_error::ExternalSourcePreparation, session_start_error::ExternalSourceAudioIngress,
          session_start_error::GeneratedAudioReentry, session_start_error::ExternalSourceStart,
          session_start_error::OperatorRuntimeHost, session_start_error::OperatorPreparation,
          session_start_error::EndpointDeclarationAbsent, session_start_error::EndpointPreparation,
          session_start_error::CapturePreparation, session_start_error::CaptureOpen,
          session_start_error::EndpointStart, session_start_error::RuntimeRunnerPreparation,
          session_start_error::RuntimeWorkerSpawn, session_start_error::RuntimeWorkerNotReady,
          session_start_error::Cancelled> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// What a failed transactional start returns.
struct SessionStartFailure {
    // Absent when the start failed before its event queue existed.
    std::optional<events::SessionEventReceiver> event_receiver;
    SessionStartError error;
    // In collection order.
    std::vector<events::SessionRollbackFailure> rollback_failures;
};

}  // namespace tindervox::session::lifecycle::control

template <>
struct fmt::formatter<tindervox::session::lifecycle::control::SessionStartError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::control::SessionStartError> {};
