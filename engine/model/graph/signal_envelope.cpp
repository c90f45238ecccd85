// Validation of signal lineage, timing, derivations and envelopes, and the continuity rules.
#include "engine/model/graph/signal_envelope.h"

#include <limits>

#include "engine/util/saturating.h"
#include "engine/util/utf8.h"

namespace tindervox::graph {
namespace {

// Without a start there is no range, so the answer is false. The builtin returns true when the sum
// does not fit in 64 bits; the sum itself is not used. A start of 2^64 - 2 with a duration of 1
// still fits, while 2^64 - 1 with the same duration does not.
bool range_overflows(std::optional<std::uint64_t> start, std::uint64_t duration) noexcept {
    std::uint64_t end = 0;
    return start && __builtin_add_overflow(*start, duration, &end);
}

// Whether `next` lies before `last` where both are present.
bool regressed(std::optional<std::uint64_t> last, std::optional<std::uint64_t> next) noexcept {
    return last && next && *next < *last;
}

}  // namespace

std::string_view to_string(SignalLineageError error) noexcept {
    switch (error) {
        case SignalLineageError::ZeroSourceGeneration:
            return "signal lineage source generation must be non-zero";
    }
    return "unknown signal lineage error";
}

std::string_view to_string(SignalTimingError error) noexcept {
    switch (error) {
        case SignalTimingError::ZeroDuration:
            return "signal timing duration must be non-zero when present";
        case SignalTimingError::RangeOverflow: return "signal timing range overflows u64 nanoseconds";
    }
    return "unknown signal timing error";
}

std::string_view to_string(SignalDerivationError error) noexcept {
    switch (error) {
        case SignalDerivationError::UpstreamTimingInvalid:
            return "derived signal upstream timing is invalid";
        case SignalDerivationError::EmptyOperatorId: return "derived signal operator id is empty";
        case SignalDerivationError::ZeroRevisionOrGeneration:
            return "derived signal operator revision and generation must be non-zero";
    }
    return "unknown signal derivation error";
}

std::string_view to_string(SignalEnvelopeError error) noexcept {
    switch (error) {
        case SignalEnvelopeError::InvalidSignalSpec:
            return "signal envelope has an invalid SignalSpec";
        case SignalEnvelopeError::PayloadMismatch:
            return "signal payload does not match its declared SignalSpec";
        case SignalEnvelopeError::SequenceMismatch:
            return "signal envelope sequence does not match its lineage";
        case SignalEnvelopeError::SourceMismatch:
            return "signal envelope source does not match its lineage";
    }
    return "unknown signal envelope error";
}

std::string_view to_string(SignalContinuityFault fault) noexcept {
    switch (fault) {
        case SignalContinuityFault::MissingLineage:
            return "signal continuity requires source-independent lineage";
        case SignalContinuityFault::IdentityChanged:
            return "signal identity changed within one continuity tracker";
        case SignalContinuityFault::SequenceGap:
            return "signal sequence gap occurred without a discontinuity epoch change";
        case SignalContinuityFault::TimestampRegressed: return "signal timestamp regressed";
        case SignalContinuityFault::DiscontinuityEpochRegressed:
            return "signal discontinuity epoch regressed";
        case SignalContinuityFault::SourceGenerationRegressed:
            return "signal source generation regressed";
        case SignalContinuityFault::RecoveryWithoutDiscontinuity:
            return "signal source recovery occurred without a discontinuity";
        case SignalContinuityFault::PolicyEpochRegressed: return "signal policy epoch regressed";
    }
    return "unknown signal continuity fault";
}

// An envelope error gets a prefix that shows the envelope itself was refused, while a continuity
// fault reads as it stands.
std::string SignalContinuityError::to_string() const {
    if (const auto* envelope = std::get_if<SignalEnvelopeError>(&value)) {
        return fmt::format("signal envelope is invalid: {}", *envelope);
    }
    // The `graph::` qualifier is needed: inside this member, a plain `to_string` would find the
    // member itself and hide the free functions.
    return std::string(graph::to_string(std::get<SignalContinuityFault>(value)));
}

// Only the source generation is checked; the other fields are taken as they come.
util::Result<SignalLineage, SignalLineageError> SignalLineage::try_new(
    const Fields& fields) noexcept {
    if (fields.source_generation == 0) return util::fail(SignalLineageError::ZeroSourceGeneration);
    return SignalLineage(fields);
}

// Both checks depend on a duration. Without one, any timestamps are accepted, since a single
// instant cannot run past the end of the range. The session timestamp takes no part in the
// overflow check.
util::Result<SignalTiming, SignalTimingError> SignalTiming::try_new(const Fields& fields) noexcept {
    if (fields.duration_ns) {
        const std::uint64_t duration = *fields.duration_ns;
        if (duration == 0) return util::fail(SignalTimingError::ZeroDuration);
        if (range_overflows(fields.source_timestamp_ns, duration) ||
            range_overflows(fields.observed_timestamp_ns, duration)) {
            return util::fail(SignalTimingError::RangeOverflow);
        }
    }
    return SignalTiming(fields);
}

// The checks run from the operator id through its revision and generation to the upstream timing,
// and the first failure is the one reported. The connector id is optional and goes in unchecked.
util::Result<SignalDerivation, SignalDerivationError> SignalDerivation::try_new(
    const SignalLineage& upstream_lineage, const SignalTiming& upstream_timing,
    std::string operator_id, std::uint32_t operator_revision, std::uint32_t operator_generation,
    std::optional<std::uint64_t> connector_id) {
    if (util::is_blank(operator_id)) return util::fail(SignalDerivationError::EmptyOperatorId);
    if (operator_revision == 0 || operator_generation == 0) {
        return util::fail(SignalDerivationError::ZeroRevisionOrGeneration);
    }
    // A timing built by `SignalTiming::try_new` always passes; the check keeps the derivation
    // sound on its own terms.
    if (upstream_timing.duration_ns() &&
        range_overflows(upstream_timing.source_timestamp_ns(), *upstream_timing.duration_ns())) {
        return util::fail(SignalDerivationError::UpstreamTimingInvalid);
    }
    return SignalDerivation(std::move(operator_id), operator_revision, operator_generation,
                            connector_id, upstream_lineage, upstream_timing);
}

// Callable only on an rvalue, as in `std::move(envelope).with_derivation(...)`, and it replaces
// any derivation already there. `*this` is an lvalue even here, so without the `std::move` in the
// return the envelope would be copied.
SignalEnvelope SignalEnvelope::with_derivation(SignalDerivation replacement) && {
    derivation = std::move(replacement);
    return std::move(*this);
}

util::Result<void, SignalEnvelopeError> SignalEnvelope::validate() const noexcept {
    // The particular `SignalSpecError` is dropped; callers learn only that the spec is invalid.
    if (!signal.validate()) return util::fail(SignalEnvelopeError::InvalidSignalSpec);

    const SignalPayloadKind kind = payload.kind();
    // Starts as false so that a class kind not listed in the switch is refused rather than let
    // through.
    bool fits = false;
    switch (signal.signal_class.kind()) {
        case SignalClassKind::Any: fits = true; break;
        case SignalClassKind::PcmAudio: fits = kind == SignalPayloadKind::Audio; break;
        case SignalClassKind::Text: fits = kind == SignalPayloadKind::Text; break;
        // All of these travel as plain bytes, encoded audio included; only PCM uses the audio
        // payload.
        case SignalClassKind::EncodedAudio:
        case SignalClassKind::Event:
        case SignalClassKind::Metrics:
        case SignalClassKind::Control:
        case SignalClassKind::Binary:
        case SignalClassKind::Custom: fits = kind == SignalPayloadKind::Bytes; break;
    }
    if (!fits) return util::fail(SignalEnvelopeError::PayloadMismatch);

    // Looks at the payload rather than the class, so an audio frame sent under an `Any` spec is
    // checked against its lineage too. An envelope without lineage, or with another kind of
    // payload, has nothing to cross-check. The sequence comes first, so a frame that differs in
    // both respects reports `SequenceMismatch`.
    const frame::SharedLineagedAudioFrame* audio = payload.as_audio();
    if (audio && lineage) {
        const frame::SharedAudioFrame& frame = audio->frame();
        if (frame.sequence_number() != lineage->sequence_number()) {
            return util::fail(SignalEnvelopeError::SequenceMismatch);
        }
        if (frame.stream_id() != lineage->stream_id() ||
            frame.source_id() != lineage->source_id()) {
            return util::fail(SignalEnvelopeError::SourceMismatch);
        }
    }
    return {};
}

// Judges an envelope against the last accepted one. A refusal leaves the tracker as it was: after
// sequence 5, a 7 in the same epoch is refused and a following 6 is still accepted. The first
// envelope has no predecessor, so it needs only to be valid and carry lineage, and its sequence
// may start anywhere.
util::Result<SignalContinuityOutcome, SignalContinuityError> SignalContinuityTracker::observe(
    const SignalEnvelope& envelope) {
    using Fault = SignalContinuityFault;
    // Generic so that it can wrap either an envelope error or a continuity fault in the one error
    // type.
    const auto refuse = [](auto reason) {
        return util::fail(SignalContinuityError{reason});
    };

    if (auto valid = envelope.validate(); !valid) return refuse(valid.error());
    if (!envelope.lineage) return refuse(Fault::MissingLineage);
    const SignalLineage& next = *envelope.lineage;
    const SignalTiming& next_timing = envelope.timing;

    SignalContinuityOutcome outcome;
    if (last_lineage_) {
        const SignalLineage& last = *last_lineage_;
        // Dereferenced without a test of its own because an accepted envelope stores lineage and
        // timing together.
        const SignalTiming& last_timing = *last_timing_;

        if (next.session_id() != last.session_id() || next.stream_id() != last.stream_id() ||
            next.source_id() != last.source_id() || next.clock_id() != last.clock_id()) {
            return refuse(Fault::IdentityChanged);
        }
        // The epochs and the source generation may stay or rise but never fall. They are tested
        // before the flags below are set, so a flag that is false means the value is unchanged.
        if (next.discontinuity_epoch() < last.discontinuity_epoch()) {
            return refuse(Fault::DiscontinuityEpochRegressed);
        }
        if (next.source_generation() < last.source_generation()) {
            return refuse(Fault::SourceGenerationRegressed);
        }
        if (next.policy_epoch() < last.policy_epoch()) return refuse(Fault::PolicyEpochRegressed);

        outcome.discontinuity_epoch_advanced =
            next.discontinuity_epoch() > last.discontinuity_epoch();
        outcome.source_generation_advanced = next.source_generation() > last.source_generation();
        outcome.policy_epoch_advanced = next.policy_epoch() > last.policy_epoch();

        // Within one discontinuity epoch the sequence is gap-free and the source cannot restart;
        // a new epoch is the declared break that allows both.
        if (!outcome.discontinuity_epoch_advanced) {
            // After sequence 41 only 42 will do; a repeated 41 is reported as a gap just as 43 is.
            // Saturating keeps the expected value at the 64-bit maximum instead of wrapping to 0.
            // When the epoch advances this whole block is skipped, so the sequence may jump or
            // start again from a lower number.
            const std::uint64_t expected =
                util::saturating_add(last.sequence_number(), std::uint64_t{1});
            if (next.sequence_number() != expected) return refuse(Fault::SequenceGap);
            if (outcome.source_generation_advanced) {
                return refuse(Fault::RecoveryWithoutDiscontinuity);
            }
        }

        // This applies across a new discontinuity epoch as well, so a break never allows time to
        // run backwards. Equal timestamps pass. The source and observed timestamps are compared
        // only when both neighbouring envelopes carry them.
        if (next_timing.session_timestamp_ns() < last_timing.session_timestamp_ns() ||
            regressed(last_timing.source_timestamp_ns(), next_timing.source_timestamp_ns()) ||
            regressed(last_timing.observed_timestamp_ns(), next_timing.observed_timestamp_ns())) {
            return refuse(Fault::TimestampRegressed);
        }
    }

    // The only place in this method where the state changes, reached after every check has passed.
    // Storing earlier would let a refused envelope become the reference for the next one.
    last_lineage_ = next;
    last_timing_ = next_timing;
    return outcome;
}

}  // namespace tindervox::graph
