// The JSON control function drives the same host instance the C++ interfaces show: configuration
// made through commands is seen through the platform, and errors come back as replies.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using nlohmann::json;

using ControlCommandTest = VirtualHostTest;

// Every step changes the host with a command and reads the result back through platform(). A
// command that replied ok without doing its work would fail the read that follows it.
TEST_F(ControlCommandTest, CommandsConfigureTheHostThePlatformShows) {
    // The brace depth decides the JSON shape. The extra pair around the format makes "formats" an
    // array holding one object, while the two pairs of "signal" make a plain object with the key
    // "kind".
    const json added = command({{"cmd", "add_microphone"},
                                {"uid", "vmic-json"},
                                {"name", "JSON Microphone"},
                                {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "f32"}}}},
                                {"buffer_frames", 480},
                                {"signal", {{"kind", "ramp"}}}});
    // The dumped reply goes into the failure message, so a refused command shows its own error
    // text.
    ASSERT_EQ(added["ok"], true) << added.dump();
    const auto microphones = platform().capture_devices.microphones();
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_EQ(microphones[0].unique_id, "vmic-json");

    const json process = command({{"cmd", "add_process"},
                                  {"bundle_id", "com.example.json"},
                                  {"application", {{"localized_name", "JSON App"}}},
                                  {"signal", {{"kind", "sine"}, {"frequency_hz", 220.0}}}});
    ASSERT_EQ(process["ok"], true) << process.dump();
    // The request names no pid, so the host picks one and returns it in the reply. The lookups and
    // exit_process below depend on that number.
    const auto pid = process["pid"].get<std::int32_t>();
    const auto app = platform().applications.application_with_pid(pid);
    // This has to stop the test on failure, because the next line dereferences app.
    ASSERT_TRUE(app);
    EXPECT_EQ(app->localized_name, "JSON App");

    // The status travels as a number, and 2 arrives at the platform as denied.
    ASSERT_EQ(command({{"cmd", "set_microphone_authorization"}, {"status", 2}})["ok"], true);
    EXPECT_EQ(platform().capture_devices.microphone_authorization(), MicrophoneAuthorization::denied);
    // The patch number is left out of the command and reads back as 0, which gives 14.1.0.
    ASSERT_EQ(command({{"cmd", "set_os_version"}, {"major", 14}, {"minor", 1}})["ok"], true);
    EXPECT_EQ(platform().os.os_version(), (OsVersion{14, 1, 0}));
    // An audio status can be given as its four-character text: "!hog" comes back from the tap call
    // as audio_status::permissions. The fault must be set before the call it is meant to hit.
    ASSERT_EQ(command({{"cmd", "fail_operation"}, {"operation", "create_process_tap"}, {"status", "!hog"}})["ok"], true);
    EXPECT_EQ(platform().audio_hardware.create_process_tap({}).error(), audio_status::permissions);
    // This comes last because it removes the process that the lookup above needs. The same pid
    // must then find nothing.
    ASSERT_EQ(command({{"cmd", "exit_process"}, {"pid", pid}})["ok"], true);
    EXPECT_FALSE(platform().applications.application_with_pid(pid));
}

TEST_F(ControlCommandTest, TheManualClockAdvancesStreamsBuiltInCpp) {
    // The signal is left out here. The test counts callbacks and does not look at the samples they
    // carry.
    ASSERT_EQ(command({{"cmd", "add_microphone"},
                       {"uid", "vmic-json"},
                       {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "i16"}}}},
                       {"buffer_frames", 480}})["ok"],
              true);
    // The clock is chosen before the stream is built. With a stream in existence a change of clock
    // can be refused, as the end of this test shows for use_real_clock.
    ASSERT_EQ(command({{"cmd", "use_manual_clock"}, {"start_ns", 5'000'000'000}})["ok"], true);
    int callbacks = 0;
    // The default device is dereferenced without a check, so the microphone must have been added
    // first. Rate, channel count and sample format match the one format that microphone offers.
    auto stream = platform().audio_input.build_input_stream(
        *platform().audio_input.default_input_device(), {48000, 1, std::nullopt}, SampleFormat::i16,
        [&](const InputData&, const InputTimestamps&) { ++callbacks; }, [](InputErrorKind) {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    // A buffer of 480 frames at 48000 Hz lasts 10 ms, so callbacks fall due 10, 20 and 30 ms after
    // the start. The remaining 5 ms do not fill a fourth buffer. The count is read as soon as the
    // command replies, so the callbacks must have run by then.
    ASSERT_EQ(command({{"cmd", "advance_clock"}, {"duration_ns", 35'000'000}})["ok"], true);
    EXPECT_EQ(callbacks, 3);
    // The clock moves by the full 35 ms and does not stop at the last callback: 5'000'000'000 +
    // 35'000'000.
    EXPECT_EQ(command({{"cmd", "host_time"}})["host_time"], 5'035'000'000u);

    // The stream is still in scope here, so the snapshot lists it together with the three
    // callbacks counted above.
    const json snapshot = command({{"cmd", "snapshot"}});
    ASSERT_EQ(snapshot["input_streams"].size(), 1u);
    EXPECT_EQ(snapshot["input_streams"][0]["device_uid"], "vmic-json");
    EXPECT_EQ(snapshot["input_streams"][0]["sample_format"], "i16");
    EXPECT_EQ(snapshot["input_streams"][0]["callbacks_total"], 3);
    EXPECT_EQ(snapshot["empty"], false);
    // The stream built in C++ still exists, and that is enough to refuse the command. A test that
    // wants the real clock back must destroy its streams first.
    const json busy = command({{"cmd", "use_real_clock"}});
    EXPECT_EQ(busy["ok"], false);
    EXPECT_EQ(busy["kind"], "clock_busy");
}

TEST_F(ControlCommandTest, BadCommandsGetErrorReplies) {
    // The command is kept as raw text and not as a json value, since some cases are not valid JSON
    // at all. The name in what goes into the failure messages.
    struct Case {
        const char* what;
        std::string text;
        const char* kind;
    };
    // Commands that cannot be understood get invalid_command; well-formed ones the host refuses
    // get the host's own kind. No microphone "m" exists, yet the unknown signal is reported as
    // invalid_command, so the fields are checked before the device is looked up. The format index
    // 300 must be refused and not cut to a byte, where it would turn into 44.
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
        {"no writer", R"({"cmd":"loopback_writer","action":"status"})", "loopback_writer_not_running"},
        {"sample format index beyond a byte",
         R"({"cmd":"add_microphone","uid":"m","formats":[{"sample_rate_hz":1,"channels":1,"sample_format":300}]})",
         "invalid_command"},
        {"two fault targets", R"({"cmd":"fail_property","selector":"ppid","status":"!obj","pid":1,"object":2})",
         "invalid_command"},
        {"unknown stream fault", R"({"cmd":"inject_stream_fault","uid":"m","fault":"hiccup"})", "invalid_command"},
        {"targeted device list fault",
         R"({"cmd":"fail_input_operation","operation":"devices","kind":"other","device_uid":"m"})", "invalid_fault"},
        {"bad loopback object name", R"({"cmd":"set_loopback_object_name","name":"/a/b"})",
         "invalid_loopback_object_name"},
    };
    for (const auto& c : cases) {
        // The call returns the length of the reply without its terminating null, and resize cuts
        // the buffer to that length before parsing. The buffer must be larger than any reply
        // expected here: a longer one would be truncated, while the returned length would still be
        // the full one.
        std::string reply(4096, '\0');
        reply.resize(tdvtest_command(c.text.c_str(), reply.data(), reply.size()));
        const json parsed = json::parse(reply);
        // These are EXPECT checks, so one wrong reply does not hide the cases after it.
        EXPECT_EQ(parsed["ok"], false) << c.what;
        EXPECT_EQ(parsed["kind"], c.kind) << c.what;
        EXPECT_FALSE(parsed["error"].get<std::string>().empty()) << c.what;
    }
    // Even a null command is answered with a reply. Just the returned length is checked, so it
    // does not matter whether the text fits into 16 bytes.
    std::string reply(16, '\0');
    EXPECT_GT(tdvtest_command(nullptr, reply.data(), reply.size()), 0u);
    // Checked once after the whole table, which holds add_microphone commands with one bad field.
    // A command that added the device before it had read all its fields would leave a microphone
    // behind.
    EXPECT_EQ(host().snapshot().microphones, 0u) << "a refused command adds nothing";
}

TEST_F(ControlCommandTest, RefusalsSayWhatWasWrongInTheCommand) {
    // Each pair is the command text and the exact error expected. Once "cmd" has been read, its
    // name is put in front of the message; before that there is no prefix. Wrong numbers are
    // quoted by value and wrong strings by type. Broken JSON is quoted up to 80 characters: of the
    // 100 brackets, 80 come back, followed by "...". A field inside a nested object is named
    // alone, without its path, as "bits" and "step" show.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"(the command is empty: send a JSON object such as {"cmd": "reset"})"},
        {"{", "the command is not valid JSON: {"},
        {std::string(100, '['), "the command is not valid JSON: " + std::string(80, '[') + "..."},
        {R"(["reset"])", R"(a command is a JSON object such as {"cmd": "reset"}, not array)"},
        {"{}", R"(the field "cmd" is missing)"},
        {R"({"cmd":7})", R"(the field "cmd" must be a string, not the number 7)"},
        {R"({"cmd":"exit_process"})", R"(exit_process: the field "pid" is missing)"},
        {R"({"cmd":"exit_process","pid":"5"})", R"(exit_process: the field "pid" must be an integer, not string)"},
        {R"({"cmd":"advance_clock","duration_ns":-1})",
         R"(advance_clock: the field "duration_ns" must be a non-negative integer, not the number -1)"},
        {R"({"cmd":"set_microphone_signal","uid":"m","signal":{"kind":"buffer","channels":1,"samples":["x"]}})",
         R"(set_microphone_signal: the field "samples" must be an array of numbers, not an array holding other values)"},
        {R"({"cmd":"fail_operation","operation":"start_device","status":true})",
         R"(fail_operation: the field "status" must be a string, not boolean)"},
        // A field a command does not know is never taken for its default.
        {R"({"cmd":"add_microphone","uid":"m","formats":[],"clock_offset":5})",
         R"(add_microphone: unknown field "clock_offset")"},
        {R"({"cmd":"add_microphone","uid":"m","formats":[{"sample_rate_hz":1,"channels":1,"sample_format":"f32","bits":8}]})",
         R"(add_microphone: unknown field "bits")"},
        {R"({"cmd":"add_microphone","uid":"m","formats":[],"buffer_size_range":{"min_frames":1,"max_frames":2,"step":1}})",
         R"(add_microphone: unknown field "step")"},
        {R"({"cmd":"set_microphone_signal","uid":"m","signal":{"kind":"ramp","amplitude":0.5}})",
         R"(set_microphone_signal: unknown field "amplitude")"},
        {R"({"cmd":"add_process","application":{"name":"x"}})", R"(add_process: unknown field "name")"},
        {R"({"cmd":"reset","hard":true})", R"(reset: unknown field "hard")"},
        {R"({"cmd":"inject_stream_fault","uid":"m","fault":"lost_cycle","ns":5})",
         R"(inject_stream_fault: unknown field "ns")"},
        {R"({"cmd":"loopback_writer","action":"status","frames":1})", R"(loopback_writer: unknown field "frames")"},
        {R"({"cmd":"add_microphone","uid":"m","formats":[],"clock_offset_ppm":1001})",
         R"(add_microphone: the field "clock_offset_ppm" must lie from -1000 to 1000, not 1001)"},
        {R"({"cmd":"add_microphone","uid":"m","formats":[],"clock_offset_ppm":-1001})",
         R"(add_microphone: the field "clock_offset_ppm" must lie from -1000 to 1000, not -1001)"},
    };
    for (const auto& [text, error] : cases) {
        std::string reply(4096, '\0');
        // The raw function is called here because several of these texts could not be built as
        // json values.
        reply.resize(tdvtest_command(text.c_str(), reply.data(), reply.size()));
        const json parsed = json::parse(reply);
        EXPECT_EQ(parsed["kind"], "invalid_command") << text;
        EXPECT_EQ(parsed["error"], error) << text;
        // nlohmann::json puts "json.exception" into the texts of its exceptions. This check names
        // the leak of such a text directly when the comparison above fails.
        EXPECT_EQ(parsed["error"].get<std::string>().find("json.exception"), std::string::npos) << text;
    }
}

// A microphone whose clock runs off the host's calls back at its own pace on the manual clock, and
// its capture instants say so: 1 000 ppm fast, 480-frame buffers at 48 kHz take 9.99 ms each.
TEST_F(ControlCommandTest, AMicrophonesClockOffsetSetsThePaceOfItsCallbacks) {
    // One rate above the host's, one equal and one below, so that an offset that is ignored or
    // applied with the wrong sign fails in at least one round.
    for (const std::int32_t ppm : {1000, 0, -1000}) {
        SCOPED_TRACE(ppm);
        // The rounds use the same uid, so the microphone of the round before must go first. It
        // also leaves a single device for default_input_device() to pick.
        ASSERT_EQ(command({{"cmd", "reset"}})["ok"], true);
        ASSERT_EQ(command({{"cmd", "add_microphone"},
                           {"uid", "vmic-drift"},
                           {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "f32"}}}},
                           {"buffer_frames", 480},
                           {"clock_offset_ppm", ppm}})["ok"],
                  true);
        ASSERT_EQ(command({{"cmd", "use_manual_clock"}, {"start_ns", 5'000'000'000}})["ok"], true);
        std::vector<std::int64_t> captured;
        auto built = platform().audio_input.build_input_stream(
            *platform().audio_input.default_input_device(), {48000, 1, std::nullopt}, SampleFormat::f32,
            [&](const InputData&, const InputTimestamps& at) { captured.push_back(at.capture_instant_ns); },
            [](InputErrorKind) {});
        ASSERT_TRUE(built);
        // Held in an optional so that the stream can be destroyed in the middle of the loop body,
        // before the clock is changed back.
        std::optional<InputStream> stream(std::move(*built));
        ASSERT_TRUE(stream->play());
        // A thousand cycles of 10 ms on the device's clock: 9.99 s on the host's at +1 000 ppm.
        const std::uint64_t host_ns = static_cast<std::uint64_t>(10'000'000'000.0 / (1.0 + ppm / 1e6));
        // The cast drops the fraction, and the extra nanosecond makes up for it. At +1000 ppm the
        // thousandth cycle ends after 9'990'009'990.01 ns; the truncated 9'990'009'990 would fall
        // just short and give 999 callbacks.
        ASSERT_EQ(command({{"cmd", "advance_clock"}, {"duration_ns", host_ns + 1}})["ok"], true);
        ASSERT_EQ(captured.size(), 1000u);
        // The shortest cycle of the three rounds is about 9.99 ms, so 9 ms more must not complete
        // another one.
        ASSERT_EQ(command({{"cmd", "advance_clock"}, {"duration_ns", 9'000'000}})["ok"], true);
        EXPECT_EQ(captured.size(), 1000u) << "a cycle came before its time";
        // The capture instant marks the start of a cycle and not the callback at its end, so the
        // first one equals the start of the clock.
        EXPECT_EQ(captured.front(), 5'000'000'000);
        // A thousand instants have 999 gaps between them, 9'980'019'980 ns in total at +1000 ppm.
        // The tolerance of 1 ns covers the whole run, so rounding must not add up: cutting each
        // cycle of 9'990'009.99 ns to whole nanoseconds would drift by nearly 1000 ns.
        EXPECT_NEAR(static_cast<double>(captured.back() - captured.front()), 999 * 10'000'000.0 / (1.0 + ppm / 1e6), 1.0);
        // The stream has to go before use_real_clock, which is refused with clock_busy while a
        // stream exists.
        stream.reset();
        ASSERT_EQ(command({{"cmd", "use_real_clock"}})["ok"], true);
    }
}

TEST_F(ControlCommandTest, ATruncatedReplyCanBeFetchedAgainWithoutRunningTheCommand) {
    // Gives the snapshot a process to report, so the fetched reply can be recognised by its
    // content below.
    ASSERT_EQ(command({{"cmd", "add_process"}})["ok"], true);
    char small[8];
    const std::string snapshot_text = R"({"cmd":"snapshot"})";
    // The return value is the length of the full reply, however little of it fits. The buffer gets
    // 7 characters and a terminating null, and a caller sees the truncation by comparing the
    // length with its buffer size.
    const std::size_t length = tdvtest_command(snapshot_text.c_str(), small, sizeof small);
    EXPECT_GT(length, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    // The reply of the snapshot is kept by the library until it is asked for here. Parsing and
    // dumping it again must give the same length as the truncated call reported.
    const json again = command({{"cmd", "last_reply"}});
    EXPECT_EQ(again.dump().size(), length);
    EXPECT_EQ(again["processes"], 1);
    EXPECT_EQ(host().snapshot().processes, 1u) << "fetching the reply ran nothing";
}

TEST_F(ControlCommandTest, TheLoopbackWriterRunsUnderTheHost) {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // object.
    const std::string name = fmt::format("/tdv-test-loopback-cmd-{}", getpid());
    const json started = command({{"cmd", "start_loopback_writer"}, {"object_name", name}, {"chunk_frames", 240}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // One host runs one writer, so a second start under the same name is refused and the first
    // keeps running, as the snapshot on the next line confirms.
    EXPECT_EQ(command({{"cmd", "start_loopback_writer"}, {"object_name", name}})["kind"], "loopback_writer_running");
    EXPECT_EQ(command({{"cmd", "snapshot"}})["loopback_writer"], true);
    const json faulted = command({{"cmd", "loopback_writer"}, {"action", "reject_timeline"}});
    EXPECT_EQ(faulted["ok"], true);
    // No reader has opened the object, so its claim is still 0.
    EXPECT_EQ(faulted["reader_claim"], 0);
    // The reset also ends the writer. The snapshot is then empty, and stopping the writer
    // afterwards is refused because none runs.
    ASSERT_EQ(command({{"cmd", "reset"}})["ok"], true);
    EXPECT_EQ(command({{"cmd", "snapshot"}})["empty"], true);
    EXPECT_EQ(command({{"cmd", "stop_loopback_writer"}})["kind"], "loopback_writer_not_running");
}

TEST_F(ControlCommandTest, FaultsAimedAtOneObjectByCommand) {
    // The order matters: the process object list below shows the processes in the order they were
    // added, so objects[0] belongs to player and objects[1] to other.
    const auto player = command({{"cmd", "add_process"}, {"bundle_id", "com.example.a"}})["pid"].get<std::int32_t>();
    const auto other = command({{"cmd", "add_process"}, {"bundle_id", "com.example.b"}})["pid"].get<std::int32_t>();
    // The pid narrows the fault to the object of one process. Without a target the second process
    // could not be expected to answer as it does below.
    ASSERT_EQ(command({{"cmd", "fail_property"}, {"selector", "ppid"}, {"status", "!obj"}, {"pid", player}})["ok"], true);
    AudioHardware& hw = platform().audio_hardware;
    const auto objects = get_property_as<std::vector<AudioObjectId>>(hw, system_audio_object,
                                                                     {PropertySelector::process_object_list})
                             .value();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(hw.get_property(objects[0], {PropertySelector::process_pid}).error(), audio_status::bad_object);
    EXPECT_EQ(get_property_as<std::int32_t>(hw, objects[1], {PropertySelector::process_pid}), other);

    for (const char* uid : {"vmic-a", "vmic-b"}) {
        ASSERT_EQ(command({{"cmd", "add_microphone"},
                           {"uid", uid},
                           {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "f32"}}}}})["ok"],
                  true);
    }
    // The same kind of aim for input devices, this time by uid. Listing the devices still works,
    // because the fault names device_id as the failing operation.
    ASSERT_EQ(command({{"cmd", "fail_input_operation"},
                       {"operation", "device_id"},
                       {"kind", "backend-error"},
                       {"device_uid", "vmic-a"}})["ok"],
              true);
    const auto devices = platform().audio_input.devices().value();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(platform().audio_input.device_id(devices[0]).error().kind, InputErrorKind::backend_error);
    // With no input_device_id given, the id is built from the uid with "input:" in front. The test
    // below sets an id of its own and gets that back instead.
    EXPECT_EQ(platform().audio_input.device_id(devices[1]), "input:vmic-b");
}

TEST_F(ControlCommandTest, ImperfectStreamsAndRangesByCommand) {
    // The first format has a rate of 0, which the host accepts and passes on. The second spans
    // 32000 to 48000 Hz, and the i16 stream opened at 48000 Hz below falls into it.
    ASSERT_EQ(command({{"cmd", "add_microphone"},
                       {"uid", "vmic-json"},
                       {"input_device_id", "json-input"},
                       {"formats",
                        {{{"sample_rate_hz", 0}, {"channels", 1}, {"sample_format", "f32"}},
                         {{"sample_rate_hz", 32000}, {"max_sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "i16"}}}},
                       {"buffer_frames", 480},
                       {"signal", {{"kind", "ramp"}}}})["ok"],
              true);
    const auto ranges = platform().audio_input.supported_input_ranges(*platform().audio_input.default_input_device());
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->size(), 2u);
    EXPECT_EQ(ranges->at(1).min_sample_rate_hz, 32000u);
    EXPECT_EQ(ranges->at(1).max_sample_rate_hz, 48000u);
    EXPECT_EQ(platform().audio_input.device_id(*platform().audio_input.default_input_device()), "json-input");

    ASSERT_EQ(command({{"cmd", "use_manual_clock"}, {"start_ns", 1'000'000'000}})["ok"], true);
    // Each delivered buffer is recorded by its format and its size in bytes, which is enough to
    // tell the first three faults apart.
    std::vector<std::pair<SampleFormat, std::size_t>> buffers;
    std::vector<InputErrorKind> errors;
    auto stream = platform().audio_input.build_input_stream(
        *platform().audio_input.default_input_device(), {48000, 1, std::nullopt}, SampleFormat::i16,
        [&](const InputData& data, const InputTimestamps&) { buffers.emplace_back(data.sample_format, data.bytes.size()); },
        [&](InputErrorKind kind) { errors.push_back(kind); });
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    // A step arms one fault and then moves the clock far enough for the cycle it affects.
    struct Step {
        json fault;
        std::uint64_t advance_ns;
    };
    // The f64 buffer has 480 frames of 8 bytes. The lost cycle passes its 10 ms without a buffer.
    // The short buffer of 48 frames is due after 1 ms, which is why its step advances less. The
    // last step brings a full i16 buffer again. A fault covers one cycle, or the wrong format
    // would show up in the later steps too.
    const Step steps[] = {
        {{{"fault", "other_format"}, {"sample_format", "f64"}}, 10'000'000},
        {{{"fault", "lost_cycle"}}, 10'000'000},
        {{{"fault", "short_buffer"}, {"frames", 48}}, 1'000'000},
        {{{"fault", "host_time_jump"}, {"ns", 250}}, 10'000'000},
    };
    for (const auto& step : steps) {
        // The table is const, so the step's fault is copied before the fields common to all steps
        // are added.
        json request = step.fault;
        request["cmd"] = "inject_stream_fault";
        request["uid"] = "vmic-json";
        ASSERT_EQ(command(request)["ok"], true) << request.dump();
        ASSERT_EQ(command({{"cmd", "advance_clock"}, {"duration_ns", step.advance_ns}})["ok"], true);
    }
    const std::vector<std::pair<SampleFormat, std::size_t>> expected = {
        {SampleFormat::f64, 480 * 8}, {SampleFormat::i16, 48 * 2}, {SampleFormat::i16, 480 * 2}};
    // Four steps but three buffers, of 3840, 96 and 960 bytes. The whole run reports a single
    // xrun.
    EXPECT_EQ(buffers, expected);
    EXPECT_EQ(errors, std::vector{InputErrorKind::xrun});
    EXPECT_EQ(command({{"cmd", "inject_stream_fault"}, {"uid", "vmic-none"}, {"fault", "lost_cycle"}})["kind"],
              "unknown_device");
}

TEST_F(ControlCommandTest, AnErrorArrivesDuringADataCallbackByCommand) {
    ASSERT_EQ(command({{"cmd", "add_microphone"},
                       {"uid", "vmic-json"},
                       {"formats", {{{"sample_rate_hz", 48000}, {"channels", 1}, {"sample_format", "f32"}}}},
                       {"buffer_frames", 480}})["ok"],
              true);
    ASSERT_EQ(command({{"cmd", "use_manual_clock"}, {"start_ns", 1'000'000'000}})["ok"], true);
    // The data callback and the error callback must overlap, so they cannot share one thread.
    // Everything they exchange is atomic for that reason.
    std::atomic<bool> in_data{false};
    std::atomic<int> errors{0};
    std::atomic<int> during_data{0};
    auto stream = platform().audio_input.build_input_stream(
        *platform().audio_input.default_input_device(), {48000, 1, std::nullopt}, SampleFormat::f32,
        // Each callback waits for the other, within reason, so that they overlap whichever starts first.
        [&](const InputData&, const InputTimestamps&) {
            in_data = true;
            // The time limit keeps a missing error from hanging the test; the counts at the end
            // then fail instead.
            wait_until([&] { return errors.load() > 0; }, std::chrono::seconds(5));
            in_data = false;
        },
        [&](InputErrorKind kind) {
            wait_until([&] { return in_data.load(); }, std::chrono::seconds(5));
            // The check comes before errors is raised. The data callback stays inside until it
            // sees errors above 0, so in_data is still true here. With the two lines swapped it
            // could leave first and the overlap would be missed.
            if (in_data && kind == InputErrorKind::device_busy) ++during_data;
            ++errors;
        });
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    // The command arms the error and replies at once. The error is delivered with the next data
    // callback.
    ASSERT_EQ(command({{"cmd", "inject_stream_error"},
                       {"uid", "vmic-json"},
                       {"kind", "device-busy"},
                       {"during_data_callback", true}})["ok"],
              true);
    // One error can wait at a time. The refused one has another kind and must not replace the
    // first: just one device_busy error arrives below.
    EXPECT_EQ(command({{"cmd", "inject_stream_error"},
                       {"uid", "vmic-json"},
                       {"kind", "other"},
                       {"during_data_callback", true}})["kind"],
              "stream_error_pending");
    EXPECT_EQ(errors.load(), 0) << "nothing before the next data callback";
    // Ten milliseconds make up one buffer of 480 frames, so exactly one data callback runs and
    // takes the waiting error with it. Both callbacks are over when the command replies.
    ASSERT_EQ(command({{"cmd", "advance_clock"}, {"duration_ns", 10'000'000}})["ok"], true);
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(during_data.load(), 1);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
