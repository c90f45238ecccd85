// Per-route settings: the media a route carries and how it copies, queues, loses, clocks, orders and
// observes what travels on it. The rules that judge a route by these settings live with the graph
// passes and the operator contract.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/media.h"

namespace tindervox::graph {

// Every enumerator here needs a matching row in `clock_domain_names`. The table is a plain array,
// so the compiler does not notice when a row is left out; the same holds for the five enums that
// follow.
enum class ClockDomain : std::uint8_t { Capture, Playback, Network, Inherited, Wallclock };
enum class CopyPolicy : std::uint8_t { MoveExclusive, ShareReadOnly, CopyToBranchPool };
enum class BackpressurePolicy : std::uint8_t { DropNewest, DropOldest, BoundedQueue, BlockForbidden };
enum class LossPolicy : std::uint8_t { ConcealForAudio, MustDeliverOrFail, DropAllowed };
enum class DeliveryGuarantee : std::uint8_t { BestEffortRealtime, Ordered, ExactlyOnceNotRealtime };
enum class ObservabilityLevel : std::uint8_t { Off, Counters, Full };

// Each row pairs an enumerator with two spellings: the lower-case hyphenated one for text and the
// C++ one that debug forms show. `CopyPolicy::ShareReadOnly`, for instance, is "share-read-only"
// in the first and "ShareReadOnly" in the second.
inline constexpr EnumName<ClockDomain> clock_domain_names[] = {
    {ClockDomain::Capture, "capture", "Capture"},
    {ClockDomain::Playback, "playback", "Playback"},
    {ClockDomain::Network, "network", "Network"},
    {ClockDomain::Inherited, "inherited", "Inherited"},
    {ClockDomain::Wallclock, "wallclock", "Wallclock"},
};
inline constexpr EnumName<CopyPolicy> copy_policy_names[] = {
    {CopyPolicy::MoveExclusive, "move-exclusive", "MoveExclusive"},
    {CopyPolicy::ShareReadOnly, "share-read-only", "ShareReadOnly"},
    {CopyPolicy::CopyToBranchPool, "copy-to-branch-pool", "CopyToBranchPool"},
};
inline constexpr EnumName<BackpressurePolicy> backpressure_policy_names[] = {
    {BackpressurePolicy::DropNewest, "drop-newest", "DropNewest"},
    {BackpressurePolicy::DropOldest, "drop-oldest", "DropOldest"},
    {BackpressurePolicy::BoundedQueue, "bounded-queue", "BoundedQueue"},
    {BackpressurePolicy::BlockForbidden, "block-forbidden", "BlockForbidden"},
};
inline constexpr EnumName<LossPolicy> loss_policy_names[] = {
    {LossPolicy::ConcealForAudio, "conceal-for-audio", "ConcealForAudio"},
    {LossPolicy::MustDeliverOrFail, "must-deliver-or-fail", "MustDeliverOrFail"},
    {LossPolicy::DropAllowed, "drop-allowed", "DropAllowed"},
};
inline constexpr EnumName<DeliveryGuarantee> delivery_guarantee_names[] = {
    {DeliveryGuarantee::BestEffortRealtime, "best-effort-realtime", "BestEffortRealtime"},
    {DeliveryGuarantee::Ordered, "ordered", "Ordered"},
    {DeliveryGuarantee::ExactlyOnceNotRealtime, "exactly-once-not-realtime", "ExactlyOnceNotRealtime"},
};
inline constexpr EnumName<ObservabilityLevel> observability_level_names[] = {
    {ObservabilityLevel::Off, "off", "Off"},
    {ObservabilityLevel::Counters, "counters", "Counters"},
    {ObservabilityLevel::Full, "full", "Full"},
};
// The parameter is unnamed because only its type matters: it picks the overload, and with it the
// table, so generic code can find the names of any enum that has such a function. The value passed
// in is never read. The span views an inline constexpr array, which lives for the whole program.
constexpr std::span<const EnumName<ClockDomain>> enum_names(ClockDomain) noexcept { return clock_domain_names; }
constexpr std::span<const EnumName<CopyPolicy>> enum_names(CopyPolicy) noexcept { return copy_policy_names; }
constexpr std::span<const EnumName<BackpressurePolicy>> enum_names(BackpressurePolicy) noexcept {
    return backpressure_policy_names;
}
constexpr std::span<const EnumName<LossPolicy>> enum_names(LossPolicy) noexcept { return loss_policy_names; }
constexpr std::span<const EnumName<DeliveryGuarantee>> enum_names(DeliveryGuarantee) noexcept {
    return delivery_guarantee_names;
}
constexpr std::span<const EnumName<ObservabilityLevel>> enum_names(ObservabilityLevel) noexcept {
    return observability_level_names;
}

// The settings of one route or graph edge. Default-constructed every field takes its first value
// and the media is `Any`; callers normally start from a preset.
struct RouteSettings {
    // An unrestricted media set by default, so a route that should carry only certain media has to
    // say so. `PortPrepareContext::create` compares this member with the media of the port.
    MediaCaps media = MediaCaps::any();
    // This default and the ones below name their enumerators outright, so reordering an enum
    // leaves them as they are.
    CopyPolicy copy_policy = CopyPolicy::MoveExclusive;
    BackpressurePolicy backpressure = BackpressurePolicy::DropNewest;
    LossPolicy loss = LossPolicy::ConcealForAudio;
    ClockDomain clock = ClockDomain::Capture;
    DeliveryGuarantee delivery = DeliveryGuarantee::BestEffortRealtime;
    ObservabilityLevel observability = ObservabilityLevel::Off;
    // An empty optional means that no figure was given, which is different from zero: settings
    // with no latency budget do not equal settings with a budget of 0 ms. The same goes for the
    // jitter budget and the payload limit.
    std::optional<std::uint32_t> latency_budget_ms = std::nullopt;
    std::optional<std::uint32_t> jitter_budget_ms = std::nullopt;
    std::optional<std::uint64_t> max_payload_bytes = std::nullopt;

    // Compares every member, observability and budgets included, so two routes that treat their
    // signals alike but count them differently are unequal.
    friend bool operator==(const RouteSettings&, const RouteSettings&) noexcept = default;
};

// `RouteSettings { media: Any, copy_policy: MoveExclusive, ... }` with every field in order.
[[nodiscard]] std::string debug_form(const RouteSettings& settings);

}  // namespace tindervox::graph
