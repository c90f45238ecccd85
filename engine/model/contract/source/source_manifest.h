// The manifest of a typed-source type: its id, versions, the output ports it emits on, and where it
// runs. Checked when built and again when the source type is registered.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/model/graph/node.h"
#include "engine/model/graph/port.h"
#include "engine/model/contract/source/source_type_id.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::source {

// In the order of the error table; checks run in another order.
enum class SourceManifestError : std::uint8_t {
    EmptyTypeId,
    ZeroRevisionOrGeneration,
    NoOutputs,
    NonOutputPort,
    EmptyOutputName,
    DuplicateOutputName,
    InvalidOutputSignal,
    OutputSignalMediaMismatch,
    SafetyIncompatible,
    RequiresBlockingWorker,
};

[[nodiscard]] std::string_view to_string(SourceManifestError error) noexcept;

class SourceManifest {
public:
    [[nodiscard]] static util::Result<SourceManifest, SourceManifestError> create(
        SourceTypeId source_type_id, std::uint32_t revision, std::uint32_t implementation_generation,
        std::vector<graph::PortSpec> outputs, graph::ExecutionPartition partition, graph::ExecutionSafety safety);

    // Checks, in order: non-zero revision and generation; safety admitted by the partition, and the
    // partition `BlockingWorker`; at least one output; then each output: an output port, a non-blank
    // name unique among the outputs, a valid signal its media supports.
    [[nodiscard]] util::Result<void, SourceManifestError> validate() const;

    [[nodiscard]] const SourceTypeId& source_type_id() const noexcept { return source_type_id_; }
    [[nodiscard]] std::uint32_t revision() const noexcept { return revision_; }
    [[nodiscard]] std::uint32_t implementation_generation() const noexcept { return implementation_generation_; }
    [[nodiscard]] std::span<const graph::PortSpec> outputs() const noexcept { return outputs_; }
    // The declared output of that name, or null.
    [[nodiscard]] const graph::PortSpec* output(std::string_view name) const noexcept;
    [[nodiscard]] graph::ExecutionPartition partition() const noexcept { return partition_; }
    [[nodiscard]] graph::ExecutionSafety safety() const noexcept { return safety_; }

    friend bool operator==(const SourceManifest&, const SourceManifest&) = default;

private:
    SourceManifest(SourceTypeId source_type_id, std::uint32_t revision, std::uint32_t implementation_generation,
                   std::vector<graph::PortSpec> outputs, graph::ExecutionPartition partition,
                   graph::ExecutionSafety safety);

    SourceTypeId source_type_id_;
    std::uint32_t revision_;
    std::uint32_t implementation_generation_;
    std::vector<graph::PortSpec> outputs_;
    graph::ExecutionPartition partition_;
    graph::ExecutionSafety safety_;
};

}  // namespace tindervox::session::extensions::source

template <>
struct fmt::formatter<tindervox::session::extensions::source::SourceManifestError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::source::SourceManifestError> {};
