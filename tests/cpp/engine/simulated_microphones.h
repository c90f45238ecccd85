// A simulated host with two mono 48 kHz microphones, "mic-a" (the default) and "mic-b", for tests
// that switch a running session from one to the other.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "capture/backend_test_support.h"

namespace tindervox::session::lifecycle::running::testing {

class TwoSimulatedMicrophonesTest : public capture::test::SimulatedHostTest {
protected:
    void SetUp() override {
        SimulatedHostTest::SetUp();
        host().set_os_version({14, 4, 0});
        for (const char* uid : {"mic-a", "mic-b"}) {
            platform::vhost::MicrophoneConfig mic;
            mic.uid = uid;
            mic.name = uid;
            mic.formats = {{48000, 1, platform::SampleFormat::f32}};
            mic.signal = platform::vhost::SineSignal{};
            ASSERT_TRUE(host().add_microphone(std::move(mic)));
        }
    }
};

}  // namespace tindervox::session::lifecycle::running::testing
