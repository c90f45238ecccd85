// The owned copy of an engine signal envelope: everything Python will see of it, copied without the
// interpreter lock so that it can be made on an engine thread, and holding nothing of the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/model/graph/signal.h"
#include "engine/model/graph/signal_envelope.h"

namespace tindervox::python::signals {

// Python's names for the timing. The engine's mandatory timestamp is Python's
// `observed_timestamp_ns`; the engine's optional observed timestamp, the one it checks against the
// duration together with the source timestamp, is Python's `session_timestamp_ns`.
struct OwnedSignalTiming {
    std::optional<std::uint64_t> source_timestamp_ns;
    std::optional<std::uint64_t> session_timestamp_ns;
    std::optional<std::uint64_t> duration_ns;
    std::uint64_t observed_timestamp_ns = 0;

    friend bool operator==(const OwnedSignalTiming&, const OwnedSignalTiming&) = default;
};

// The one mapping from the engine's timing to Python's.
[[nodiscard]] OwnedSignalTiming python_timing(const graph::SignalTiming& timing) noexcept;

struct OwnedSignalLineage {
    std::uint64_t session_id = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t sequence_number = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint64_t policy_epoch = 0;
    std::uint32_t clock_id = 0;
    std::uint32_t source_generation = 0;

    friend bool operator==(const OwnedSignalLineage&, const OwnedSignalLineage&) = default;
};

[[nodiscard]] OwnedSignalLineage owned_lineage(const graph::SignalLineage& lineage) noexcept;

struct OwnedSignalDerivation {
    std::string operator_id;
    std::uint32_t operator_revision = 0;
    std::uint32_t operator_generation = 0;
    std::optional<std::uint64_t> connector_id;
    OwnedSignalLineage upstream_lineage;
    OwnedSignalTiming upstream_timing;
};

// Interleaved 32-bit float samples as little-endian bytes, with the frame's format and identity.
struct OwnedSignalAudio {
    std::vector<std::uint8_t> samples_f32le;
    std::uint64_t sample_count = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channel_count = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t sequence_number = 0;
    std::uint64_t timestamp_ns = 0;
};

struct OwnedSignalText {
    std::string text;
};

struct OwnedSignalBytes {
    std::vector<std::uint8_t> bytes;
};

using OwnedSignalPayload = std::variant<OwnedSignalText, OwnedSignalBytes, OwnedSignalAudio>;

struct OwnedSignalEnvelope {
    OwnedSignalTiming timing;
    // Present only when the envelope carries a lineage.
    std::optional<OwnedSignalLineage> lineage;
    std::optional<OwnedSignalDerivation> derivation;
    graph::SignalSpec signal;
    OwnedSignalPayload payload;
};

// Copies a borrowed engine envelope; needs no interpreter lock and does not validate it.
[[nodiscard]] OwnedSignalEnvelope copy_envelope(const graph::SignalEnvelope& envelope);

}  // namespace tindervox::python::signals
