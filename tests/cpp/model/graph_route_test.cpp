// Route settings: value equality over every field and the debug form.
#include "engine/model/graph/route.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tindervox::graph {
namespace {

// Changes one field of a default RouteSettings at a time and expects inequality with the default,
// then equality with a copy of the changed value. The debug form is pinned twice, for the defaults
// and for a value with no field left at its default.
TEST(GraphRouteSettings, EveryFieldTakesPartInEquality) {
    // Every assigned value has to differ from the field's default, or the inequality check fails;
    // the defaults can be read from the debug test below. A new field needs an entry of its own
    // here, since a field that equality ignores would otherwise go unnoticed.
    const std::vector<std::function<void(RouteSettings&)>> changes = {
        [](RouteSettings& r) { r.media = MediaCaps::text(); },
        [](RouteSettings& r) { r.copy_policy = CopyPolicy::CopyToBranchPool; },
        [](RouteSettings& r) { r.backpressure = BackpressurePolicy::BoundedQueue; },
        [](RouteSettings& r) { r.loss = LossPolicy::MustDeliverOrFail; },
        [](RouteSettings& r) { r.clock = ClockDomain::Wallclock; },
        [](RouteSettings& r) { r.delivery = DeliveryGuarantee::Ordered; },
        [](RouteSettings& r) { r.observability = ObservabilityLevel::Full; },
        [](RouteSettings& r) { r.latency_budget_ms = 20; },
        [](RouteSettings& r) { r.jitter_budget_ms = 0; },
        [](RouteSettings& r) { r.max_payload_bytes = 4096; },
    };
    const RouteSettings base;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starting again from base keeps each change alone, so no earlier difference can hide an
        // ignored field. The jitter entry sets 0, which must still differ from an unset budget.
        RouteSettings changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
        const RouteSettings copy = changed;
        EXPECT_EQ(copy, changed) << "change " << i;
    }
}

TEST(GraphRouteSettings, DebugForm) {
    EXPECT_EQ(debug_form(RouteSettings{}),
              "RouteSettings { media: Any, copy_policy: MoveExclusive, backpressure: DropNewest, "
              "loss: ConcealForAudio, clock: Capture, delivery: BestEffortRealtime, observability: Off, "
              "latency_budget_ms: None, jitter_budget_ms: None, max_payload_bytes: None }");
    // Designated initializers have to follow the order in which the fields are declared.
    const RouteSettings bounded{
        .media = MediaCaps::binary(BinaryFormat::Cbor),
        .copy_policy = CopyPolicy::ShareReadOnly,
        .backpressure = BackpressurePolicy::BoundedQueue,
        .loss = LossPolicy::DropAllowed,
        .clock = ClockDomain::Inherited,
        .delivery = DeliveryGuarantee::ExactlyOnceNotRealtime,
        .observability = ObservabilityLevel::Counters,
        .latency_budget_ms = 250,
        .jitter_budget_ms = 5,
        .max_payload_bytes = 1048576,
    };
    EXPECT_EQ(debug_form(bounded),
              "RouteSettings { media: Binary(Cbor), copy_policy: ShareReadOnly, backpressure: BoundedQueue, "
              "loss: DropAllowed, clock: Inherited, delivery: ExactlyOnceNotRealtime, observability: Counters, "
              "latency_budget_ms: Some(250), jitter_budget_ms: Some(5), max_payload_bytes: Some(1048576) }");
}

}  // namespace
}  // namespace tindervox::graph
