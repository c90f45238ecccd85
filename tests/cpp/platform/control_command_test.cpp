// The JSON control function drives the same host instance the C++ interfaces show: configuration
// made through commands is seen through the platform, and errors come back as replies.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using nlohmann::json;

json command(const json& request) {
    std::string reply(64 * 1024, '\0');
    const std::string text = request.dump();
    const std::size_t length = tdvtest_command(text.c_str(), reply.data(), reply.size());
    reply.resize(length);
    return json::parse(reply);
}

using ControlCommandTest = VirtualHostTest;

TEST_F(ControlCommandTest, CommandsConfigureTheHostThePlatformShows) {
    const json added = command({{"cmd", "add_microphone"},
                                {"uid", "vmic-json"},
                                {"name", "JSON Microphone"},
                                {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "f32"}}}},
                                {"buffer_frames", 480},
                                {"signal", {{"kind", "ramp"}}}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    const auto microphones = platform().capture_devices.microphones();
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_EQ(microphones[0].unique_id, "vmic-json");

    const json process = command({{"cmd", "add_process"},
                                  {"bundle_id", "com.example.json"},
                                  {"application", {{"localized_name", "JSON App"}}},
                                  {"signal", {{"kind", "sine"}, {"frequency_hz", 220.0}}}});
    ASSERT_EQ(process["ok"], true) << process.dump();
    const auto pid = process["pid"].get<std::int32_t>();
    const auto app = platform().applications.application_with_pid(pid);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->localized_name, "JSON App");

    ASSERT_EQ(command({{"cmd", "set_microphone_authorization"}, {"status", 2}})["ok"], true);
    EXPECT_EQ(platform().capture_devices.microphone_authorization(), MicrophoneAuthorization::denied);
    ASSERT_EQ(command({{"cmd", "set_os_version"}, {"major", 14}, {"minor", 1}})["ok"], true);
    EXPECT_EQ(platform().os.os_version(), (OsVersion{14, 1, 0}));
    ASSERT_EQ(command({{"cmd", "fail_operation"}, {"operation", "create_process_tap"}, {"status", "!hog"}})["ok"], true);
    EXPECT_EQ(platform().audio_hardware.create_process_tap({}).error(), audio_status::permissions);
    ASSERT_EQ(command({{"cmd", "exit_process"}, {"pid", pid}})["ok"], true);
    EXPECT_FALSE(platform().applications.application_with_pid(pid));
}

TEST_F(ControlCommandTest, TheManualClockAdvancesStreamsBuiltInCpp) {
    ASSERT_EQ(command({{"cmd", "add_microphone"},
                       {"uid", "vmic-json"},
                       {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "i16"}}}},
                       {"buffer_frames", 480}})["ok"],
              true);
    ASSERT_EQ(command({{"cmd", "use_manual_clock"}, {"start_ns", 5'000'000'000}})["ok"], true);
    int callbacks = 0;
    auto stream = platform().audio_input.build_input_stream(
        *platform().audio_input.default_input_device(), {48000, 1, std::nullopt}, SampleFormat::i16,
        [&](const InputData&, const InputTimestamps&) { ++callbacks; }, [](InputErrorKind) {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    ASSERT_EQ(command({{"cmd", "advance_clock"}, {"duration_ns", 35'000'000}})["ok"], true);
    EXPECT_EQ(callbacks, 3);
    EXPECT_EQ(command({{"cmd", "host_time"}})["host_time"], 5'035'000'000u);

    const json snapshot = command({{"cmd", "snapshot"}});
    ASSERT_EQ(snapshot["input_streams"].size(), 1u);
    EXPECT_EQ(snapshot["input_streams"][0]["device_uid"], "vmic-json");
    EXPECT_EQ(snapshot["input_streams"][0]["sample_format"], "i16");
    EXPECT_EQ(snapshot["input_streams"][0]["callbacks_total"], 3);
    EXPECT_EQ(snapshot["empty"], false);
    const json busy = command({{"cmd", "use_real_clock"}});
    EXPECT_EQ(busy["ok"], false);
    EXPECT_EQ(busy["kind"], "clock_busy");
}

TEST_F(ControlCommandTest, BadCommandsGetErrorReplies) {
    struct Case {
        const char* what;
        std::string text;
        const char* kind;
    };
    const Case cases[] = {
        {"not JSON", "{", "invalid_command"},
        {"no cmd", "{}", "invalid_command"},
        {"unknown cmd", R"({"cmd":"explode"})", "invalid_command"},
        {"missing field", R"({"cmd":"exit_process"})", "invalid_command"},
        {"unknown sample format",
         R"({"cmd":"add_microphone","uid":"m","formats":[{"sample_rate_hz":1,"channels":1,"sample_format":"i12"}]})",
         "invalid_command"},
        {"unknown signal", R"({"cmd":"set_microphone_signal","uid":"m","signal":{"kind":"chirp"}})", "invalid_command"},
        {"control error", R"({"cmd":"exit_process","pid":5})", "unknown_process"},
        {"no writer", R"({"cmd":"loopback_writer","action":"status"})", "invalid_command"},
    };
    for (const auto& c : cases) {
        std::string reply(4096, '\0');
        reply.resize(tdvtest_command(c.text.c_str(), reply.data(), reply.size()));
        const json parsed = json::parse(reply);
        EXPECT_EQ(parsed["ok"], false) << c.what;
        EXPECT_EQ(parsed["kind"], c.kind) << c.what;
        EXPECT_FALSE(parsed["error"].get<std::string>().empty()) << c.what;
    }
    std::string reply(16, '\0');
    EXPECT_GT(tdvtest_command(nullptr, reply.data(), reply.size()), 0u);
}

TEST_F(ControlCommandTest, ATruncatedReplyCanBeFetchedAgainWithoutRunningTheCommand) {
    ASSERT_EQ(command({{"cmd", "add_process"}})["ok"], true);
    char small[8];
    const std::string snapshot_text = R"({"cmd":"snapshot"})";
    const std::size_t length = tdvtest_command(snapshot_text.c_str(), small, sizeof small);
    EXPECT_GT(length, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    const json again = command({{"cmd", "last_reply"}});
    EXPECT_EQ(again.dump().size(), length);
    EXPECT_EQ(again["processes"], 1);
    EXPECT_EQ(host().snapshot().processes, 1u) << "fetching the reply ran nothing";
}

TEST_F(ControlCommandTest, TheLoopbackWriterRunsUnderTheHost) {
    const std::string name = fmt::format("/tdv-test-loopback-cmd-{}", getpid());
    const json started = command({{"cmd", "start_loopback_writer"}, {"object_name", name}, {"chunk_frames", 240}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(command({{"cmd", "start_loopback_writer"}, {"object_name", name}})["kind"], "loopback_writer_running");
    EXPECT_EQ(command({{"cmd", "snapshot"}})["loopback_writer"], true);
    const json faulted = command({{"cmd", "loopback_writer"}, {"action", "reject_timeline"}});
    EXPECT_EQ(faulted["ok"], true);
    EXPECT_EQ(faulted["reader_claim"], 0);
    ASSERT_EQ(command({{"cmd", "reset"}})["ok"], true);
    EXPECT_EQ(command({{"cmd", "snapshot"}})["empty"], true);
    EXPECT_EQ(command({{"cmd", "stop_loopback_writer"}})["kind"], "loopback_writer_not_running");
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
