// The account every ending keeps of the audio on its way to the stems: each hop a stem's frames
// take (a capture, from the device's callback through its reader and ring into the runtime worker;
// a plan source ring; a bridge into the plan; an operator's inputs), read from the counters at both
// of its ends, and what each stem missed on the way, by where it was lost. A frame lost anywhere
// upstream of a stem counts against it once, through any number of operators and paths; a hop
// whose counters do not add up counts the difference against every stem behind it as unaccounted
// for. The stems' completeness, the stop's verdict on what the paths lost and the frames an ending
// discarded all come from this one account.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"

namespace tindervox::session::lifecycle::running {

// One hop as its two ends count it: what entered it (the sending end's count), what it passed on
// and what it counted lost (the receiving end's). Read live, while frames are in flight, a hop need
// not add up; read once everything has ended, it must.
struct LedgerHop {
    std::uint64_t offered = 0;
    std::uint64_t passed_on = 0;
    std::uint64_t lost = 0;

    // How far what it passed on and lost is from what entered it, either way.
    [[nodiscard]] std::uint64_t unaccounted() const noexcept;
};

// A capture feeding a stem, all the captures it has had together: the device's buffers the
// callback took, against those handed on to the reader and those lost before it; the frames the
// reader cut, against those placed in the capture's ring (or discarded before the session started)
// and those it lost (no buffer to make one, the ring full); the frames placed in the ring, against
// those the runtime worker took and those left in it when the capture was let go; the frames
// taken, against those offered to the plan's ring. `frames_lost_in_buffers`: the lost buffers'
// audio (and that of buffers the reader could not read), in the stem's frames.
struct LedgerCapture {
    std::uint64_t stem_id = 0;
    LedgerHop device;
    std::uint64_t frames_lost_in_buffers = 0;
    LedgerHop reader;
    LedgerHop ring;
    LedgerHop into_plan;
};

// A plan source ring: every frame offered to it was refused, or taken and then run or discarded.
struct LedgerRing {
    std::uint64_t stem_id = 0;
    LedgerHop hop;
};

// A bridge into the plan: its edge, its own work and the plan source ring it feeds, the ring's
// discards apart. `operator_instance_id` is the operator whose output it carries; none for a typed
// source's. `abandoned`: what the typed source feeding it still held when it was cancelled.
struct LedgerBridge {
    std::optional<graph::OperatorInstanceId> operator_instance_id;
    std::uint64_t stem_id = 0;
    LedgerHop hop;
    std::optional<LedgerRing> ring;
    std::uint64_t abandoned = 0;
};

// An operator's inputs, all of them together: what their edges took or refused, against what the
// operator processed, what it dropped (inputs it gave up on, what they held when it ended) and what
// they still hold. It emits what it likes for each input, so the hop ends at its inputs.
struct LedgerOperator {
    graph::OperatorInstanceId operator_instance_id;
    std::uint64_t offered = 0;
    std::uint64_t processed = 0;
    std::uint64_t refused = 0;
    std::uint64_t dropped = 0;
    // The stems its realtime-plan inputs carry and the operators feeding its typed inputs, one
    // entry per input: one upstream feeding two inputs counts its losses against each.
    std::vector<std::uint64_t> input_stems{};
    std::vector<graph::OperatorInstanceId> input_operators{};
    // What the edge of each of `input_stems` took or refused: every frame the runner ran from that
    // stem's ring is offered to it once (none known: not checked).
    std::vector<std::uint64_t> input_stem_attempts{};
};

// Every hop of a session, operators in the order they depend on each other.
struct LedgerHops {
    std::vector<LedgerCapture> captures;
    std::vector<LedgerRing> rings;
    std::vector<LedgerBridge> bridges;
    std::vector<LedgerOperator> operators;
};

// Where frames a stem missed were lost.
struct LedgerCause {
    enum class Kind : std::uint8_t {
        // Refused by an operator's full input, or dropped by the operator (an input it gave up on,
        // what its inputs held when it ended).
        OperatorRefused,
        OperatorDropped,
        // Dropped on the way into the plan: a bridge, its ring, a cancelled typed source.
        IntoPlan,
        // Lost by a capture: buffers of the device before its reader had them, or frames it had
        // no buffer for, whose ring was full, or that were left in it.
        CaptureDevice,
        CaptureRing,
        // A hop whose counters do not add up.
        Unaccounted,
    };
    Kind kind = Kind::IntoPlan;
    std::uint64_t operator_instance_id = 0;
    // The stem whose ring, bridge or capture lost them (0 for an operator): one hop reached
    // through two paths is one cause.
    std::uint64_t at = 0;

    friend auto operator<=>(const LedgerCause&, const LedgerCause&) = default;
};

using LedgerMisses = std::map<LedgerCause, std::uint64_t>;

// How an ending went, for its verdict: a stop that drained everything it could with nothing given
// up on, a stop that gave up on what its drain deadline found still in the way (its drain's, or its
// typed sources'), or a cancel.
enum class LedgerEnding : std::uint8_t { Stop, StopGivenUp, Cancel };

// One of the ending's failures on the stems' paths: the frames it counts, each loss once, and what
// it says.
struct LedgerFailure {
    std::uint64_t frames = 0;
    std::string text;
};

// What an ending's account decides, each loss counted once however many stems it reached.
struct LedgerVerdict {
    // Every frame the ending discarded: what the hops lost since it began, and every frame no
    // counter accounts for.
    std::uint64_t frames_discarded = 0;
    // What each stem missed, for the endpoints that record it.
    std::vector<endpoint::EndpointSourceLoss> misses;
    // What a stop lost since it began, said by how it went: given up once its drain deadline
    // passed, or, lost though nothing was given up on, by where (never a cancel's: a cancel asks
    // for its losses).
    std::optional<LedgerFailure> drain;
    // What the paths lost on the way to the stems that no ending may lose: what was lost before it
    // began, and everything unaccounted for.
    std::optional<LedgerFailure> paths;
};

struct StemLedger {
    // Every frame the hops lost, each once (capture frames discarded before the session started
    // are no loss), in all and by where, and every frame the hops do not account for.
    std::uint64_t lost_total = 0;
    LedgerMisses lost;
    std::uint64_t unaccounted_total = 0;
    std::map<std::uint64_t, LedgerMisses> by_stem;
    // The device's buffers each capture lost, by the stem it feeds.
    std::map<std::uint64_t, std::uint64_t> capture_buffers_lost;

    // Walks `hops`; with `check` (everything has ended) each hop must add up.
    [[nodiscard]] static StemLedger walk(const LedgerHops& hops, bool check);

    // What each stem missed, for the endpoints that record it: what was lost before the ending
    // began (`before`, read then), by where it was lost; what the ending lost since, in one count
    // (`by_cancel` for a cancel); and what no counter accounts for.
    [[nodiscard]] std::vector<endpoint::EndpointSourceLoss> misses(const StemLedger& before, bool by_cancel) const;

    // What the ending lost since `before`, and every frame unaccounted for: the frames it discarded.
    [[nodiscard]] std::uint64_t discarded_since(const StemLedger& before) const noexcept;

    // The ending's verdict, this being the account once everything upstream of the endpoints has
    // ended and `before` the one read as the ending began (see `as_the_ending_began`).
    [[nodiscard]] LedgerVerdict verdict(const StemLedger& before, LedgerEnding ending) const;

    // `before`, with the frames a capture counted since of buffers it had lost by then: its reader
    // counts a lost buffer's frames once it knows where its partial frame stands (at the next
    // buffer, or at its end), which may come only after the ending began. A capture that lost a
    // buffer since leaves its count as it was then: what it counted since is the ending's.
    [[nodiscard]] StemLedger as_the_ending_began(const StemLedger& before) const;
};

}  // namespace tindervox::session::lifecycle::running
