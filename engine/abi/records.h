// The C records the polling functions write, built from the engine's own values: each whole, in a
// zeroed record with its header set, so padding and reserved fields read 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/abi/status.h"
#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/running/session_metrics.h"
#include "engine/session_engine/session_engine_host.h"
#include "include/tindervox/session.h"

namespace tindervox::abi {

template <class Record>
[[nodiscard]] Record record_with_header(std::uint16_t minor) {
    Record record{};
    record.header = TdvAbiVersion{sizeof(Record), 1, minor};
    return record;
}

// A list length as a u32 count; INVALID_ARGUMENT beyond it.
[[nodiscard]] AbiResult<std::uint32_t> count_of(std::size_t length);

// {64, 1, 1}: kind is the event's position, state the session-state code it means.
[[nodiscard]] TdvSessionEvent event_record(const session::lifecycle::events::SessionEvent& event);
// {160, 1, 1}
[[nodiscard]] TdvSessionMetrics session_metrics_record(const session::lifecycle::SessionMetricsSnapshot& snapshot);
// {232, 1, 2}: saturating sums; INVALID_ARGUMENT when a list outgrows a u32 count.
[[nodiscard]] AbiResult<TdvExtensionMetrics> extension_metrics_record(
    const session::lifecycle::SessionMetricsSnapshot& snapshot);
// {352, 1, 1}
[[nodiscard]] TdvRouteMetrics route_metrics_record(const session::lifecycle::running::SessionRouteMetrics& route);
// {176, 1, 1}
[[nodiscard]] TdvSourceMetrics source_metrics_record(const session::lifecycle::running::SessionSourceMetrics& source);
// {56, 1, 1}: the stem of source i with activity observation i.
[[nodiscard]] TdvSourceActivity source_activity_record(
    const session::lifecycle::running::SessionSourceMetrics& source,
    const session::lifecycle::running::SessionSourceActivityObservation& activity);
// {144, 1, 1}: points into the leased frame; INVALID_ARGUMENT when its samples outgrow a u32 count.
[[nodiscard]] AbiResult<TdvAudioFrame> audio_frame_record(const endpoint::polled_audio::PolledAudioFrame& frame);

}  // namespace tindervox::abi
