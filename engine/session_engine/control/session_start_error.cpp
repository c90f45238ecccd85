// Display texts of start errors: identifiers in their debug form, carried errors in their own
// display text.
#include "engine/session_engine/control/session_start_error.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::session::lifecycle::control {

// Turns a start error into one line of text by visiting the variant it holds. Each alternative has
// its own lambda: it words the problem and, where the alternative carries a reason, message or
// nested error, puts that after it. The alternatives are read by const reference, so rendering
// takes nothing out of the error, including an endpoint that a failed endpoint start may still
// own.
std::string SessionStartError::to_string() const {
    namespace e = session_start_error;
    // The lambdas form one overload set with no generic fallback, so a new alternative in the
    // error type needs a lambda here or the visit does not compile.
    return std::visit(
        graph::detail::Overloaded{
            [](const e::InvalidOptions& v) { return fmt::format("invalid Session start options: {}", v.reason); },
            [](const e::NoSource&) {
                // std::visit needs the same return type from all lambdas; a bare literal would
                // return const char* and clash with the std::string that fmt::format gives.
                return std::string("Session requires at least one built-in or registered source");
            },
            [](const e::ExternalSourcePreparation& v) {
                return fmt::format("external source preparation failed: {}", v.message);
            },
            [](const e::ExternalSourceAudioIngress& v) {
                return fmt::format("external source audio ingress failed: {}", v.message);
            },
            [](const e::GeneratedAudioReentry& v) {
                return fmt::format("generated audio reentry failed: {}", v.message);
            },
            [](const e::ExternalSourceStart& v) { return fmt::format("external source start failed: {}", v.message); },
            [](const e::OperatorRuntimeHost& v) {
                return fmt::format("async operator runtime host could not start: {}", v.message);
            },
            [](const e::OperatorPreparation& v) {
                return fmt::format("operator {} preparation failed: {}", graph::debug_form(v.operator_instance_id),
                                   v.message);
            },
            [](const e::EndpointDeclarationAbsent& v) {
                return fmt::format("endpoint {} declaration is absent", graph::debug_form(v.endpoint_id));
            },
            [](const e::EndpointPreparation& v) {
                return fmt::format("endpoint preparation failed: {}", v.error.to_string());
            },
            [](const e::CapturePreparation& v) {
                // Carries the same fields as the capture open error, so the wording ahead of the
                // stem is what tells a reader which of the two steps failed.
                return fmt::format("capture preparation failed for stem {}: {}", graph::debug_form(v.stem_id), v.error);
            },
            [](const e::CaptureOpen& v) {
                return fmt::format("capture open failed for stem {}: {}", graph::debug_form(v.stem_id), v.error);
            },
            [](const e::EndpointStart& v) { return fmt::format("endpoint start failed: {}", v.failure); },
            [](const e::RuntimeRunnerPreparation& v) {
                return fmt::format("runtime runner preparation failed: {}", v.error.to_string());
            },
            [](const e::RuntimeWorkerSpawn& v) {
                return fmt::format("runtime worker thread could not start: {}", v.message);
            },
            [](const e::RuntimeWorkerNotReady& v) {
                return fmt::format("runtime worker did not become ready: {}", v.message);
            },
            [](const e::Cancelled&) { return std::string("Session start was cancelled"); },
        },
        value());
}

}  // namespace tindervox::session::lifecycle::control
