#include "engine/session_engine/running/stem_ledger.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {

namespace {

using Kind = LedgerCause::Kind;

void add(std::uint64_t& to, std::uint64_t value) noexcept { to = util::saturating_add(to, value); }

void add(LedgerMisses& to, const LedgerMisses& from) {
    for (const auto& [cause, frames] : from) add(to[cause], frames);
}

void add(LedgerMisses& to, LedgerCause cause, std::uint64_t frames) {
    if (frames > 0) add(to[cause], frames);
}

std::uint64_t counted(const LedgerMisses& misses) noexcept {
    std::uint64_t total = 0;
    for (const auto& [cause, frames] : misses) {
        if (cause.kind != Kind::Unaccounted) add(total, frames);
    }
    return total;
}

std::string missed_words(const LedgerCause& cause, std::uint64_t frames) {
    const std::string op = graph::debug_form(graph::OperatorInstanceId{cause.operator_instance_id});
    switch (cause.kind) {
    case Kind::OperatorRefused:
        return fmt::format("missed {} frames that operator {} refused: its input was full", frames, op);
    case Kind::OperatorDropped:
        return fmt::format("missed {} frames that operator {} dropped from its input", frames, op);
    case Kind::IntoPlan:
        return fmt::format("missed {} frames that were dropped on their way into the plan", frames);
    case Kind::Unaccounted:
        break;
    }
    return fmt::format("has {} frames unaccounted for on the way to it", frames);
}

}  // namespace

std::uint64_t LedgerHop::unaccounted() const noexcept {
    const std::uint64_t told = util::saturating_add(passed_on, lost);
    return offered > told ? offered - told : told - offered;
}

StemLedger StemLedger::walk(const LedgerHops& hops, bool check) {
    StemLedger out;
    const auto unaccounted = [&](const LedgerHop& hop) { return check ? hop.unaccounted() : 0; };
    // What the runner ran from each stem's ring, for the plan edges it feeds.
    std::map<std::uint64_t, std::uint64_t> ran;
    for (const LedgerRing& ring : hops.rings) {
        LedgerMisses& stem = out.by_stem[ring.stem_id];
        add(stem, {Kind::IntoPlan, 0}, ring.hop.lost);
        add(stem, {Kind::Unaccounted, 0}, unaccounted(ring.hop));
        ran[ring.stem_id] = ring.hop.passed_on;
    }
    for (const LedgerBridge& b : hops.bridges) {
        if (b.ring) ran[b.stem_id] = b.ring->hop.passed_on;
    }
    // What every stem an operator feeds misses upstream of its bridges.
    std::map<graph::OperatorInstanceId, LedgerMisses> by_operator;
    const auto bridge = [&](const LedgerBridge& b, const LedgerMisses& upstream) {
        add(out.lost_total, b.hop.lost);
        LedgerMisses& stem = out.by_stem[b.stem_id];
        add(stem, upstream);
        add(stem, {Kind::IntoPlan, 0}, util::saturating_add(b.hop.lost, b.abandoned));
        add(stem, {Kind::Unaccounted, 0}, unaccounted(b.hop));
        if (b.ring) {
            add(stem, {Kind::IntoPlan, 0}, b.ring->hop.lost);
            add(stem, {Kind::Unaccounted, 0}, unaccounted(b.ring->hop));
        }
    };
    for (const LedgerBridge& b : hops.bridges) {
        if (!b.operator_instance_id) bridge(b, {});
    }
    for (const LedgerOperator& op : hops.operators) {
        LedgerMisses lost;
        const std::uint64_t id = op.operator_instance_id.value();
        add(lost, {Kind::OperatorRefused, id}, op.refused);
        add(lost, {Kind::OperatorDropped, id}, op.dropped);
        add(lost, {Kind::Unaccounted, 0},
            unaccounted({.offered = op.offered,
                         .passed_on = op.processed,
                         .lost = util::saturating_add(op.refused, op.dropped)}));
        add(out.lost_total, util::saturating_add(op.refused, op.dropped));
        for (std::size_t i = 0; i < op.input_stems.size(); ++i) {
            const std::uint64_t stem_id = op.input_stems[i];
            if (const auto missed = out.by_stem.find(stem_id); missed != out.by_stem.end()) add(lost, missed->second);
            const auto run = ran.find(stem_id);
            if (i < op.input_stem_attempts.size() && run != ran.end()) {
                add(lost, {Kind::Unaccounted, 0},
                    unaccounted({.offered = run->second, .passed_on = op.input_stem_attempts[i], .lost = 0}));
            }
        }
        for (const graph::OperatorInstanceId from : op.input_operators) {
            if (const auto missed = by_operator.find(from); missed != by_operator.end()) add(lost, missed->second);
        }
        for (const LedgerBridge& b : hops.bridges) {
            if (b.operator_instance_id == op.operator_instance_id) bridge(b, lost);
        }
        by_operator[op.operator_instance_id] = std::move(lost);
    }
    return out;
}

std::vector<endpoint::EndpointSourceLoss> StemLedger::misses(const StemLedger& before, bool by_cancel) const {
    std::vector<endpoint::EndpointSourceLoss> out;
    static const LedgerMisses none;
    for (const auto& [stem_id, stem_misses] : by_stem) {
        const auto earlier = before.by_stem.find(stem_id);
        const LedgerMisses& then = earlier == before.by_stem.end() ? none : earlier->second;
        for (const auto& [cause, frames] : then) {
            if (cause.kind == Kind::Unaccounted || frames == 0) continue;
            out.push_back({.stem_id = stem_id,
                           .reason = {},
                           .frames_missed = frames,
                           .by_cancel = false,
                           .missed_text = missed_words(cause, frames)});
        }
        const std::uint64_t now = counted(stem_misses);
        const std::uint64_t since = now - std::min(now, counted(then));
        if (since > 0) {
            out.push_back({.stem_id = stem_id, .reason = {}, .frames_missed = since, .by_cancel = by_cancel});
        }
        const auto lost = stem_misses.find({Kind::Unaccounted, 0});
        if (lost != stem_misses.end() && lost->second > 0) {
            out.push_back({.stem_id = stem_id,
                           .reason = {},
                           .frames_missed = lost->second,
                           .by_cancel = false,
                           .missed_text = missed_words(lost->first, lost->second)});
        }
    }
    return out;
}

}  // namespace tindervox::session::lifecycle::running
