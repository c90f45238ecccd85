// Display texts of typed-source errors.
#include "engine/model/contract/source/source_runtime_error.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::session::extensions::source {

// Turns a source runtime error into display text through one handler for each kind of failure.
// Kinds that carry a detail put it into the sentence, so a `DriverFailure` with the message
// "device lost" reads "source driver failure: device lost". Kinds without one return a fixed
// sentence.
std::string SourceRuntimeError::to_string() const {
    namespace e = source_runtime_error;
    // There is no catch-all handler, so an alternative added to `SourceRuntimeError` without a
    // text here fails to compile instead of falling back to a vague message.
    return std::visit(
        graph::detail::Overloaded{
            [](const e::InvalidManifest& v) { return fmt::format("invalid source manifest: {}", v.error); },
            [](const e::InvalidConfiguration& v) { return fmt::format("invalid source configuration: {}", v.error); },
            [](const e::DriverFailure& v) { return fmt::format("source driver failure: {}", v.message); },
            [](const e::FanoutBuildFailed& v) { return fmt::format("typed edge build failed: {}", v.message); },
            [](const e::NothingRouted&) { return std::string("source runtime requires at least one routed output"); },
            [](const e::UnknownOutput& v) { return fmt::format("source emitted unknown output {}", v.output); },
            [](const e::UnroutedOutput& v) { return fmt::format("source emitted unrouted output {}", v.output); },
            [](const e::OutputMismatch&) { return std::string("source output does not match its manifest"); },
            [](const e::LineageMissing&) {
                // Built as a `std::string` because `std::visit` needs the same return type from
                // every handler, and a bare literal would make this one return `const char*`.
                return std::string("Session-owned source output is missing signal lineage");
            },
            [](const e::IdentityMismatch&) {
                return std::string("source output identity does not match the Session prepare context");
            },
            [](const e::ContinuityFailed& v) {
                // The nested error is formatted by its own formatter, so the reason for the break
                // in continuity follows the general text.
                return fmt::format("source continuity validation failed: {}", v.error);
            },
            [](const e::PublishFailed& v) { return fmt::format("typed source publish failed: {}", v.message); },
            [](const e::SpawnFailed& v) { return fmt::format("source worker could not spawn: {}", v.message); },
            [](const e::WorkerPanicked&) { return std::string("source worker panicked"); },
            [](const e::AlreadyJoined&) { return std::string("source worker has already been joined"); },
            [](const e::AlreadyConsumed&) { return std::string("prepared source state has already been consumed"); },
            [](const e::NotRegistered& v) { return fmt::format("source type {} is not registered", v.source_type_id); },
        },
        value());
}

}  // namespace tindervox::session::extensions::source
