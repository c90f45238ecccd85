// Signal envelopes: lineage, timing and derivation rules, envelope validation, and the continuity
// tracker's scenarios (each refusal must leave the tracker as it was).
#include "engine/model/graph/signal_envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace tindervox::graph {
namespace {

// The largest u64, used to reach the edges where a time range overflows and where the expected
// sequence number can't grow further.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Expects fields that try_new accepts, so the source generation must be non-zero. A function that
// returns a value can't use ASSERT, so a refusal is recorded but does not stop the helper before
// it dereferences the result.
SignalLineage make_lineage(const SignalLineage::Fields& fields) {
    auto lineage = SignalLineage::try_new(fields);
    EXPECT_TRUE(lineage);
    return *lineage;
}

// As with make_lineage, the fields must be acceptable: a duration is either absent or non-zero,
// and must not push a timestamp past u64.
SignalTiming make_timing(const SignalTiming::Fields& fields) {
    auto timing = SignalTiming::try_new(fields);
    EXPECT_TRUE(timing);
    return *timing;
}

// Leaves role and schema unset, so the signal class alone decides whether the spec is valid.
SignalSpec spec_of(SignalClass signal_class) { return SignalSpec{std::move(signal_class), {}, {}}; }

// The payload matches the declared class, so the envelope passes validation and a test sees a
// refusal just for what it changes itself.
SignalEnvelope text_envelope(std::optional<SignalLineage> lineage, SignalTiming timing) {
    return SignalEnvelope{.signal = spec_of(SignalClass::text(TextFormat::Utf8)),
                          .payload = SignalPayload::text("hello"),
                          .lineage = std::move(lineage),
                          .timing = timing,
                          .derivation = std::nullopt};
}

// One shared audio frame per call, from a pool that lives as long as the frame.
frame::SharedLineagedAudioFrame audio_frame(std::uint64_t stream_id, std::uint64_t source_id,
                                            std::uint64_t sequence_number) {
    const auto pool = frame::AudioBufferPool::create(1, 4);
    auto handle = pool->acquire();
    // The stream id is given here and not in the frame lineage below, so envelope validation has
    // to read it from this info.
    const frame::AudioFrameInfo info{.stream_id = stream_id,
                                     .source_id = source_id,
                                     .sequence_number = sequence_number,
                                     .timestamp_ns = 10,
                                     .sample_rate_hz = 48000,
                                     .channels = 1};
    auto built = frame::AudioFrame::try_new(info, std::move(*handle));
    // Source, sequence and timestamp repeat the values in info, so that the two descriptions of
    // one frame agree.
    const frame::FrameLineage lineage{.source_id = source_id,
                                      .sequence_number = sequence_number,
                                      .timestamp_ns = 10,
                                      .clock_id = 1,
                                      .source_generation = 1};
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*built), lineage);
    // freeze() is called on an rvalue: the exclusive frame is given up in exchange for a shared
    // one, which payloads can then pass around by copy.
    return *std::move(*lineaged).freeze();
}

TEST(SignalLineage, RefusesSourceGenerationZero) {
    // The zero generation is the sole reason for refusal; the second lineage leaves even more
    // fields unset and is accepted once its generation is 1.
    const auto refused = SignalLineage::try_new({.session_id = 1, .source_generation = 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "signal lineage source generation must be non-zero");

    const auto lineage = SignalLineage::try_new({.stream_id = 2, .clock_id = 1, .source_generation = 1});
    ASSERT_TRUE(lineage);
    EXPECT_EQ(lineage->stream_id(), 2u);
    EXPECT_EQ(lineage->clock_id(), 1u);
}

// A range is a timestamp plus the duration. kMax - 1 plus 1 gives exactly kMax and fits, while
// kMax plus 1 and kMax - 9 plus 10 both go one past the end. Without a duration there is no range,
// so timestamps of kMax are fine.
TEST(SignalTiming, DurationMustBeNonZeroAndKeepRangesInsideU64) {
    const char* const overflow = "signal timing range overflows u64 nanoseconds";
    const char* const zero = "signal timing duration must be non-zero when present";
    const struct {
        SignalTiming::Fields fields;
        const char* error;  // null: accepted
    } cases[] = {
        {{.session_timestamp_ns = 5}, nullptr},
        {{.source_timestamp_ns = kMax, .session_timestamp_ns = kMax, .observed_timestamp_ns = kMax},
         nullptr},
        {{.session_timestamp_ns = 5, .duration_ns = 0}, zero},
        {{.source_timestamp_ns = kMax, .session_timestamp_ns = 5, .duration_ns = 0}, zero},
        {{.source_timestamp_ns = kMax, .session_timestamp_ns = 5, .duration_ns = 1}, overflow},
        {{.source_timestamp_ns = kMax - 1, .session_timestamp_ns = 5, .duration_ns = 1}, nullptr},
        {{.session_timestamp_ns = 5, .observed_timestamp_ns = kMax - 9, .duration_ns = 10}, overflow},
        // Without a source or observed timestamp, any non-zero duration fits; the session
        // timestamp is not part of the range check.
        {{.session_timestamp_ns = kMax, .duration_ns = kMax}, nullptr},
    };
    for (const auto& c : cases) {
        const auto timing = SignalTiming::try_new(c.fields);
        if (c.error == nullptr) {
            ASSERT_TRUE(timing);
            // The accepted fields come back unchanged, including which of the optional ones were
            // absent.
            EXPECT_EQ(timing->fields(), c.fields);
        } else {
            ASSERT_FALSE(timing);
            EXPECT_EQ(fmt::format("{}", timing.error()), c.error);
        }
    }
}

// The id is checked first: with an empty id and both versions zero, the error is about the id. An
// id made of blanks counts as empty, and the ideographic space U+3000 is a blank as well.
TEST(SignalDerivation, ChecksOperatorIdThenVersions) {
    const SignalLineage upstream = make_lineage({.stream_id = 4, .source_generation = 1});
    const SignalTiming timing = make_timing({.source_timestamp_ns = 7, .session_timestamp_ns = 9});
    const char* const empty = "derived signal operator id is empty";
    const char* const versions = "derived signal operator revision and generation must be non-zero";
    const struct {
        std::string operator_id;
        std::uint32_t revision;
        std::uint32_t generation;
        const char* error;
    } cases[] = {
        {"op.summary", 1, 1, nullptr},
        {"  op  ", 3, 2, nullptr},
        {"", 1, 1, empty},
        {" \t\u3000", 1, 1, empty},
        {"", 0, 0, empty},
        {"op", 0, 1, versions},
        {"op", 1, 0, versions},
    };
    for (const auto& c : cases) {
        const auto derivation =
            SignalDerivation::try_new(upstream, timing, c.operator_id, c.revision, c.generation, 77);
        if (c.error == nullptr) {
            ASSERT_TRUE(derivation) << c.operator_id;
            // Blanks around an id count in the check for emptiness but are not trimmed from the
            // result: "  op  " is kept as given.
            EXPECT_EQ(derivation->operator_id(), c.operator_id);
            EXPECT_EQ(derivation->operator_revision(), c.revision);
            EXPECT_EQ(derivation->operator_generation(), c.generation);
            EXPECT_EQ(derivation->connector_id(), 77u);
            // The derivation keeps the upstream lineage and timing it was given, so the origin of
            // a derived signal can still be read from it.
            EXPECT_EQ(derivation->upstream_lineage(), upstream);
            EXPECT_EQ(derivation->upstream_timing(), timing);
        } else {
            ASSERT_FALSE(derivation);
            EXPECT_EQ(fmt::format("{}", derivation.error()), c.error) << c.operator_id;
        }
    }
}

// An envelope holds at most one derivation, so a second call overwrites the first and does not
// build a chain.
TEST(SignalEnvelope, WithDerivationReplacesTheEarlierOne) {
    const SignalLineage upstream = make_lineage({.source_generation = 1});
    const SignalTiming timing = make_timing({.session_timestamp_ns = 1});
    auto first = SignalDerivation::try_new(upstream, timing, "first", 1, 1, std::nullopt);
    auto second = SignalDerivation::try_new(upstream, timing, "second", 1, 1, std::nullopt);
    // Both results are dereferenced below, so both must be present before going on.
    ASSERT_TRUE(first && second);

    auto envelope = text_envelope(upstream, timing).with_derivation(*first).with_derivation(*second);
    ASSERT_TRUE(envelope.derivation);
    EXPECT_EQ(envelope.derivation->operator_id(), "second");
}

TEST(SignalPayload, KindsHaveTheirHostNames) {
    EXPECT_EQ(to_text(SignalPayloadKind::Audio), "audio");
    EXPECT_EQ(to_text(SignalPayloadKind::Text), "text");
    EXPECT_EQ(to_text(SignalPayloadKind::Bytes), "bytes");
    EXPECT_EQ(SignalPayload::bytes({1, 2}).kind(), SignalPayloadKind::Bytes);
    // The pointer leads into the temporary payload, so it may be read within this expression but
    // must not be kept. Asking for the wrong kind, as in the next check, gives null.
    EXPECT_EQ(*SignalPayload::text("x").as_text(), "x");
    EXPECT_EQ(SignalPayload::text("x").as_bytes(), nullptr);
}

// The cases pin the order of the checks: the spec first, then the payload kind, then the sequence,
// and last the stream and source. The lineage is compared with audio payloads, since those carry a
// lineage of their own.
TEST(SignalEnvelope, ValidationTable) {
    using E = SignalEnvelopeError;
    // Each payload comes from a lambda, so each row gets a fresh one and no row depends on
    // another.
    const auto text = [] { return SignalPayload::text("t"); };
    const auto bytes = [] { return SignalPayload::bytes({1, 2, 3}); };
    const auto audio = [](std::uint64_t stream, std::uint64_t source, std::uint64_t sequence) {
        return SignalPayload::audio(audio_frame(stream, source, sequence));
    };
    // Stream 2, source 3 and sequence 5 are the reference values: audio(2, 3, 5) matches, and the
    // mismatch rows move one or two of the numbers away from it.
    const SignalLineage lineage =
        make_lineage({.stream_id = 2, .source_id = 3, .sequence_number = 5, .source_generation = 1});
    // Adds a role to a class so that a blank one can be tried; the constructor lets it through,
    // and it is the envelope's validate() that refuses it.
    const auto with_role = [](SignalClass c, std::string_view role) {
        return SignalSpec{std::move(c), SemanticRole(role), {}};
    };
    const auto with_schema = [](SignalClass c, std::string_view schema) {
        return SignalSpec{std::move(c), {}, SchemaRef(schema)};
    };

    // Text takes text and PCM takes audio, while encoded audio, events, metrics, control, binary
    // and custom signals are bytes. "Any" accepts all three kinds but does not switch off the
    // lineage comparison, as its last row shows. Audio that differs in both sequence and source
    // reports the sequence.
    const struct {
        const char* name;
        SignalSpec spec;
        SignalPayload payload;
        // Without a lineage there is nothing to compare the audio with, so audio(9, 9, 9) is
        // accepted.
        std::optional<SignalLineage> lineage;
        std::optional<E> error;
    } cases[] = {
        {"text carries text", spec_of(SignalClass::text(TextFormat::Json)), text(), lineage, {}},
        {"text refuses bytes", spec_of(SignalClass::text(TextFormat::Utf8)), bytes(), lineage,
         E::PayloadMismatch},
        {"text refuses audio", spec_of(SignalClass::text(TextFormat::Utf8)), audio(2, 3, 5), lineage,
         E::PayloadMismatch},
        {"any takes text", spec_of(SignalClass::any()), text(), lineage, {}},
        {"any takes bytes", spec_of(SignalClass::any()), bytes(), std::nullopt, {}},
        {"any takes matching audio", spec_of(SignalClass::any()), audio(2, 3, 5), lineage, {}},
        {"pcm carries audio", spec_of(SignalClass::pcm_audio()), audio(2, 3, 5), lineage, {}},
        {"pcm refuses text", spec_of(SignalClass::pcm_audio()), text(), lineage, E::PayloadMismatch},
        {"encoded audio carries bytes", spec_of(SignalClass::encoded_audio(AudioCodec::Opus)), bytes(),
         lineage, {}},
        {"encoded audio refuses pcm", spec_of(SignalClass::encoded_audio(AudioCodec::Opus)),
         audio(2, 3, 5), lineage, E::PayloadMismatch},
        {"event refuses text", spec_of(SignalClass::event(EventFormat::Json)), text(), lineage,
         E::PayloadMismatch},
        {"metrics carries bytes", spec_of(SignalClass::metrics()), bytes(), lineage, {}},
        {"control refuses text", spec_of(SignalClass::control()), text(), lineage, E::PayloadMismatch},
        {"binary carries bytes", spec_of(SignalClass::binary(BinaryFormat::Raw)), bytes(), lineage, {}},
        {"custom carries bytes", spec_of(SignalClass::custom("org.example.x.v1")), bytes(), lineage, {}},
        {"custom refuses text", spec_of(SignalClass::custom("org.example.x.v1")), text(), lineage,
         E::PayloadMismatch},
        {"blank role is checked before the payload",
         with_role(SignalClass::binary(BinaryFormat::Raw), "  \t"), text(), lineage,
         E::InvalidSignalSpec},
        {"blank custom id", spec_of(SignalClass::custom(" ")), bytes(), lineage, E::InvalidSignalSpec},
        {"blank schema", with_schema(SignalClass::text(TextFormat::Utf8), ""), text(), lineage,
         E::InvalidSignalSpec},
        {"audio without lineage is not compared", spec_of(SignalClass::pcm_audio()), audio(9, 9, 9),
         std::nullopt, {}},
        {"audio sequence differs", spec_of(SignalClass::pcm_audio()), audio(2, 3, 6), lineage,
         E::SequenceMismatch},
        {"sequence is compared before source", spec_of(SignalClass::pcm_audio()), audio(2, 4, 6),
         lineage, E::SequenceMismatch},
        {"audio stream differs", spec_of(SignalClass::pcm_audio()), audio(7, 3, 5), lineage,
         E::SourceMismatch},
        {"audio source differs", spec_of(SignalClass::pcm_audio()), audio(2, 8, 5), lineage,
         E::SourceMismatch},
        {"any compares audio too", spec_of(SignalClass::any()), audio(2, 3, 4), lineage,
         E::SequenceMismatch},
    };
    for (const auto& c : cases) {
        // Built as a plain aggregate, which checks nothing by itself; an invalid envelope can
        // exist until validate() is called.
        const SignalEnvelope envelope{.signal = c.spec,
                                      .payload = c.payload,
                                      .lineage = c.lineage,
                                      .timing = make_timing({.session_timestamp_ns = 1}),
                                      .derivation = std::nullopt};
        const auto result = envelope.validate();
        if (!c.error) {
            // The right-hand side of << runs just on failure, so error() is not called on a
            // successful result.
            EXPECT_TRUE(result) << c.name << ": " << fmt::format("{}", result.error());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        }
    }
}

TEST(SignalEnvelope, ErrorMessages) {
    using E = SignalEnvelopeError;
    EXPECT_EQ(fmt::format("{}", E::InvalidSignalSpec), "signal envelope has an invalid SignalSpec");
    EXPECT_EQ(fmt::format("{}", E::PayloadMismatch), "signal payload does not match its declared SignalSpec");
    EXPECT_EQ(fmt::format("{}", E::SequenceMismatch), "signal envelope sequence does not match its lineage");
    EXPECT_EQ(fmt::format("{}", E::SourceMismatch), "signal envelope source does not match its lineage");
}

// --- continuity ---

// The variable parts of one envelope of a stream; the rest stays fixed.
struct Shot {
    // The defaults describe one valid envelope of a single stream, so a step names just what
    // changes. Designated initializers must keep the order of these members.
    std::uint64_t sequence = 0;
    std::uint64_t discontinuity_epoch = 0;
    // Starts at 1 because a lineage refuses generation zero.
    std::uint32_t source_generation = 1;
    std::uint64_t policy_epoch = 0;
    // The same for each step by default; equal timestamps are not a regression, so tests on
    // sequence and epochs need not set it.
    std::uint64_t session_ts = 100;
    std::optional<std::uint64_t> source_ts = std::nullopt;
    std::optional<std::uint64_t> observed_ts = std::nullopt;
    std::uint64_t session_id = 1;
    std::uint64_t stream_id = 2;
    std::uint64_t source_id = 3;
    std::uint32_t clock_id = 1;
    // When false, the envelope has no lineage at all, and the ids, sequence and epochs of the shot
    // are not used.
    bool has_lineage = true;
    // When false, the text signal carries bytes instead, which validation refuses as a payload
    // mismatch.
    bool valid_payload = true;
};

// Turns a shot into an envelope. The lineage is built just when it is wanted, since an absent one
// is itself a case to test.
SignalEnvelope envelope_of(const Shot& s) {
    std::optional<SignalLineage> lineage;
    if (s.has_lineage) {
        lineage = make_lineage({.session_id = s.session_id,
                                .stream_id = s.stream_id,
                                .source_id = s.source_id,
                                .clock_id = s.clock_id,
                                .sequence_number = s.sequence,
                                .source_generation = s.source_generation,
                                .discontinuity_epoch = s.discontinuity_epoch,
                                .policy_epoch = s.policy_epoch});
    }
    auto envelope = text_envelope(lineage, make_timing({.source_timestamp_ns = s.source_ts,
                                                        .session_timestamp_ns = s.session_ts,
                                                        .observed_timestamp_ns = s.observed_ts}));
    // Swapped in after the envelope is built, so the declared text class stays as it was and no
    // longer fits the payload.
    if (!s.valid_payload) envelope.payload = SignalPayload::bytes({});
    return envelope;
}

using ContinuityExpected = std::variant<SignalContinuityOutcome, SignalContinuityError>;

// The flags say what advanced since the envelope before: the discontinuity epoch, the source
// generation and the policy epoch. With all three false it is either the first envelope or a plain
// continuation.
ContinuityExpected accepted(bool discontinuity = false, bool generation = false, bool policy = false) {
    return SignalContinuityOutcome{discontinuity, generation, policy};
}
// Wraps a continuity fault; an envelope error needs its own construction, as in the last scenario.
ContinuityExpected refused(SignalContinuityFault fault) { return SignalContinuityError{fault}; }

// One envelope to observe and the outcome or error it must give, judged against what the tracker
// accepted in the earlier steps.
struct ContinuityStep {
    Shot shot;
    ContinuityExpected expected;
};

// The steps run in order on one tracker, so each depends on those before it. A refused step is
// often followed by an accepted one that fits just because the refusal changed nothing.
struct Scenario {
    const char* name;
    std::vector<ContinuityStep> steps;
};

// Rows that break several rules fix the order: envelope validity, lineage, identity, then
// regressions of the discontinuity epoch, the generation and the policy epoch, then the sequence,
// and timestamps last.
TEST(SignalContinuityTracker, Scenarios) {
    using F = SignalContinuityFault;
    // The next sequence is the last plus one, capped at kMax, so after kMax a second kMax is
    // accepted and 0 is a gap. A newer discontinuity epoch frees the sequence but not the
    // timestamps. Optional timestamps are compared with the last accepted envelope alone: after
    // source time 40, a step at 39 is refused, a step without one is accepted and clears the
    // reference, and then a source time of 1 fits.
    const Scenario scenarios[] = {
        {"first envelope is accepted at any sequence", {{{.sequence = 900, .discontinuity_epoch = 4}, accepted()}}},
        {"consecutive sequence", {{{.sequence = 5}, accepted()}, {{.sequence = 6}, accepted()}}},
        {"gap without a new epoch is refused, and the next in order still fits",
         {{{.sequence = 5}, accepted()},
          {{.sequence = 7}, refused(F::SequenceGap)},
          {{.sequence = 6}, accepted()}}},
        {"repeated sequence is a gap", {{{.sequence = 5}, accepted()}, {{.sequence = 5}, refused(F::SequenceGap)}}},
        {"gap across a new discontinuity epoch",
         {{{.sequence = 5}, accepted()}, {{.sequence = 7, .discontinuity_epoch = 1}, accepted(true)}}},
        {"a new epoch may also move the sequence back",
         {{{.sequence = 5, .discontinuity_epoch = 2}, accepted()},
          {{.sequence = 0, .discontinuity_epoch = 3}, accepted(true)}}},
        {"the expected next sequence saturates",
         {{{.sequence = kMax}, accepted()}, {{.sequence = kMax}, accepted()}, {{.sequence = 0}, refused(F::SequenceGap)}}},
        {"recovery without a discontinuity is refused",
         {{{.sequence = 1}, accepted()},
          {{.sequence = 2, .source_generation = 2}, refused(F::RecoveryWithoutDiscontinuity)},
          {{.sequence = 2, .discontinuity_epoch = 1, .source_generation = 2}, accepted(true, true)}}},
        {"policy epoch advances on its own",
         {{{.sequence = 1}, accepted()}, {{.sequence = 2, .policy_epoch = 5}, accepted(false, false, true)}}},
        {"all three advance together",
         {{{.sequence = 1}, accepted()},
          {{.sequence = 9, .discontinuity_epoch = 1, .source_generation = 3, .policy_epoch = 1},
           accepted(true, true, true)}}},
        {"regressions",
         {{{.sequence = 1, .discontinuity_epoch = 2, .source_generation = 2, .policy_epoch = 2}, accepted()},
          {{.sequence = 2, .discontinuity_epoch = 1, .source_generation = 1, .policy_epoch = 1},
           refused(F::DiscontinuityEpochRegressed)},
          {{.sequence = 2, .discontinuity_epoch = 2, .source_generation = 1, .policy_epoch = 1},
           refused(F::SourceGenerationRegressed)},
          {{.sequence = 2, .discontinuity_epoch = 2, .source_generation = 2, .policy_epoch = 1},
           refused(F::PolicyEpochRegressed)},
          {{.sequence = 2, .discontinuity_epoch = 2, .source_generation = 2, .policy_epoch = 2}, accepted()}}},
        {"epoch regression is checked before the sequence",
         {{{.sequence = 1, .policy_epoch = 1}, accepted()},
          {{.sequence = 9, .policy_epoch = 0}, refused(F::PolicyEpochRegressed)}}},
        {"identity changes",
         {{{.sequence = 1}, accepted()},
          {{.sequence = 2, .session_id = 9}, refused(F::IdentityChanged)},
          {{.sequence = 2, .stream_id = 9}, refused(F::IdentityChanged)},
          {{.sequence = 2, .source_id = 9}, refused(F::IdentityChanged)},
          {{.sequence = 2, .clock_id = 0}, refused(F::IdentityChanged)},
          {{.sequence = 2, .discontinuity_epoch = 0, .clock_id = 2}, refused(F::IdentityChanged)},
          {{.sequence = 2}, accepted()}}},
        {"identity is checked before epochs",
         {{{.sequence = 1, .discontinuity_epoch = 3}, accepted()},
          {{.sequence = 2, .discontinuity_epoch = 1, .source_id = 8}, refused(F::IdentityChanged)}}},
        {"equal timestamps are accepted",
         {{{.sequence = 1, .session_ts = 50, .source_ts = 40, .observed_ts = 60}, accepted()},
          {{.sequence = 2, .session_ts = 50, .source_ts = 40, .observed_ts = 60}, accepted()}}},
        {"session timestamp regressed",
         {{{.sequence = 1, .session_ts = 50}, accepted()},
          {{.sequence = 2, .session_ts = 49}, refused(F::TimestampRegressed)},
          {{.sequence = 2, .session_ts = 51}, accepted()}}},
        {"source timestamp regressed when both carry one",
         {{{.sequence = 1, .source_ts = 40}, accepted()},
          {{.sequence = 2, .source_ts = 39}, refused(F::TimestampRegressed)},
          {{.sequence = 2}, accepted()},
          {{.sequence = 3, .source_ts = 1}, accepted()}}},
        {"observed timestamp regressed only counts when both carry one",
         {{{.sequence = 1, .observed_ts = 60}, accepted()},
          {{.sequence = 2, .observed_ts = 59}, refused(F::TimestampRegressed)},
          {{.sequence = 2}, accepted()},
          {{.sequence = 3, .observed_ts = 10}, accepted()},
          {{.sequence = 4, .observed_ts = 9}, refused(F::TimestampRegressed)}}},
        {"the sequence is checked before timestamps",
         {{{.sequence = 1, .session_ts = 50}, accepted()},
          {{.sequence = 3, .session_ts = 10}, refused(F::SequenceGap)}}},
        {"a new epoch does not excuse a timestamp regression",
         {{{.sequence = 1, .session_ts = 50}, accepted()},
          {{.sequence = 1, .discontinuity_epoch = 1, .session_ts = 10}, refused(F::TimestampRegressed)}}},
        {"lineage is required, even first",
         {{{.sequence = 1, .has_lineage = false}, refused(F::MissingLineage)},
          {{.sequence = 1}, accepted()},
          {{.sequence = 2, .has_lineage = false}, refused(F::MissingLineage)},
          {{.sequence = 2}, accepted()}}},
        {"an invalid envelope is refused before anything else",
         {{{.sequence = 1}, accepted()},
          {{.sequence = 7, .session_id = 5, .has_lineage = false, .valid_payload = false},
           ContinuityExpected(SignalContinuityError{SignalEnvelopeError::PayloadMismatch})},
          {{.sequence = 2}, accepted()}}},
    };

    for (const auto& scenario : scenarios) {
        // A fresh tracker for each scenario, so no state passes from one to the next.
        SignalContinuityTracker tracker;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const ContinuityStep& step = scenario.steps[i];
            // Taken before observe(), to compare with after a refusal; on the first step the
            // tracker has seen nothing yet.
            const auto before_lineage = tracker.last_lineage();
            const auto before_timing = tracker.last_timing();
            const auto result = tracker.observe(envelope_of(step.shot));
            // Names the scenario and the step, counted from zero, because one scenario can hold
            // several steps with the same shot.
            const auto where = fmt::format("{} / step {}", scenario.name, i);
            // The alternative held in the variant decides which branch applies: an outcome means
            // the step must be accepted, an error that it must be refused.
            if (const auto* outcome = std::get_if<SignalContinuityOutcome>(&step.expected)) {
                ASSERT_TRUE(result) << where << ": " << result.error().to_string();
                // Compares all three flags, so an advance that is reported without having happened
                // fails just as a missed one does.
                EXPECT_EQ(*result, *outcome) << where;
                ASSERT_TRUE(tracker.last_lineage()) << where;
                // An accepted envelope becomes the new reference, which the next step is measured
                // against.
                EXPECT_EQ(tracker.last_lineage()->sequence_number(), step.shot.sequence) << where;
            } else {
                ASSERT_FALSE(result) << where;
                EXPECT_EQ(result.error(), std::get<SignalContinuityError>(step.expected)) << where;
                // If a refused envelope moved the reference, one bad envelope could make the next
                // good one look like a gap: after 5 and a refused 7, 6 must still fit.
                EXPECT_EQ(tracker.last_lineage(), before_lineage) << where;
                EXPECT_EQ(tracker.last_timing(), before_timing) << where;
            }
        }
    }
}

TEST(SignalContinuityTracker, ErrorMessages) {
    using F = SignalContinuityFault;
    // A continuity error holds either an envelope error, shown behind the prefix "signal envelope
    // is invalid: ", or a fault of the tracker, shown without a prefix.
    const struct {
        SignalContinuityError error;
        const char* message;
    } cases[] = {
        {{SignalEnvelopeError::InvalidSignalSpec},
         "signal envelope is invalid: signal envelope has an invalid SignalSpec"},
        {{SignalEnvelopeError::SourceMismatch},
         "signal envelope is invalid: signal envelope source does not match its lineage"},
        {{F::MissingLineage}, "signal continuity requires source-independent lineage"},
        {{F::IdentityChanged}, "signal identity changed within one continuity tracker"},
        {{F::SequenceGap}, "signal sequence gap occurred without a discontinuity epoch change"},
        {{F::TimestampRegressed}, "signal timestamp regressed"},
        {{F::DiscontinuityEpochRegressed}, "signal discontinuity epoch regressed"},
        {{F::SourceGenerationRegressed}, "signal source generation regressed"},
        {{F::RecoveryWithoutDiscontinuity}, "signal source recovery occurred without a discontinuity"},
        {{F::PolicyEpochRegressed}, "signal policy epoch regressed"},
    };
    // Formats through fmt, while the scenario test prints failures with to_string().
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.message);
}

}  // namespace
}  // namespace tindervox::graph
