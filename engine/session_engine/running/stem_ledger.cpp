/*
 * Builds a session's account of lost audio from its hop counters, then compares two such accounts
 * to say what an ending cost. The walk takes captures, plan rings and bridges without an operator
 * first, then the operators in dependency order, so what an operator inherits from upstream is
 * complete before its own bridges pass it on. Two tallies grow side by side: session totals, to
 * which a hop's loss is added once, and per-stem maps, where a loss arriving by several paths is
 * merged by its largest reading instead of summed. The verdict sets the final account against the
 * one read as the ending began, after first moving late-counted capture losses back into the
 * earlier one.
 */
#include "engine/session_engine/running/stem_ledger.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {

namespace {

using Kind = LedgerCause::Kind;

void add(std::uint64_t& to, std::uint64_t value) noexcept { to = util::saturating_add(to, value); }

// Zero frames leave no entry behind, so a cause listed in a map stands for a real loss and no text
// later reports 0 frames.
void add(LedgerMisses& to, LedgerCause cause, std::uint64_t frames) {
    if (frames > 0) add(to[cause], frames);
}

// What one path brings: a cause reached through two paths is the same frames, counted once.
void merge(LedgerMisses& to, const LedgerMisses& from) {
    for (const auto& [cause, frames] : from) {
        std::uint64_t& count = to[cause];
        // Maximum, not sum: if 40 frames dropped by one operator arrive through two of its
        // consumers, the count stays 40 where adding would give 80. A new cause starts at 0 and
        // takes the incoming count.
        count = std::max(count, frames);
    }
}

// Sums the losses a counter recorded. Unaccounted frames stay out because `misses` reports them in
// an entry of their own.
std::uint64_t counted(const LedgerMisses& misses) noexcept {
    std::uint64_t total = 0;
    for (const auto& [cause, frames] : misses) {
        if (cause.kind != Kind::Unaccounted) add(total, frames);
    }
    return total;
}

std::string missed_words(Kind kind, std::uint64_t operator_instance_id, std::uint64_t frames) {
    const std::string op = graph::debug_form(graph::OperatorInstanceId{operator_instance_id});
    switch (kind) {
    case Kind::OperatorRefused:
        return fmt::format("missed {} frames that operator {} refused: its input was full", frames, op);
    case Kind::OperatorDropped:
        return fmt::format("missed {} frames that operator {} dropped from its input", frames, op);
    case Kind::IntoPlan:
        return fmt::format("missed {} frames that were dropped on their way into the plan", frames);
    case Kind::CaptureDevice:
        return fmt::format("missed {} frames that the capture lost before its reader had them", frames);
    case Kind::CaptureRing:
        return fmt::format("missed {} frames that the capture dropped: its ring was full", frames);
    // Leaves the switch for the shared return below, so the function returns a text whatever value
    // `kind` holds.
    case Kind::Unaccounted:
        break;
    }
    return fmt::format("has {} frames unaccounted for on the way to it", frames);
}

// What a stop lost, by where, in the words that follow the number of frames.
std::string lost_words(const LedgerCause& cause, std::uint64_t frames) {
    const std::string op = graph::debug_form(graph::OperatorInstanceId{cause.operator_instance_id});
    // Operator causes carry `at` as 0, so this name is used only in the texts of the causes that
    // belong to a stem.
    const std::string stem = graph::debug_form(graph::StemId{cause.at});
    switch (cause.kind) {
    case Kind::OperatorRefused:
        return fmt::format("{} that operator {} refused: its input was full", frames, op);
    case Kind::OperatorDropped:
        return fmt::format("{} that operator {} dropped from its input", frames, op);
    case Kind::IntoPlan:
        return fmt::format("{} of {} that were dropped on their way into the plan", frames, stem);
    case Kind::CaptureDevice:
        return fmt::format("{} of {} that its capture lost before its reader had them", frames, stem);
    case Kind::CaptureRing:
        return fmt::format("{} of {} that its capture dropped: its ring was full", frames, stem);
    case Kind::Unaccounted:
        break;
    }
    return fmt::format("{} that no counter accounts for", frames);
}

// What `by_stem` missed of the causes `unaccounted` picks (those no counter accounts for, or every
// other), each cause once however many stems it reached.
std::uint64_t reached_once(const std::map<std::uint64_t, LedgerMisses>& by_stem, bool unaccounted) {
    LedgerMisses reached;
    for (const auto& [stem_id, misses] : by_stem) {
        for (const auto& [cause, frames] : misses) {
            // Equality of the two flags selects one group: with `unaccounted` false only counted
            // losses pass, with true only the imbalances.
            if ((cause.kind == Kind::Unaccounted) != unaccounted) continue;
            std::uint64_t& count = reached[cause];
            // One loss that reached three stems as 30 frames appears three times here and must
            // stay 30; different causes are summed afterwards.
            count = std::max(count, frames);
        }
    }
    std::uint64_t total = 0;
    for (const auto& [cause, frames] : reached) add(total, frames);
    return total;
}

// One walk's running state: each hop is visited once, so the totals count each frame once.
struct Walk {
    // When false, no Unaccounted cause is recorded and `unaccounted_total` stays 0.
    bool check;
    StemLedger out;

    // Books one counter's loss in three places at once: the map of the stem or operator at hand,
    // the session's causes and the session's total. It adds, so two hops sharing a cause sum up (5
    // and 3 give 8), and calling it twice for the same counter would count its frames twice.
    void lose(LedgerMisses& misses, LedgerCause cause, std::uint64_t frames) {
        add(misses, cause, frames);
        add(out.lost, cause, frames);
        add(out.lost_total, frames);
    }

    // A hop's imbalance, once everything has ended; none while frames are in flight.
    void unaccounted(LedgerMisses& misses, LedgerCause cause, const LedgerHop& hop) {
        const std::uint64_t off = check ? hop.unaccounted() : 0;
        if (off == 0) return;
        std::uint64_t& count = misses[cause];
        const std::uint64_t before = count;
        // Hops sharing a cause keep the largest imbalance, and the total grows only by the
        // increase. A reader off by 10 and then a ring off by 25 leave 25 here and add 10 + 15 =
        // 25 to the total.
        count = std::max(count, off);
        add(out.unaccounted_total, count - before);
    }
};

}  // namespace

std::uint64_t LedgerHop::unaccounted() const noexcept {
    const std::uint64_t told = util::saturating_add(passed_on, lost);
    // The larger side comes first because the values are unsigned. With 100 offered, 90 passed on
    // and 5 lost the result is 5; with 103 passed on and none lost it is 3.
    return offered > told ? offered - told : told - offered;
}

StemLedger StemLedger::walk(const LedgerHops& hops, bool check) {
    Walk w{.check = check, .out = {}};
    StemLedger& out = w.out;
    for (const LedgerCapture& c : hops.captures) {
        // Creates the stem's entry even when nothing was lost. The reference stays valid while
        // other stems are inserted, as map nodes do not move.
        LedgerMisses& stem = out.by_stem[c.stem_id];
        // Counted in buffers, not frames, so it is kept apart from the frame totals;
        // `as_the_ending_began` uses it to tell whether a capture lost another buffer.
        add(out.capture_buffers_lost[c.stem_id], c.device.lost);
        const LedgerCause off{Kind::Unaccounted, 0, c.stem_id};
        w.lose(stem, {Kind::CaptureDevice, 0, c.stem_id}, c.frames_lost_in_buffers);
        w.lose(stem, {Kind::CaptureRing, 0, c.stem_id}, util::saturating_add(c.reader.lost, c.ring.lost));
        w.lose(stem, {Kind::IntoPlan, 0, c.stem_id}, c.into_plan.lost);
        // All four hops share the cause `off`, so the stem is charged with the worst imbalance
        // among them, not their sum.
        for (const LedgerHop* hop : {&c.device, &c.reader, &c.ring, &c.into_plan}) w.unaccounted(stem, off, *hop);
    }
    // What the runner ran from each stem's ring, for the plan edges it feeds.
    std::map<std::uint64_t, std::uint64_t> ran;
    for (const LedgerRing& ring : hops.rings) {
        LedgerMisses& stem = out.by_stem[ring.stem_id];
        w.lose(stem, {Kind::IntoPlan, 0, ring.stem_id}, ring.hop.lost);
        w.unaccounted(stem, {Kind::Unaccounted, 0, ring.stem_id}, ring.hop);
        ran[ring.stem_id] = ring.hop.passed_on;
    }
    for (const LedgerBridge& b : hops.bridges) {
        // Recorded for every bridge before any operator is walked, since an operator's input stem
        // may be fed by another operator's bridge.
        if (b.ring) ran[b.stem_id] = b.ring->hop.passed_on;
    }
    // What every stem an operator feeds misses upstream of its bridges.
    std::map<graph::OperatorInstanceId, LedgerMisses> by_operator;
    // Charges a bridge's stem with what was missed upstream, then with the bridge's own losses.
    // Those share one cause: 6 lost in the hop, 4 abandoned and 2 lost in the ring make 12.
    // `abandoned` counts as a loss but takes no part in the hop's balance.
    const auto bridge = [&](const LedgerBridge& b, const LedgerMisses& upstream) {
        LedgerMisses& stem = out.by_stem[b.stem_id];
        merge(stem, upstream);
        const LedgerCause into{Kind::IntoPlan, 0, b.stem_id};
        const LedgerCause off{Kind::Unaccounted, 0, b.stem_id};
        w.lose(stem, into, util::saturating_add(b.hop.lost, b.abandoned));
        w.unaccounted(stem, off, b.hop);
        if (b.ring) {
            w.lose(stem, into, b.ring->hop.lost);
            w.unaccounted(stem, off, b.ring->hop);
        }
    };
    for (const LedgerBridge& b : hops.bridges) {
        // Nothing upstream is merged for these. They go before the operators, which read the
        // finished `by_stem` entries of their input stems.
        if (!b.operator_instance_id) bridge(b, {});
    }
    // Relies on the order of `hops.operators`: a feeding operator not yet walked would not be
    // found in `by_operator`, and its losses would silently be missing downstream.
    for (const LedgerOperator& op : hops.operators) {
        LedgerMisses lost;
        const std::uint64_t id = op.operator_instance_id.value();
        w.lose(lost, {Kind::OperatorRefused, id, 0}, op.refused);
        w.lose(lost, {Kind::OperatorDropped, id, 0}, op.dropped);
        // Balances the inputs as a whole: 100 offered against 80 processed, 15 refused and 5
        // dropped leaves nothing unaccounted for.
        w.unaccounted(lost, {Kind::Unaccounted, id, 0},
                      {.offered = op.offered,
                       .passed_on = op.processed,
                       .lost = util::saturating_add(op.refused, op.dropped)});
        for (std::size_t i = 0; i < op.input_stems.size(); ++i) {
            const std::uint64_t stem_id = op.input_stems[i];
            if (const auto missed = out.by_stem.find(stem_id); missed != out.by_stem.end()) merge(lost, missed->second);
            const auto run = ran.find(stem_id);
            // The check needs both ends: a missing attempts entry or a stem with no known ring
            // skips it. If the runner ran 500 frames and the edge saw 480, 20 are unaccounted for.
            // Two inputs on the same stem share the cause, so the larger gap counts.
            if (i < op.input_stem_attempts.size() && run != ran.end()) {
                w.unaccounted(lost, {Kind::Unaccounted, id, stem_id},
                              {.offered = run->second, .passed_on = op.input_stem_attempts[i], .lost = 0});
            }
        }
        for (const graph::OperatorInstanceId from : op.input_operators) {
            if (const auto missed = by_operator.find(from); missed != by_operator.end()) merge(lost, missed->second);
        }
        for (const LedgerBridge& b : hops.bridges) {
            // Runs once `lost` holds both the operator's own losses and those of its inputs. A
            // bridge without an operator never compares equal, so it is not charged a second time.
            if (b.operator_instance_id == op.operator_instance_id) bridge(b, lost);
        }
        // Moved only after the bridges have read it; operators later in the order look it up here.
        by_operator[op.operator_instance_id] = std::move(lost);
    }
    // `w.out` is a member of a local, so without the explicit move the return would copy all the
    // maps.
    return std::move(w.out);
}

std::vector<endpoint::EndpointSourceLoss> StemLedger::misses(const StemLedger& before, bool by_cancel) const {
    std::vector<endpoint::EndpointSourceLoss> out;
    // Gives `then` something to refer to for a stem the earlier account lacks, without copying a
    // map.
    static const LedgerMisses none;
    for (const auto& [stem_id, stem_misses] : by_stem) {
        const auto earlier = before.by_stem.find(stem_id);
        const LedgerMisses& then = earlier == before.by_stem.end() ? none : earlier->second;
        // Told by where they were lost: the hops of one kind (one operator's, or the plan's
        // rings and bridges on the way) together.
        std::map<std::pair<Kind, std::uint64_t>, std::uint64_t> told;
        for (const auto& [cause, frames] : then) {
            // Drops `at` from the key: 30 frames lost on the way into one stem and 20 into
            // another, both upstream of this one, become a single entry of 50.
            if (cause.kind != Kind::Unaccounted && frames > 0) add(told[{cause.kind, cause.operator_instance_id}], frames);
        }
        for (const auto& [where, frames] : told) {
            out.push_back({.stem_id = stem_id,
                           .reason = {},
                           .frames_missed = frames,
                           .by_cancel = false,
                           .missed_text = missed_words(where.first, where.second, frames)});
        }
        const std::uint64_t now = counted(stem_misses);
        // Clamped so the unsigned subtraction cannot wrap. With 50 counted then and 80 now, the
        // ending is charged with 30.
        const std::uint64_t since = now - std::min(now, counted(then));
        if (since > 0) {
            out.push_back({.stem_id = stem_id, .reason = {}, .frames_missed = since, .by_cancel = by_cancel});
        }
        std::uint64_t unaccounted = 0;
        for (const auto& [cause, frames] : stem_misses) {
            // Taken whole from the final account, with nothing subtracted for the earlier one.
            if (cause.kind == Kind::Unaccounted) add(unaccounted, frames);
        }
        if (unaccounted > 0) {
            out.push_back({.stem_id = stem_id,
                           .reason = {},
                           .frames_missed = unaccounted,
                           .by_cancel = false,
                           .missed_text = missed_words(Kind::Unaccounted, 0, unaccounted)});
        }
    }
    return out;
}

std::uint64_t StemLedger::discarded_since(const StemLedger& before) const noexcept {
    // With 120 lost in all, 100 of them before, and 5 unaccounted for, the result is 25.
    return util::saturating_add(lost_total - std::min(lost_total, before.lost_total), unaccounted_total);
}

StemLedger StemLedger::as_the_ending_began(const StemLedger& before) const {
    StemLedger then = before;
    for (const auto& [stem_id, buffers] : capture_buffers_lost) {
        const auto was = before.capture_buffers_lost.find(stem_id);
        // A capture absent earlier counts as having lost 0 buffers. If it stood at 2 and still
        // does, 960 frames counted since belong to those 2 and move to the earlier account; if it
        // now stands at 3, its count is left alone.
        if ((was == before.capture_buffers_lost.end() ? 0 : was->second) != buffers) continue;
        const LedgerCause cause{Kind::CaptureDevice, 0, stem_id};
        const auto now = lost.find(cause);
        if (now == lost.end()) continue;
        std::uint64_t& frames = then.lost[cause];
        // Only ever raises the earlier count, and raises the total by the same amount so that it
        // still matches the causes.
        if (frames < now->second) {
            add(then.lost_total, now->second - frames);
            frames = now->second;
        }
        // The same frames may have reached stems behind operators too. Each of them needs the
        // correction, or `misses` would blame the ending for them there.
        for (const auto& [stem, misses] : by_stem) {
            const auto reached = misses.find(cause);
            if (reached == misses.end()) continue;
            std::uint64_t& count = then.by_stem[stem][cause];
            count = std::max(count, reached->second);
        }
    }
    return then;
}

LedgerVerdict StemLedger::verdict(const StemLedger& began, LedgerEnding ending) const {
    const StemLedger before = as_the_ending_began(began);
    const bool cancel = ending == LedgerEnding::Cancel;
    // Both results use the adjusted account, so the discarded total and the stems' entries agree
    // on what came before the ending.
    LedgerVerdict out{
        .frames_discarded = discarded_since(before), .misses = misses(before, cancel), .drain = {}, .paths = {}};
    if (!cancel) {
        std::uint64_t since = 0;
        std::vector<std::string> where;
        for (const auto& [cause, frames] : lost) {
            const auto then = before.lost.find(cause);
            // Compared cause by cause, so the text can name where the new losses happened; a cause
            // absent earlier counts from 0.
            const std::uint64_t more = frames - std::min(frames, then == before.lost.end() ? 0 : then->second);
            if (more == 0) continue;
            add(since, more);
            where.push_back(lost_words(cause, more));
        }
        constexpr std::string_view kGaveUp =
            "stop drain deadline passed before everything queued was delivered ({} frames discarded)";
        constexpr std::string_view kLost = "the stop lost {} frames though its drain deadline never passed ({})";
        if (since > 0) {
            // Only the text for a stop that gave up on nothing lists the places; the other gives
            // the number alone.
            out.drain = LedgerFailure{since, ending == LedgerEnding::StopGivenUp
                                                 ? fmt::format(kGaveUp, since)
                                                 : fmt::format(kLost, since, fmt::join(where, "; "))};
        }
    }
    // Lost before the ending, as read when it began, and unaccounted for once everything ended.
    const std::uint64_t paths_lost =
        util::saturating_add(reached_once(before.by_stem, false), reached_once(by_stem, true));
    // Set for a cancel as well. Unaccounted frames appear both here and in `frames_discarded`: 40
    // lost earlier and 5 unaccounted for give 45 here, and the 5 are in the discarded total too.
    if (paths_lost > 0) {
        out.paths = LedgerFailure{paths_lost, fmt::format("{} frames were lost on the way to the session's stems{}",
                                                          paths_lost,
                                                          cancel ? " besides what the cancel discarded" : "")};
    }
    return out;
}

}  // namespace tindervox::session::lifecycle::running
