// Shared fixture of the simulated-host tests: a host emptied before and after every test, its JSON
// control, and the expected values of the test signals computed independently of the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/virtual/virtual_host.h"

namespace tindervox::platform::vhost::test {

class VirtualHostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host().reset()); }
    void TearDown() override { EXPECT_TRUE(host().reset()); }

    static VirtualHost& host() { return virtual_host(); }
    static Platform& platform() { return virtual_host().platform(); }
};

// Runs one JSON command through the exported control function and parses its reply.
inline nlohmann::json command(const nlohmann::json& request) {
    std::string reply(64 * 1024, '\0');
    const std::string text = request.dump();
    const std::size_t length = tdvtest_command(text.c_str(), reply.data(), reply.size());
    reply.resize(length);
    return nlohmann::json::parse(reply);
}

// The time of `frames` sample frames at `rate`, to the nearest nanosecond, as the host reckons it.
inline constexpr std::uint64_t ns_of_frames(std::uint64_t frames, std::uint64_t rate) {
    return (frames * 1'000'000'000 + rate / 2) / rate;
}

// Sample s of a ramp: ((s mod 65536) − 32768) ÷ 32768.
inline float expected_ramp(std::uint64_t sample_index) {
    return (static_cast<float>(sample_index % 65536) - 32768.0f) / 32768.0f;
}

// The ramp as a 16-bit device delivers it.
inline std::int16_t expected_ramp_i16(std::uint64_t sample_index) {
    return static_cast<std::int16_t>(static_cast<std::int32_t>(sample_index % 65536) - 32768);
}

// Polls until `done` holds or `timeout` passes; returns whether it holds.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline float expected_sine(double frequency_hz, float amplitude, std::uint64_t frame, std::uint32_t rate) {
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz *
                                                   static_cast<double>(frame) / rate));
}

}  // namespace tindervox::platform::vhost::test
