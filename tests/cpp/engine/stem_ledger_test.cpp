// The account an ending keeps of the stems' paths: a loss anywhere upstream counts against every
// stem behind it, what was lost before the ending is told by where it was lost, and a hop whose
// counters do not add up leaves every stem behind it unaccounted for.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session_engine/running/stem_ledger.h"

namespace tindervox::session::lifecycle::running {
namespace {

using Texts = std::vector<std::string>;

constexpr std::uint64_t kMic = 1;
constexpr std::uint64_t kOp = 2;
constexpr graph::OperatorInstanceId kOperator{7};

// A microphone's ring, an operator reading its stem, and the operator's re-entered stem: 100
// frames, every one run, processed and handed back into the plan but for the `ring_lost` the ring
// discarded and the `refused` the operator's input refused.
LedgerHops capture_through_operator(std::uint64_t refused = 0, std::uint64_t ring_lost = 0) {
    const std::uint64_t ran = 100 - ring_lost;
    const std::uint64_t processed = ran - refused;
    LedgerHops hops;
    hops.rings.push_back({.stem_id = kMic, .hop = {.offered = 100, .passed_on = ran, .lost = ring_lost}});
    hops.operators.push_back({.operator_instance_id = kOperator,
                              .offered = ran,
                              .processed = processed,
                              .refused = refused,
                              .dropped = 0,
                              .input_stems = {kMic},
                              .input_operators = {},
                              .input_stem_attempts = {ran}});
    hops.bridges.push_back({.operator_instance_id = kOperator,
                            .stem_id = kOp,
                            .hop = {.offered = processed, .passed_on = processed, .lost = 0},
                            .ring = LedgerRing{.stem_id = kOp,
                                               .hop = {.offered = processed, .passed_on = processed, .lost = 0}},
                            .abandoned = 0});
    return hops;
}

// The same, the microphone's ring fed by a capture whose hand-off lost `buffers_lost` of the
// device's buffers, `frames_lost` frames as its reader counted them so far.
LedgerHops captured_through_operator(std::uint64_t buffers_lost, std::uint64_t frames_lost) {
    LedgerHops hops = capture_through_operator();
    hops.captures.push_back({.stem_id = kMic,
                             .device = {.offered = 40 + buffers_lost, .passed_on = 40, .lost = buffers_lost},
                             .frames_lost_in_buffers = frames_lost,
                             .reader = {.offered = 100, .passed_on = 100, .lost = 0},
                             .ring = {.offered = 100, .passed_on = 100, .lost = 0},
                             .into_plan = {.offered = 100, .passed_on = 100, .lost = 0}});
    return hops;
}

std::vector<std::string> texts(const std::vector<endpoint::EndpointSourceLoss>& misses, std::uint64_t stem_id) {
    std::vector<std::string> out;
    for (const auto& miss : misses) {
        if (miss.stem_id != stem_id) continue;
        if (!miss.missed_text.empty()) {
            out.push_back(miss.missed_text);
        } else {
            out.push_back((miss.by_cancel ? "cancel " : "stop ") + std::to_string(miss.frames_missed));
        }
    }
    return out;
}

TEST(StemLedger, ABalancedPathLeavesEveryStemWhole) {
    const StemLedger before = StemLedger::walk(capture_through_operator(), false);
    const StemLedger after = StemLedger::walk(capture_through_operator(), true);
    EXPECT_TRUE(after.misses(before, false).empty());
    EXPECT_EQ(after.lost_total, 0u);
}

// Each hop with one count taken away: the stems behind it, and only those, are unaccounted for.
TEST(StemLedger, AHopMissingOneCountLeavesEveryStemBehindItUnaccountedFor) {
    struct Case {
        const char* hop;
        void (*remove)(LedgerHops&);
        bool mic_too;
    };
    const Case cases[] = {
        {"capture ring took one it neither ran nor discarded", [](LedgerHops& h) { ++h.rings[0].hop.offered; }, true},
        {"the runner ran one the operator's input never saw",
         [](LedgerHops& h) { --h.operators[0].input_stem_attempts[0]; }, false},
        {"operator processed one fewer", [](LedgerHops& h) { --h.operators[0].processed; }, false},
        {"operator refused one uncounted", [](LedgerHops& h) { ++h.operators[0].offered; }, false},
        {"bridge handed one fewer into the plan", [](LedgerHops& h) { --h.bridges[0].hop.passed_on; }, false},
        {"re-entry ring ran one fewer", [](LedgerHops& h) { --h.bridges[0].ring->hop.passed_on; }, false},
        {"re-entry ring took one the bridge never handed in", [](LedgerHops& h) { ++h.bridges[0].ring->hop.passed_on; },
         false},
    };
    const std::string unaccounted = "has 1 frames unaccounted for on the way to it";
    for (const Case& c : cases) {
        LedgerHops hops = capture_through_operator();
        c.remove(hops);
        const StemLedger before = StemLedger::walk(hops, false);
        // A live read never checks: frames in flight keep a hop from adding up.
        EXPECT_TRUE(before.misses(before, false).empty()) << c.hop;
        const auto misses = StemLedger::walk(hops, true).misses(before, false);
        EXPECT_EQ(texts(misses, kOp), Texts{unaccounted}) << c.hop;
        if (c.mic_too) {
            EXPECT_EQ(texts(misses, kMic), Texts{unaccounted}) << c.hop;
        } else {
            EXPECT_EQ(texts(misses, kMic), Texts{}) << c.hop;
        }
    }
}

// What an operator's input refused while the session ran counts against its stem by its cause;
// what the ending lost since, in one count, and once in the total.
TEST(StemLedger, LossesBeforeTheEndingCountByWhereTheyHappened) {
    const StemLedger before = StemLedger::walk(capture_through_operator(71), false);
    LedgerHops ended = capture_through_operator(71);
    ended.operators[0].processed -= 5;
    ended.operators[0].dropped += 5;
    ended.bridges[0].hop = {.offered = 24, .passed_on = 24, .lost = 0};
    ended.bridges[0].ring->hop = {.offered = 24, .passed_on = 24, .lost = 0};
    const StemLedger after = StemLedger::walk(ended, true);
    for (const bool cancel : {false, true}) {
        EXPECT_EQ(texts(after.misses(before, cancel), kOp),
                  (Texts{"missed 71 frames that operator OperatorInstanceId(7) refused: its input was full",
                         std::string(cancel ? "cancel " : "stop ") + "5"}));
    }
    EXPECT_EQ(texts(after.misses(before, false), kMic), Texts{});
    EXPECT_EQ(after.lost_total - before.lost_total, 5u);
}

// Through a chain, each operator passes on what was lost before it; a typed source's bridge counts
// what the cancelled source abandoned against its stem.
TEST(StemLedger, ALossCountsOnceAgainstEveryStemDownstreamOfIt) {
    constexpr graph::OperatorInstanceId kSecond{8};
    constexpr std::uint64_t kPushed = 3;
    constexpr std::uint64_t kChain = 4;
    LedgerHops hops;
    hops.bridges.push_back({.operator_instance_id = std::nullopt,
                            .stem_id = kPushed,
                            .hop = {.offered = 10, .passed_on = 9, .lost = 1},
                            .ring = LedgerRing{.stem_id = kPushed, .hop = {.offered = 9, .passed_on = 9, .lost = 0}},
                            .abandoned = 2});
    hops.operators.push_back({.operator_instance_id = kOperator,
                              .offered = 9,
                              .processed = 6,
                              .refused = 0,
                              .dropped = 3,
                              .input_stems = {kPushed},
                              .input_operators = {},
                              .input_stem_attempts = {9}});
    hops.operators.push_back({.operator_instance_id = kSecond,
                              .offered = 6,
                              .processed = 6,
                              .refused = 0,
                              .dropped = 0,
                              .input_stems = {},
                              .input_operators = {kOperator},
                              .input_stem_attempts = {}});
    hops.bridges.push_back({.operator_instance_id = kSecond,
                            .stem_id = kChain,
                            .hop = {.offered = 6, .passed_on = 6, .lost = 0},
                            .ring = std::nullopt,
                            .abandoned = 0});
    const StemLedger after = StemLedger::walk(hops, true);
    const auto misses = after.misses(StemLedger{}, true);
    EXPECT_EQ(texts(misses, kPushed), Texts{"cancel 3"});
    EXPECT_EQ(texts(misses, kChain), Texts{"cancel 6"});
    // Each lost frame once: what the bridge lost, what the source abandoned, what the operator
    // dropped.
    EXPECT_EQ(after.lost_total, 6u);
}

// One loss reaches a stem along several paths: through two operators that merge again, and through
// one operator reading the stem on two inputs. It counts once against every stem behind it.
TEST(StemLedger, ALossReachingAStemAlongSeveralPathsCountsOnce) {
    constexpr graph::OperatorInstanceId kA{1}, kB{2}, kC{3}, kD{4}, kTwice{5};
    constexpr std::uint64_t kAStem = 11, kBStem = 12, kCStem = 13, kDStem = 14, kTwiceStem = 15;
    LedgerHops hops;
    hops.rings.push_back({.stem_id = kMic, .hop = {.offered = 100, .passed_on = 90, .lost = 10}});
    const auto op = [&](graph::OperatorInstanceId id, std::vector<std::uint64_t> stems, std::uint64_t out_stem) {
        const std::uint64_t in = 90 * stems.size();
        hops.operators.push_back({.operator_instance_id = id,
                                  .offered = in,
                                  .processed = in,
                                  .refused = 0,
                                  .dropped = 0,
                                  .input_stems = stems,
                                  .input_operators = {},
                                  .input_stem_attempts = std::vector<std::uint64_t>(stems.size(), 90)});
        hops.bridges.push_back(
            {.operator_instance_id = id,
             .stem_id = out_stem,
             .hop = {.offered = 90, .passed_on = 90, .lost = 0},
             .ring = LedgerRing{.stem_id = out_stem, .hop = {.offered = 90, .passed_on = 90, .lost = 0}},
             .abandoned = 0});
    };
    op(kA, {kMic}, kAStem);
    op(kB, {kAStem}, kBStem);
    op(kC, {kAStem}, kCStem);
    op(kD, {kBStem, kCStem}, kDStem);
    op(kTwice, {kMic, kMic}, kTwiceStem);
    const StemLedger after = StemLedger::walk(hops, true);
    const Texts ten{"missed 10 frames that were dropped on their way into the plan"};
    // Read as losses before the ending, they are told by where they happened.
    for (const std::uint64_t stem : {kMic, kAStem, kBStem, kCStem, kDStem, kTwiceStem}) {
        EXPECT_EQ(texts(after.misses(after, false), stem), ten) << stem;
    }
    EXPECT_EQ(after.lost_total, 10u);
}

// A capture's hops: buffers the hand-off lost count against its stem in frames, frames its ring
// had no room for or still held when it was let go as well, and a hop that does not add up leaves
// the stem unaccounted for.
TEST(StemLedger, ACapturesLossesCountAgainstItsStemByWhereTheyHappened) {
    const auto capture = [](std::uint64_t buffers_lost, std::uint64_t ring_full, std::uint64_t left) {
        const std::uint64_t taken = 100 - buffers_lost;
        LedgerHops hops;
        hops.captures.push_back({.stem_id = kMic,
                                 .device = {.offered = 100, .passed_on = taken, .lost = buffers_lost},
                                 .frames_lost_in_buffers = buffers_lost,
                                 .reader = {.offered = taken, .passed_on = taken - ring_full, .lost = ring_full},
                                 .ring = {.offered = taken - ring_full, .passed_on = taken - ring_full - left, .lost = left},
                                 .into_plan = {.offered = taken - ring_full - left,
                                               .passed_on = taken - ring_full - left,
                                               .lost = 0}});
        const std::uint64_t ran = taken - ring_full - left;
        hops.rings.push_back({.stem_id = kMic, .hop = {.offered = ran, .passed_on = ran, .lost = 0}});
        return hops;
    };
    const StemLedger whole = StemLedger::walk(capture(0, 0, 0), true);
    EXPECT_TRUE(whole.misses(whole, false).empty());

    const StemLedger before = StemLedger::walk(capture(11, 3, 0), false);
    const StemLedger after = StemLedger::walk(capture(11, 3, 4), true);
    EXPECT_EQ(texts(after.misses(before, true), kMic),
              (Texts{"missed 11 frames that the capture lost before its reader had them",
                     "missed 3 frames that the capture dropped: its ring was full", "cancel 4"}));
    EXPECT_EQ(after.discarded_since(before), 4u);

    LedgerHops uneven = capture(0, 0, 0);
    --uneven.captures[0].ring.passed_on;
    const StemLedger off = StemLedger::walk(uneven, true);
    EXPECT_EQ(texts(off.misses(off, false), kMic), Texts{"has 1 frames unaccounted for on the way to it"});
    EXPECT_EQ(off.discarded_since(off), 1u);
}

// The ending's verdict on the paths: each loss once, however many stems it reached; what a stop
// lost is told by how it went, what a cancel discarded is no failure.
TEST(StemLedger, TheVerdictTellsEachLossOnceByWhenItHappenedAndHowTheEndingWent) {
    using Ending = LedgerEnding;
    const std::string op = "operator OperatorInstanceId(7)";
    const std::string lost_before = "frames were lost on the way to the session's stems";
    const std::string gave_up = "stop drain deadline passed before everything queued was delivered";
    const auto unaccounted = [] {
        LedgerHops hops = capture_through_operator();
        ++hops.rings[0].hop.offered;
        return hops;
    };
    struct Case {
        const char* what;
        LedgerHops before;
        LedgerHops after;
        Ending ending;
        std::optional<LedgerFailure> drain;
        std::optional<LedgerFailure> paths;
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"the microphone's ring lost 10 while the session ran, upstream of both stems",
         capture_through_operator(0, 10), capture_through_operator(0, 10), Ending::Stop, std::nullopt,
         LedgerFailure{10, "10 " + lost_before}, 0},
        {"the same, cancelled", capture_through_operator(0, 10), capture_through_operator(0, 10), Ending::Cancel,
         std::nullopt, LedgerFailure{10, "10 " + lost_before + " besides what the cancel discarded"}, 0},
        {"one frame unaccounted for upstream of both stems", capture_through_operator(), unaccounted(), Ending::Stop,
         std::nullopt, LedgerFailure{1, "1 " + lost_before}, 1},
        {"a stop that gave up on nothing lost frames at the ring and the operator", capture_through_operator(),
         capture_through_operator(2, 3), Ending::Stop,
         LedgerFailure{5, "the stop lost 5 frames though its drain deadline never passed (2 that " + op +
                              " refused: its input was full; 3 of StemId(1) that were dropped on their way into the "
                              "plan)"},
         std::nullopt, 5},
        {"the same stop, given up", capture_through_operator(), capture_through_operator(2, 3), Ending::StopGivenUp,
         LedgerFailure{5, gave_up + " (5 frames discarded)"}, std::nullopt, 5},
        {"the same, cancelled", capture_through_operator(), capture_through_operator(2, 3), Ending::Cancel,
         std::nullopt, std::nullopt, 5},
        {"refused 71 while running and 5 more at a stop that gave up on nothing", capture_through_operator(71),
         capture_through_operator(76), Ending::Stop,
         LedgerFailure{5, "the stop lost 5 frames though its drain deadline never passed (5 that " + op +
                              " refused: its input was full)"},
         LedgerFailure{71, "71 " + lost_before}, 5},
        // The reader counts a lost buffer's frames once it knows where its partial frame stands:
        // at its end, for buffers lost after the last it had.
        {"the hand-off lost 3 buffers while the session ran, their 4 frames counted as the reader ended",
         captured_through_operator(3, 0), captured_through_operator(3, 4), Ending::Stop, std::nullopt,
         LedgerFailure{4, "4 " + lost_before}, 0},
        {"the same, cancelled", captured_through_operator(3, 0), captured_through_operator(3, 4), Ending::Cancel,
         std::nullopt, LedgerFailure{4, "4 " + lost_before + " besides what the cancel discarded"}, 0},
        {"the hand-off lost one more buffer during a stop that gave up on nothing", captured_through_operator(3, 0),
         captured_through_operator(4, 5), Ending::Stop,
         LedgerFailure{5, "the stop lost 5 frames though its drain deadline never passed (5 of StemId(1) that its "
                          "capture lost before its reader had them)"},
         std::nullopt, 5},
    };
    const auto told = [](const std::optional<LedgerFailure>& failure) {
        return failure ? fmt::format("{}: {}", failure->frames, failure->text) : std::string("none");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StemLedger before = StemLedger::walk(c.before, false);
        const StemLedger after = StemLedger::walk(c.after, true);
        const LedgerVerdict verdict = after.verdict(before, c.ending);
        EXPECT_EQ(told(verdict.drain), told(c.drain));
        EXPECT_EQ(told(verdict.paths), told(c.paths));
        EXPECT_EQ(verdict.frames_discarded, c.discarded);
    }
}

// Buffers the hand-off lost while the session ran are the capture's loss against each stem behind
// it, however late the reader counted their frames; the ending's only when it lost buffers itself.
TEST(StemLedger, ACapturesBuffersLostBeforeTheEndingAreItsLossWhenEverTheirFramesAreCounted) {
    const std::string capture = "missed 4 frames that the capture lost before its reader had them";
    for (const bool cancel : {false, true}) {
        const LedgerEnding ending = cancel ? LedgerEnding::Cancel : LedgerEnding::Stop;
        const LedgerVerdict verdict =
            StemLedger::walk(captured_through_operator(3, 4), true)
                .verdict(StemLedger::walk(captured_through_operator(3, 0), false), ending);
        EXPECT_EQ(texts(verdict.misses, kMic), Texts{capture}) << cancel;
        EXPECT_EQ(texts(verdict.misses, kOp), Texts{capture}) << cancel;
        const LedgerVerdict more = StemLedger::walk(captured_through_operator(4, 4), true)
                                       .verdict(StemLedger::walk(captured_through_operator(3, 0), false), ending);
        EXPECT_EQ(texts(more.misses, kMic), Texts{std::string(cancel ? "cancel " : "stop ") + "4"}) << cancel;
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running
