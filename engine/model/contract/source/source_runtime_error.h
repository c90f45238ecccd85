// The error of typed-source preparation, running and joining, and of the source registry's
// configuration check.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/variant_value.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::source {

namespace source_runtime_error {
// Defines a small struct for each way a typed source can fail and the error class that holds one
// of them at a time. A struct carries the detail its display text needs and is empty when the kind
// says enough. Manifest, configuration and continuity errors keep their own types, so a caller can
// still inspect them, while driver, publish and spawn failures arrive as messages. A new kind
// needs a struct, an entry in the class's list and a handler in `to_string`.
struct InvalidManifest { SourceManifestError error; };
// Filled by the registry with the factory's own error, passed on unchanged.
struct InvalidConfiguration { graph::ConfigError error; };
struct DriverFailure { std::string message; };
// The typed edges live in the runtime layer; their errors arrive here as display text.
struct FanoutBuildFailed { std::string message; };
struct NothingRouted {};
struct UnknownOutput { std::string output; };
struct UnroutedOutput { std::string output; };
struct OutputMismatch {};
struct LineageMissing {};
struct IdentityMismatch {};
struct ContinuityFailed { graph::SignalContinuityError error; };
struct PublishFailed { std::string message; };
struct SpawnFailed { std::string message; };
struct WorkerPanicked {};
struct AlreadyJoined {};
struct AlreadyConsumed {};
// Plain text instead of a `SourceTypeId`, because the id that was looked up may be malformed.
struct NotRegistered { std::string source_type_id; };
}  // namespace source_runtime_error

// The alternative's type alone tells the kinds apart, so even those without fields, such as
// `NothingRouted` and `AlreadyJoined`, need separate structs.
class SourceRuntimeError : public util::VariantValue<
        source_runtime_error::InvalidManifest, source_runtime_error::InvalidConfiguration,
        source_runtime_error::DriverFailure, source_runtime_error::FanoutBuildFailed,
        source_runtime_error::NothingRouted, source_runtime_error::UnknownOutput, source_runtime_error::UnroutedOutput,
        source_runtime_error::OutputMismatch, source_runtime_error::LineageMissing,
        source_runtime_error::IdentityMismatch, source_runtime_error::ContinuityFailed,
        source_runtime_error::PublishFailed, source_runtime_error::SpawnFailed, source_runtime_error::WorkerPanicked,
        source_runtime_error::AlreadyJoined, source_runtime_error::AlreadyConsumed,
        source_runtime_error::NotRegistered> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

}  // namespace tindervox::session::extensions::source

// Stands at global scope because a specialization of `fmt::formatter` cannot be declared inside
// the project's namespace.
template <>
struct fmt::formatter<tindervox::session::extensions::source::SourceRuntimeError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::source::SourceRuntimeError> {};
