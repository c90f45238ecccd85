// SignalEnvelope: a typed signal as it travels between sources, operators, sidecars and endpoints —
// its contract, payload, lineage, timing and derivation — and the continuity tracker that follows
// one stream of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/signal.h"
#include "engine/util/result.h"

namespace tindervox::graph {

enum class SignalPayloadKind : std::uint8_t { Audio, Text, Bytes };

inline constexpr EnumName<SignalPayloadKind> signal_payload_kind_names[] = {
    {SignalPayloadKind::Audio, "audio", "Audio"},
    {SignalPayloadKind::Text, "text", "Text"},
    {SignalPayloadKind::Bytes, "bytes", "Bytes"},
};
constexpr std::span<const EnumName<SignalPayloadKind>> enum_names(SignalPayloadKind) noexcept {
    return signal_payload_kind_names;
}

// Shared audio, owned text or owned bytes.
class SignalPayload {
public:
    [[nodiscard]] static SignalPayload audio(frame::SharedLineagedAudioFrame frame) noexcept {
        return SignalPayload(Value(std::in_place_index<0>, std::move(frame)));
    }
    [[nodiscard]] static SignalPayload text(std::string text) noexcept {
        return SignalPayload(Value(std::in_place_index<1>, std::move(text)));
    }
    [[nodiscard]] static SignalPayload bytes(std::vector<std::uint8_t> bytes) noexcept {
        return SignalPayload(Value(std::in_place_index<2>, std::move(bytes)));
    }

    [[nodiscard]] SignalPayloadKind kind() const noexcept {
        return static_cast<SignalPayloadKind>(value_.index());
    }
    // Null when the payload is of another kind.
    [[nodiscard]] const frame::SharedLineagedAudioFrame* as_audio() const noexcept {
        return std::get_if<frame::SharedLineagedAudioFrame>(&value_);
    }
    [[nodiscard]] const std::string* as_text() const noexcept {
        return std::get_if<std::string>(&value_);
    }
    [[nodiscard]] const std::vector<std::uint8_t>* as_bytes() const noexcept {
        return std::get_if<std::vector<std::uint8_t>>(&value_);
    }

private:
    // Alternatives in `SignalPayloadKind` order.
    using Value = std::variant<frame::SharedLineagedAudioFrame, std::string, std::vector<std::uint8_t>>;

    explicit SignalPayload(Value value) noexcept : value_(std::move(value)) {}

    Value value_;
};

enum class SignalLineageError : std::uint8_t { ZeroSourceGeneration };

[[nodiscard]] std::string_view to_string(SignalLineageError error) noexcept;

// Which session, stream, source and clock a signal belongs to, its place in the sequence, and its
// generation and epochs. Clock 0 is unspecified, 1 the process monotonic clock
// (`timing::monotonic_timestamp_ns`), anything else a provider's own clock.
class SignalLineage {
public:
    struct Fields {
        std::uint64_t session_id = 0;
        std::uint64_t stream_id = 0;
        std::uint64_t source_id = 0;
        std::uint32_t clock_id = 0;
        std::uint64_t sequence_number = 0;
        std::uint32_t source_generation = 0;
        std::uint64_t discontinuity_epoch = 0;
        std::uint64_t policy_epoch = 0;

        bool operator==(const Fields&) const = default;
    };

    // Refuses a source generation of 0.
    [[nodiscard]] static util::Result<SignalLineage, SignalLineageError> try_new(
        const Fields& fields) noexcept;

    [[nodiscard]] const Fields& fields() const noexcept { return fields_; }
    [[nodiscard]] std::uint64_t session_id() const noexcept { return fields_.session_id; }
    [[nodiscard]] std::uint64_t stream_id() const noexcept { return fields_.stream_id; }
    [[nodiscard]] std::uint64_t source_id() const noexcept { return fields_.source_id; }
    [[nodiscard]] std::uint32_t clock_id() const noexcept { return fields_.clock_id; }
    [[nodiscard]] std::uint64_t sequence_number() const noexcept { return fields_.sequence_number; }
    [[nodiscard]] std::uint32_t source_generation() const noexcept { return fields_.source_generation; }
    [[nodiscard]] std::uint64_t discontinuity_epoch() const noexcept {
        return fields_.discontinuity_epoch;
    }
    [[nodiscard]] std::uint64_t policy_epoch() const noexcept { return fields_.policy_epoch; }

    bool operator==(const SignalLineage&) const = default;

private:
    explicit SignalLineage(const Fields& fields) noexcept : fields_(fields) {}

    Fields fields_;
};

enum class SignalTimingError : std::uint8_t { ZeroDuration, RangeOverflow };

[[nodiscard]] std::string_view to_string(SignalTimingError error) noexcept;

// When a signal happened, in nanoseconds: at the source, when the engine observed it, how long it
// lasts, and on the session clock (`timing::monotonic_timestamp_ns`, always present).
class SignalTiming {
public:
    // In the order the timing is built from them.
    struct Fields {
        std::optional<std::uint64_t> source_timestamp_ns = std::nullopt;
        std::uint64_t session_timestamp_ns = 0;
        std::optional<std::uint64_t> observed_timestamp_ns = std::nullopt;
        std::optional<std::uint64_t> duration_ns = std::nullopt;

        bool operator==(const Fields&) const = default;
    };

    // With a duration: refuses 0, and a source or observed timestamp whose range would end past
    // the largest 64-bit value. The session timestamp is taken as it is.
    [[nodiscard]] static util::Result<SignalTiming, SignalTimingError> try_new(
        const Fields& fields) noexcept;

    [[nodiscard]] const Fields& fields() const noexcept { return fields_; }
    [[nodiscard]] std::optional<std::uint64_t> source_timestamp_ns() const noexcept {
        return fields_.source_timestamp_ns;
    }
    [[nodiscard]] std::uint64_t session_timestamp_ns() const noexcept {
        return fields_.session_timestamp_ns;
    }
    [[nodiscard]] std::optional<std::uint64_t> observed_timestamp_ns() const noexcept {
        return fields_.observed_timestamp_ns;
    }
    [[nodiscard]] std::optional<std::uint64_t> duration_ns() const noexcept {
        return fields_.duration_ns;
    }

    bool operator==(const SignalTiming&) const = default;

private:
    explicit SignalTiming(const Fields& fields) noexcept : fields_(fields) {}

    Fields fields_;
};

enum class SignalDerivationError : std::uint8_t {
    UpstreamTimingInvalid,
    EmptyOperatorId,
    ZeroRevisionOrGeneration,
};

[[nodiscard]] std::string_view to_string(SignalDerivationError error) noexcept;

// How a derived signal was made: by which operator (id, revision, generation), optionally for
// which connector, and from which input.
class SignalDerivation {
public:
    // Refuses a blank operator id, then a zero revision or generation, then an upstream timing
    // whose source range overflows.
    [[nodiscard]] static util::Result<SignalDerivation, SignalDerivationError> try_new(
        const SignalLineage& upstream_lineage, const SignalTiming& upstream_timing,
        std::string operator_id, std::uint32_t operator_revision,
        std::uint32_t operator_generation, std::optional<std::uint64_t> connector_id);

    [[nodiscard]] const std::string& operator_id() const noexcept { return operator_id_; }
    [[nodiscard]] std::uint32_t operator_revision() const noexcept { return operator_revision_; }
    [[nodiscard]] std::uint32_t operator_generation() const noexcept { return operator_generation_; }
    [[nodiscard]] std::optional<std::uint64_t> connector_id() const noexcept { return connector_id_; }
    [[nodiscard]] const SignalLineage& upstream_lineage() const noexcept { return upstream_lineage_; }
    [[nodiscard]] const SignalTiming& upstream_timing() const noexcept { return upstream_timing_; }

private:
    SignalDerivation(std::string operator_id, std::uint32_t operator_revision,
                     std::uint32_t operator_generation, std::optional<std::uint64_t> connector_id,
                     const SignalLineage& upstream_lineage, const SignalTiming& upstream_timing)
        : operator_id_(std::move(operator_id)),
          operator_revision_(operator_revision),
          operator_generation_(operator_generation),
          connector_id_(connector_id),
          upstream_lineage_(upstream_lineage),
          upstream_timing_(upstream_timing) {}

    std::string operator_id_;
    std::uint32_t operator_revision_;
    std::uint32_t operator_generation_;
    std::optional<std::uint64_t> connector_id_;
    SignalLineage upstream_lineage_;
    SignalTiming upstream_timing_;
};

enum class SignalEnvelopeError : std::uint8_t {
    InvalidSignalSpec,
    PayloadMismatch,
    SequenceMismatch,
    SourceMismatch,
};

[[nodiscard]] std::string_view to_string(SignalEnvelopeError error) noexcept;

// Built once, then shared read-only (`SharedSignalEnvelope`) between threads.
struct SignalEnvelope {
    SignalSpec signal;
    SignalPayload payload;
    // Present on every envelope that sources, operators and the engine build.
    std::optional<SignalLineage> lineage;
    SignalTiming timing;
    std::optional<SignalDerivation> derivation;

    // Replaces the derivation (an earlier one is dropped).
    [[nodiscard]] SignalEnvelope with_derivation(SignalDerivation derivation) &&;

    // The spec must be valid, the payload must fit the class, and an audio payload must agree
    // with the lineage on sequence number, then on stream and source.
    [[nodiscard]] util::Result<void, SignalEnvelopeError> validate() const noexcept;
};

using SharedSignalEnvelope = std::shared_ptr<const SignalEnvelope>;

// The rules of continuity tracking, in the order of the error table (not the order of checking).
enum class SignalContinuityFault : std::uint8_t {
    MissingLineage,
    IdentityChanged,
    SequenceGap,
    TimestampRegressed,
    DiscontinuityEpochRegressed,
    SourceGenerationRegressed,
    RecoveryWithoutDiscontinuity,
    PolicyEpochRegressed,
};

[[nodiscard]] std::string_view to_string(SignalContinuityFault fault) noexcept;

// An envelope that failed its own validation, or one that broke a continuity rule.
struct SignalContinuityError {
    std::variant<SignalEnvelopeError, SignalContinuityFault> value;

    bool operator==(const SignalContinuityError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

// Which epochs an accepted envelope advanced; callers count each.
struct SignalContinuityOutcome {
    bool discontinuity_epoch_advanced = false;
    bool source_generation_advanced = false;
    bool policy_epoch_advanced = false;

    bool operator==(const SignalContinuityOutcome&) const = default;
};

// Follows the consecutive envelopes of one stream. Owned by the one worker that publishes or
// consumes the stream; not shared.
class SignalContinuityTracker {
public:
    // Accepts the envelope and remembers it, or refuses it and stays as it was.
    [[nodiscard]] util::Result<SignalContinuityOutcome, SignalContinuityError> observe(
        const SignalEnvelope& envelope);

    // The lineage and timing of the last accepted envelope; none before the first.
    [[nodiscard]] const std::optional<SignalLineage>& last_lineage() const noexcept {
        return last_lineage_;
    }
    [[nodiscard]] const std::optional<SignalTiming>& last_timing() const noexcept {
        return last_timing_;
    }

private:
    std::optional<SignalLineage> last_lineage_;
    std::optional<SignalTiming> last_timing_;
};

}  // namespace tindervox::graph

template <>
struct fmt::formatter<tindervox::graph::SignalLineageError>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalLineageError> {};
template <>
struct fmt::formatter<tindervox::graph::SignalTimingError>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalTimingError> {};
template <>
struct fmt::formatter<tindervox::graph::SignalDerivationError>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalDerivationError> {};
template <>
struct fmt::formatter<tindervox::graph::SignalEnvelopeError>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalEnvelopeError> {};
template <>
struct fmt::formatter<tindervox::graph::SignalContinuityFault>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalContinuityFault> {};
template <>
struct fmt::formatter<tindervox::graph::SignalContinuityError>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalContinuityError> {};
