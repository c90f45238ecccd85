// Validation of typed-source manifests.
#include "engine/model/contract/source/source_manifest.h"

#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::session::extensions::source {

// Builds and checks source manifests and words the reasons for refusing one. `create` fills a
// manifest through the private constructor and hands it out only when `validate` passes, so the
// rules stand in one place and registration can run them again. Checking stops at the first broken
// rule, so a manifest with several faults reports one. The lookup by name relies on the unique
// names that `validate` demands.
std::string_view to_string(SourceManifestError error) noexcept {
    using E = SourceManifestError;
    switch (error) {
        case E::EmptyTypeId: return "source type identifier cannot be empty";
        case E::ZeroRevisionOrGeneration: return "source manifest revision and implementation generation must be non-zero";
        case E::NoOutputs: return "source manifest requires at least one output";
        case E::NonOutputPort: return "source manifest contains a non-output port";
        case E::EmptyOutputName: return "source output name cannot be empty";
        case E::DuplicateOutputName: return "source output names must be unique";
        case E::InvalidOutputSignal: return "source output SignalSpec is invalid";
        case E::OutputSignalMediaMismatch: return "source output SignalSpec and MediaCaps are incompatible";
        case E::SafetyIncompatible: return "source execution safety is incompatible with its execution partition";
        case E::RequiresBlockingWorker: return "in-process source drivers currently require the BlockingWorker partition";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new error is left without a text.
    return "invalid source manifest";
}

// Stores the values without checking them, which is why it is private.
SourceManifest::SourceManifest(SourceTypeId source_type_id, std::uint32_t revision,
                               std::uint32_t implementation_generation, std::vector<graph::PortSpec> outputs,
                               graph::ExecutionPartition partition, graph::ExecutionSafety safety)
    : source_type_id_(std::move(source_type_id)),
      revision_(revision),
      implementation_generation_(implementation_generation),
      outputs_(std::move(outputs)),
      partition_(partition),
      safety_(safety) {}

util::Result<SourceManifest, SourceManifestError> SourceManifest::create(
    SourceTypeId source_type_id, std::uint32_t revision, std::uint32_t implementation_generation,
    std::vector<graph::PortSpec> outputs, graph::ExecutionPartition partition, graph::ExecutionSafety safety) {
    SourceManifest manifest(std::move(source_type_id), revision, implementation_generation, std::move(outputs),
                            partition, safety);
    // The arguments have already been moved into the manifest, so a refusal does not give them
    // back to the caller.
    if (auto valid = manifest.validate(); !valid) return util::fail(valid.error());
    return manifest;
}

// The type id is not looked at here, because a `SourceTypeId` is built by its own `create`, which
// refuses empty text.
util::Result<void, SourceManifestError> SourceManifest::validate() const {
    using E = SourceManifestError;
    if (revision_ == 0 || implementation_generation_ == 0) return util::fail(E::ZeroRevisionOrGeneration);
    // Comes before the partition limit, so a pair that does not fit together reports
    // `SafetyIncompatible` on whatever partition it names, and `RequiresBlockingWorker` is left
    // for pairs that do fit.
    if (!graph::partition_admits_safety(partition_, safety_)) return util::fail(E::SafetyIncompatible);
    if (partition_ != graph::ExecutionPartition::BlockingWorker) return util::fail(E::RequiresBlockingWorker);
    if (outputs_.empty()) return util::fail(E::NoOutputs);
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        const auto& port = outputs_[i];
        if (port.direction() != graph::PortDirection::Output) return util::fail(E::NonOutputPort);
        if (util::is_blank(port.name())) return util::fail(E::EmptyOutputName);
        // Looks only at the ports before this one, so a pair is compared once and the later of two
        // equal names is refused. With outputs a, b, a the failure comes at i = 2, j = 0. The
        // comparison is exact, so names that differ in case count as different.
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs_[j].name() == port.name()) return util::fail(E::DuplicateOutputName);
        }
        if (!port.signal().validate()) return util::fail(E::InvalidOutputSignal);
        // Asked only once the signal is known to be valid by itself, so a mismatch is about the
        // pairing with the media.
        if (!port.media().supports_signal(port.signal())) return util::fail(E::OutputSignalMediaMismatch);
    }
    return {};
}

// The pointer leads into the manifest's own ports, so it must not be kept beyond the manifest.
const graph::PortSpec* SourceManifest::output(std::string_view name) const noexcept {
    for (const auto& port : outputs_) {
        if (port.name() == name) return &port;
    }
    return nullptr;
}

}  // namespace tindervox::session::extensions::source
