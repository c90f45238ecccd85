// The route settings an edge gets when its lowering declared none: one preset for audio between
// realtime nodes, one for everything else. Later layers start their own settings from these too.
#pragma once

#include <cstdint>

#include "engine/model/graph/media.h"
#include "engine/model/graph/route.h"

namespace tindervox::graph::compile {

// Drops instead of waiting and conceals what it drops, so the audio thread never stalls.
[[nodiscard]] constexpr RouteSettings realtime_audio_route_preset() noexcept {
    return RouteSettings{
        .media = MediaCaps::audio(AudioCaps{.channel_layout = ChannelLayout::Any}),
        .copy_policy = CopyPolicy::ShareReadOnly,
        .backpressure = BackpressurePolicy::DropNewest,
        .loss = LossPolicy::ConcealForAudio,
        .clock = ClockDomain::Capture,
        .delivery = DeliveryGuarantee::Ordered,
        .observability = ObservabilityLevel::Counters,
    };
}

// Largest payload the bounded-async preset admits.
inline constexpr std::uint64_t bounded_async_max_payload_bytes = 1048576;

// A bounded queue that must deliver, for typed signals off the realtime path.
[[nodiscard]] constexpr RouteSettings bounded_async_route_preset() noexcept {
    return RouteSettings{
        .media = MediaCaps::any(),
        .copy_policy = CopyPolicy::ShareReadOnly,
        .backpressure = BackpressurePolicy::BoundedQueue,
        .loss = LossPolicy::MustDeliverOrFail,
        .clock = ClockDomain::Inherited,
        .delivery = DeliveryGuarantee::Ordered,
        .observability = ObservabilityLevel::Counters,
        .max_payload_bytes = bounded_async_max_payload_bytes,
    };
}

}  // namespace tindervox::graph::compile
