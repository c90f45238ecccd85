// Helpers shared by the capture backend tests: a simulated host reset around each test, a frame
// ring with an open gate and an event queue to hand a backend, and waiting for a condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/capture/events/runtime_event_queue.h"
#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/model/source_identity/capture_delivery_start_gate.h"
#include "platform/virtual/virtual_host.h"

namespace tindervox::capture::test {

namespace vhost = ::tindervox::platform::vhost;

class SimulatedHostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host().reset()); }
    void TearDown() override { EXPECT_TRUE(host().reset()); }
    static vhost::VirtualHost& host() { return vhost::virtual_host(); }
};

// Polls `condition` until it holds or a generous timeout passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The two ends a backend is opened with, and the ends the test reads.
struct CaptureEnds {
    frame_stream::CapturedFrameSender frame_sender;
    frame_stream::CapturedFrameStream frames;
    events::SourceRuntimeEventSender event_sender;
    events::SourceRuntimeEventReceiver events;

    static CaptureEnds make(std::uint64_t frame_capacity = 256) {
        auto [frame_sender, frames] =
            frame_stream::make_captured_frame_stream(frame_capacity, frame_stream::CaptureDeliveryStartGate::already_open());
        auto [event_sender, events] = events::make_source_runtime_event_queue(8);
        return CaptureEnds{std::move(frame_sender), std::move(frames), std::move(event_sender), std::move(events)};
    }

    std::vector<events::SourceRuntimeEvent> drain_events() {
        std::vector<events::SourceRuntimeEvent> out;
        while (auto event = events.try_recv()) out.push_back(std::move(*event));
        return out;
    }
};

}  // namespace tindervox::capture::test
