// Simulated microphones through the platform interfaces: one model in the catalogue, the audio
// objects and the audio-input library; input streams stepped by the manual clock and run in real
// time; unplugging, authorization, stream errors and refused configurations.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t rate_44k = 44100;
// 441 frames at 44100 Hz last exactly 10 ms, so advancing the manual clock by 10'000'000 ns brings
// exactly one cycle. The steps and sample counts in the tests below rest on this pair of values.
constexpr std::uint32_t buffer_frames = 441;  // 10 ms
// The latency lies between capture and delivery: a full buffer's capture instant is 441 + 32 = 473
// frames, or 10'725'624 ns, before its callback.
constexpr std::uint32_t latency_frames = 32;
// Where the manual clock starts. A stream played at once has its callback n at 1'000'000'000 + n ×
// 10'000'000 ns.
constexpr std::uint64_t microphone_start_ns = 1'000'000'000;

// The microphone that the fixture installs, and a template for further ones. A copy needs a new
// uid, because a second microphone with the same one is refused. Without an explicit
// input_device_id, the library's id follows from the uid as "input:" + uid, so a new uid changes
// both.
MicrophoneConfig desk_microphone() {
    MicrophoneConfig config;
    config.uid = "vmic-desk";
    config.name = "Desk Microphone";
    config.formats = {{rate_44k, 2, SampleFormat::i16}};
    config.buffer_frames = buffer_frames;
    config.buffer_size_range = BufferSizeRange{64, 4096};
    config.latency_frames = latency_frames;
    config.signal = RampSignal{};
    return config;
}

// Everything a stream's callbacks saw, filled on the audio thread.
struct Recorder {
    // Guards the vectors against the audio thread. callbacks() takes it too, so it can be polled
    // while a stream runs; the real-time test reads the vectors directly only after it has dropped
    // its stream.
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::vector<InputTimestamps> timestamps;
    std::vector<InputErrorKind> errors;
    std::vector<SampleFormat> formats;

    // The returned callback keeps a pointer to this recorder, so the recorder must outlive the
    // stream. Declaring it before the stream is enough, since locals are destroyed in reverse
    // order.
    InputDataCallback data_callback() {
        return [this](const InputData& data, const InputTimestamps& ts) {
            std::lock_guard lock(mutex);
            // Counts in 16-bit samples whatever the buffer's format, so this recorder suits i16
            // streams only. CycleRecorder keeps raw bytes for streams whose format differs or
            // changes.
            const std::size_t count = data.bytes.size() / sizeof(std::int16_t);
            const std::size_t before = samples.size();
            samples.resize(before + count);
            // Appended behind the earlier buffers, so that the samples form one run and a test can
            // check the signal across callback borders.
            std::memcpy(samples.data() + before, data.bytes.data(), count * sizeof(std::int16_t));
            timestamps.push_back(ts);
            formats.push_back(data.sample_format);
        };
    }
    InputErrorCallback error_callback() {
        return [this](InputErrorKind kind) {
            std::lock_guard lock(mutex);
            errors.push_back(kind);
        };
    }
    // Each data callback stores exactly one timestamp, so their number is the number of callbacks.
    std::size_t callbacks() {
        std::lock_guard lock(mutex);
        return timestamps.size();
    }
};

// Each callback as it came: its format, bytes and timestamps.
struct CycleRecorder {
    struct Cycle {
        SampleFormat format;
        std::vector<std::byte> bytes;
        InputTimestamps timestamps;
    };
    std::mutex mutex;
    std::vector<Cycle> cycles;
    std::vector<InputErrorKind> errors;

    InputDataCallback data_callback() {
        return [this](const InputData& data, const InputTimestamps& ts) {
            std::lock_guard lock(mutex);
            // The bytes are copied, so a cycle can be decoded by its own format after the callback
            // has returned.
            cycles.push_back({data.sample_format, {data.bytes.begin(), data.bytes.end()}, ts});
        };
    }
    InputErrorCallback error_callback() {
        return [this](InputErrorKind kind) {
            std::lock_guard lock(mutex);
            errors.push_back(kind);
        };
    }
};

// Decodes raw bytes as samples of T. Copying with memcpy avoids reading a byte buffer through a
// pointer of another type. Bytes that do not fill a whole sample are dropped: 10 bytes read as
// 32-bit samples give 2.
template <class T>
std::vector<T> samples_of(const std::vector<std::byte>& bytes) {
    std::vector<T> samples(bytes.size() / sizeof(T));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
    return samples;
}

class VirtualMicrophoneTest : public VirtualHostTest {
protected:
    // The base resets the host first, since a reset after adding the microphone would empty it
    // again. Every test thus starts with the desk microphone as its first and only device, and
    // indices such as catalogue[1] count from there.
    void SetUp() override {
        VirtualHostTest::SetUp();
        ASSERT_TRUE(host().add_microphone(desk_microphone()));
    }

    // Returns whatever the default input is, which is the desk microphone as long as it is plugged
    // in and no other default has been set. Microphones added later do not displace it. On failure
    // the test is marked and gets an empty device instead of reading a missing value.
    InputDevice desk() {
        auto device = platform().audio_input.default_input_device();
        EXPECT_TRUE(device.has_value());
        return device.value_or(InputDevice{});
    }

    // The library's device with this id.
    static InputDevice input_device(std::string_view id) {
        const auto devices = platform().audio_input.devices();
        for (const InputDevice device : devices.value_or(std::vector<InputDevice>{})) {
            // An id that cannot be read compares unequal, so such a device is passed over and the
            // search goes on.
            if (platform().audio_input.device_id(device) == id) return device;
        }
        ADD_FAILURE() << "no input device " << id;
        return InputDevice{};
    }

    // Builds the stream into an optional, so that a test can drop it at a chosen moment with
    // reset(). Tests that look at the error of a refused stream call build() instead.
    std::optional<InputStream> open(Recorder& recorder) {
        auto built = build(recorder);
        EXPECT_TRUE(built);
        if (!built) return std::nullopt;
        return std::move(*built);
    }

    // The defaults match the desk microphone's only format and ask for no buffer size, so its own
    // 441 frames apply. The refusal cases replace one part at a time.
    std::expected<InputStream, InputError> build(Recorder& recorder,
                                                 InputStreamConfig config = {rate_44k, 2, std::nullopt},
                                                 SampleFormat format = SampleFormat::i16) {
        return platform().audio_input.build_input_stream(desk(), config, format, recorder.data_callback(),
                                                         recorder.error_callback());
    }
};

TEST_F(VirtualMicrophoneTest, EveryFacilitySeesTheSameMicrophone) {
    const auto catalogue = platform().capture_devices.microphones();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].unique_id, "vmic-desk");
    EXPECT_EQ(catalogue[0].localized_name, "Desk Microphone");
    EXPECT_TRUE(catalogue[0].connected);
    ASSERT_EQ(catalogue[0].formats.size(), 1u);
    EXPECT_EQ(catalogue[0].formats[0].sample_rate_hz, 44100.0);
    EXPECT_EQ(catalogue[0].formats[0].channels, 2u);

    AudioHardware& hw = platform().audio_hardware;
    const auto devices = get_property_as<std::vector<AudioObjectId>>(hw, system_audio_object, {PropertySelector::devices});
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    // The object id is found through the system object's device list and then used for every
    // property read below.
    const AudioObjectId mic = devices->front();
    constexpr auto input = PropertyScope::input;
    EXPECT_EQ(get_property_as<std::string>(hw, mic, {PropertySelector::device_uid}), "vmic-desk");
    EXPECT_EQ(get_property_as<std::string>(hw, mic, {PropertySelector::name}), "Desk Microphone");
    EXPECT_EQ(get_property_as<double>(hw, mic, {PropertySelector::nominal_sample_rate}), 44100.0);
    const auto layout = get_property_as<StreamConfiguration>(hw, mic, {PropertySelector::stream_configuration, input});
    ASSERT_TRUE(layout);
    // One buffer of two channels, which means that the channels are interleaved.
    EXPECT_EQ(layout->buffer_channels, std::vector<std::uint32_t>{2});
    EXPECT_EQ(get_property_as<std::uint32_t>(hw, mic, {PropertySelector::buffer_frame_size}), buffer_frames);
    const auto range = get_property_as<ValueRange>(hw, mic, {PropertySelector::buffer_frame_size_range});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->minimum, 64.0);
    EXPECT_EQ(range->maximum, 4096.0);
    EXPECT_EQ(get_property_as<std::uint32_t>(hw, mic, {PropertySelector::latency, input}), latency_frames);
    // Latency is kept for the input scope. Asked without that scope, the same property is unknown
    // rather than zero.
    EXPECT_EQ(get_property_as<std::uint32_t>(hw, mic, {PropertySelector::latency}).error(),
              audio_status::unknown_property);

    AudioInputHost& lib = platform().audio_input;
    const auto listed = lib.devices();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), desk());
    EXPECT_TRUE(lib.supports_input(desk()));
    EXPECT_EQ(lib.device_id(desk()), "input:vmic-desk") << "the library's id is not the device uid";
    EXPECT_EQ(lib.device_name(desk()), "Desk Microphone");
    const auto ranges = lib.supported_input_ranges(desk());
    ASSERT_TRUE(ranges);
    ASSERT_EQ(ranges->size(), 1u);
    EXPECT_EQ(ranges->front().channels, 2);
    // A format with a single rate appears as a range whose two ends are equal.
    EXPECT_EQ(ranges->front().min_sample_rate_hz, rate_44k);
    EXPECT_EQ(ranges->front().max_sample_rate_hz, rate_44k);
    EXPECT_EQ(ranges->front().sample_format, SampleFormat::i16);
    ASSERT_TRUE(ranges->front().buffer_size.has_value());
    EXPECT_EQ(ranges->front().buffer_size->min_frames, 64u);
    EXPECT_EQ(ranges->front().buffer_size->max_frames, 4096u);
}

TEST_F(VirtualMicrophoneTest, ManualClockStepsExactCallbacks) {
    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    Recorder recorder;
    auto stream = build(recorder);
    ASSERT_TRUE(stream) << stream.error().to_string();
    // The 50 ms before play must bring no callback, and they must not use up any of the signal
    // either: the samples checked below still start at index 0.
    ASSERT_TRUE(host().advance_clock(50'000'000));
    EXPECT_EQ(recorder.callbacks(), 0u) << "nothing before play";

    ASSERT_TRUE(stream->play());
    const std::uint64_t play_ns = microphone_start_ns + 50'000'000;
    // 25 ms cover the deadlines at 10 and 20 ms but not the one at 30 ms. The next 5 ms land
    // exactly on it, so a deadline equal to the clock's time counts as due.
    ASSERT_TRUE(host().advance_clock(25'000'000));
    ASSERT_EQ(recorder.callbacks(), 2u);
    ASSERT_TRUE(host().advance_clock(5'000'000));
    ASSERT_EQ(recorder.callbacks(), 3u);

    // The capture instant belongs to the buffer's first frame. It lies one buffer and the latency,
    // 473 frames in all, before the callback.
    const auto buffer_and_latency_ns = static_cast<std::int64_t>(ns_of_frames(buffer_frames + latency_frames, rate_44k));
    for (std::size_t k = 0; k < 3; ++k) {
        // A callback comes when its buffer is full, so callback 0 is due one period after play,
        // not at play itself.
        const auto callback_ns = static_cast<std::int64_t>(play_ns + (k + 1) * 10'000'000);
        EXPECT_EQ(recorder.timestamps[k].callback_instant_ns, callback_ns) << k;
        EXPECT_EQ(recorder.timestamps[k].capture_instant_ns, callback_ns - buffer_and_latency_ns) << k;
        EXPECT_EQ(recorder.formats[k], SampleFormat::i16);
    }
    // Three buffers of 441 stereo frames are 2646 samples.
    ASSERT_EQ(recorder.samples.size(), 3u * buffer_frames * 2);
    for (std::size_t s = 0; s < recorder.samples.size(); ++s) {
        ASSERT_EQ(recorder.samples[s], expected_ramp_i16(s)) << "sample " << s;
    }
    EXPECT_EQ(platform().host_clock.host_time(), play_ns + 30'000'000);
}

TEST_F(VirtualMicrophoneTest, RealTimeStreamRunsAtTheBufferRateWithoutLosingSamples) {
    Recorder recorder;
    auto stream = open(recorder);
    ASSERT_TRUE(stream);
    const double period_s = static_cast<double>(buffer_frames) / rate_44k;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->play());
    std::this_thread::sleep_for(1s);
    // Takes the time that really passed, because the sleep may last longer than a second. After
    // 1.02 s, for example, 102 callbacks are due.
    const double due = seconds_since(started) / period_s;
    // An audio thread starved by a loaded machine catches up on its deadlines; give it the time.
    EXPECT_TRUE(wait_until([&] { return recorder.callbacks() >= due * 0.95; }, 5s)) << due;
    stream.reset();  // no callback after this
    // Measured after the stream is gone, so no callback can fall outside it. An elapsed time of
    // 1.05 s allows at most 105 + 1 callbacks.
    const double elapsed_s = seconds_since(started);

    const auto callbacks = static_cast<double>(recorder.callbacks());
    EXPECT_GE(callbacks, due * 0.95);
    EXPECT_LE(callbacks, elapsed_s / period_s + 1) << "never ahead of its deadlines";
    ASSERT_EQ(recorder.samples.size(), recorder.callbacks() * buffer_frames * 2);
    // A lost, repeated or reordered buffer would break the ramp at its border. The ramp wraps
    // after 32768 stereo frames, about 0.74 s, so a run of a second goes through the wrap too.
    for (std::size_t s = 0; s < recorder.samples.size(); ++s) {
        ASSERT_EQ(recorder.samples[s], expected_ramp_i16(s)) << "sample " << s;
    }
    EXPECT_TRUE(host().snapshot().input_streams.empty());
}

TEST_F(VirtualMicrophoneTest, UnplugIsObservedThroughEveryFacility) {
    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    Recorder recorder;
    auto stream = build(recorder);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(host().advance_clock(10'000'000));
    ASSERT_EQ(recorder.callbacks(), 1u);
    // The device and its audio object are looked up while the microphone is still plugged in,
    // because afterwards neither list contains it. The old handles are then used to see how each
    // facility answers for a device that has gone.
    const InputDevice device = desk();
    const AudioObjectId device_object =
        get_property_as<std::vector<AudioObjectId>>(platform().audio_hardware, system_audio_object,
                                                    {PropertySelector::devices})
            ->front();

    ASSERT_TRUE(host().unplug_microphone("vmic-desk"));
    // The error has been delivered by the time the unplug call returns, so no waiting is needed
    // here.
    EXPECT_EQ(recorder.errors, std::vector{InputErrorKind::device_not_available});
    // 100 ms would have been ten more cycles.
    ASSERT_TRUE(host().advance_clock(100'000'000));
    EXPECT_EQ(recorder.callbacks(), 1u) << "a stream of an unplugged device stops";
    EXPECT_TRUE(platform().audio_input.devices()->empty());
    EXPECT_FALSE(platform().audio_input.default_input_device().has_value());
    EXPECT_EQ(platform().audio_input.device_id(device).error().kind,
              InputErrorKind::device_not_available);
    const auto catalogue = platform().capture_devices.microphones();
    // The catalogue keeps the microphone and marks it as not connected, whereas the audio objects
    // and the input library drop it from their lists.
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_FALSE(catalogue[0].connected);
    EXPECT_TRUE(get_property_as<std::vector<AudioObjectId>>(platform().audio_hardware, system_audio_object,
                                                            {PropertySelector::devices})
                    ->empty());
    EXPECT_EQ(platform().audio_hardware.get_property(device_object, {PropertySelector::device_uid}).error(),
              audio_status::bad_object);
    EXPECT_EQ(stream->play().error().kind, InputErrorKind::stream_invalidated);

    ASSERT_TRUE(host().replug_microphone("vmic-desk"));
    EXPECT_EQ(stream->play().error().kind, InputErrorKind::stream_invalidated) << "old streams stay dead";
    // Coming back does not revive the earlier stream. A client has to look up the device and build
    // a new stream, as done here.
    Recorder second;
    auto replacement = build(second);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(replacement->play());
    ASSERT_TRUE(host().advance_clock(10'000'000));
    EXPECT_EQ(second.callbacks(), 1u);
    EXPECT_TRUE(platform().capture_devices.microphones().at(0).connected);
}

TEST_F(VirtualMicrophoneTest, DeniedAuthorizationSilencesStreamsAndShowsInTheCatalogue) {
    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    EXPECT_EQ(platform().capture_devices.microphone_authorization(), MicrophoneAuthorization::authorized);
    Recorder recorder;
    auto stream = build(recorder);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());

    // The stream is already playing, so the change has to take effect on its next cycle without a
    // restart.
    host().set_microphone_authorization(MicrophoneAuthorization::denied);
    EXPECT_EQ(platform().capture_devices.microphone_authorization(), MicrophoneAuthorization::denied);
    ASSERT_TRUE(host().advance_clock(10'000'000));
    host().set_microphone_authorization(MicrophoneAuthorization::authorized);
    ASSERT_TRUE(host().advance_clock(10'000'000));

    ASSERT_EQ(recorder.samples.size(), 2u * buffer_frames * 2);
    // The first cycle, 441 stereo frames or 882 samples, was delivered while access was denied. It
    // arrives on time and at full length, but holds zeros.
    for (std::size_t s = 0; s < buffer_frames * 2; ++s) ASSERT_EQ(recorder.samples[s], 0) << s;
    // The second cycle starts at sample 882 with the value 882 − 32768 = −31886. If the signal had
    // paused during the silence, it would start at −32768.
    for (std::size_t s = buffer_frames * 2; s < recorder.samples.size(); ++s) {
        ASSERT_EQ(recorder.samples[s], expected_ramp_i16(s)) << "the signal runs on while silenced, " << s;
    }
    // A code beyond the usual ones must be handed on unchanged rather than mapped to a known
    // status.
    host().set_microphone_authorization(static_cast<MicrophoneAuthorization>(7));
    EXPECT_EQ(static_cast<int>(platform().capture_devices.microphone_authorization()), 7);
}

TEST_F(VirtualMicrophoneTest, StreamErrorsReachTheErrorCallbackUntilTheStreamIsDropped) {
    Recorder recorder;
    auto stream = open(recorder);
    ASSERT_TRUE(stream);
    // The stream was built but not played: errors reach its callback all the same.
    ASSERT_TRUE(host().inject_stream_error("vmic-desk", InputErrorKind::xrun));
    ASSERT_TRUE(host().inject_stream_error("vmic-desk", InputErrorKind::device_busy));
    EXPECT_EQ(recorder.errors, (std::vector{InputErrorKind::xrun, InputErrorKind::device_busy}));
    stream.reset();
    // The microphone still exists, so the call succeeds even with no stream left to tell. Delivery
    // during a data callback differs, as that is refused without a stream.
    ASSERT_TRUE(host().inject_stream_error("vmic-desk", InputErrorKind::other));
    EXPECT_EQ(recorder.errors.size(), 2u);
    EXPECT_EQ(host().inject_stream_error("nope", InputErrorKind::other).error().kind,
              ControlErrorKind::unknown_microphone);
}

TEST_F(VirtualMicrophoneTest, RefusedStreamsNameTheirReason) {
    struct Case {
        const char* what;
        InputStreamConfig config;
        SampleFormat format;
        InputErrorKind kind;
    };
    // Each case departs from the desk microphone in one respect, so the refusal can be put down to
    // that respect. The 32 frames requested are below its range of 64 to 4096.
    const Case cases[] = {
        {"another rate", {48000, 2, std::nullopt}, SampleFormat::i16, InputErrorKind::unsupported_config},
        {"another channel count", {rate_44k, 1, std::nullopt}, SampleFormat::i16, InputErrorKind::unsupported_config},
        {"another format", {rate_44k, 2, std::nullopt}, SampleFormat::f32, InputErrorKind::unsupported_config},
        {"a buffer below the range", {rate_44k, 2, 32}, SampleFormat::i16, InputErrorKind::unsupported_config},
        {"an unknown format", {rate_44k, 2, std::nullopt}, static_cast<SampleFormat>(12),
         InputErrorKind::unsupported_config},
    };
    for (const auto& c : cases) {
        // A new recorder and stream for each case, so that nothing carries over to the next.
        Recorder recorder;
        auto stream = build(recorder, c.config, c.format);
        ASSERT_FALSE(stream) << c.what;
        EXPECT_EQ(stream.error().kind, c.kind) << c.what;
        EXPECT_FALSE(stream.error().to_string().empty()) << c.what;
    }
    host().fail_input_operation(InputOperation::build_input_stream, InputErrorKind::device_busy);
    Recorder recorder;
    EXPECT_EQ(build(recorder).error().kind, InputErrorKind::device_busy);
    host().fail_input_operation(InputOperation::devices, InputErrorKind::backend_error);
    EXPECT_EQ(platform().audio_input.devices().error().kind, InputErrorKind::backend_error);
    // Lifts both faults set above, so that the build below shows the microphone itself was still
    // usable.
    host().clear_faults();
    // The stream built here is a temporary that is dropped at the end of the statement, which is
    // why the snapshot after it lists none.
    EXPECT_TRUE(build(recorder));
    EXPECT_TRUE(host().snapshot().input_streams.empty()) << "a refused or dropped stream leaves nothing";
}

TEST_F(VirtualMicrophoneTest, SampleFormatsCarryTheSignalExactly) {
    // The first samples of a ramp (−1 + s/32768) as each format encodes them.
    struct Case {
        SampleFormat format;
        // Decodes one sample at the given address and widens it to 64 bits, so that a single
        // comparison serves every format. Float values are scaled back by 32768, which is exact
        // because it is a power of two.
        std::int64_t (*first_sample)(const std::byte*);
        // The value that sample s must decode to. The integer formats scale or shift the 16-bit
        // ramp: i24 multiplies it by 256 and i32 by 65536, while u16 starts at 0 instead of
        // −32768. u8 rounds s ÷ 256 to the nearest integer, with ties going to the even one:
        // sample 128 (0.5) gives 0 and sample 384 (1.5) gives 2.
        std::int64_t (*expected)(std::uint64_t s);
    };
    const Case cases[] = {
        {SampleFormat::i16, [](const std::byte* b) { std::int16_t v; std::memcpy(&v, b, 2); return std::int64_t{v}; },
         [](std::uint64_t s) { return static_cast<std::int64_t>(s) - 32768; }},
        {SampleFormat::u16, [](const std::byte* b) { std::uint16_t v; std::memcpy(&v, b, 2); return std::int64_t{v}; },
         [](std::uint64_t s) { return static_cast<std::int64_t>(s); }},
        {SampleFormat::i24, [](const std::byte* b) { std::int32_t v; std::memcpy(&v, b, 4); return std::int64_t{v}; },
         [](std::uint64_t s) { return (static_cast<std::int64_t>(s) - 32768) * 256; }},
        {SampleFormat::i32, [](const std::byte* b) { std::int32_t v; std::memcpy(&v, b, 4); return std::int64_t{v}; },
         [](std::uint64_t s) { return (static_cast<std::int64_t>(s) - 32768) * 65536; }},
        {SampleFormat::u8, [](const std::byte* b) { std::uint8_t v; std::memcpy(&v, b, 1); return std::int64_t{v}; },
         [](std::uint64_t s) { return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(s) / 256.0)); }},
        {SampleFormat::f32, [](const std::byte* b) { float v; std::memcpy(&v, b, 4); return static_cast<std::int64_t>(v * 32768.0f); },
         [](std::uint64_t s) { return static_cast<std::int64_t>(s) - 32768; }},
        {SampleFormat::f64, [](const std::byte* b) { double v; std::memcpy(&v, b, 8); return static_cast<std::int64_t>(v * 32768.0); },
         [](std::uint64_t s) { return static_cast<std::int64_t>(s) - 32768; }},
    };
    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    for (const auto& c : cases) {
        MicrophoneConfig config;
        // The microphones of earlier rounds stay in the host, so each format needs a uid of its
        // own to avoid being refused as a duplicate.
        config.uid = "vmic-format-" + std::to_string(static_cast<int>(c.format));
        config.formats = {{48000, 1, c.format}};
        config.buffer_frames = 480;
        config.signal = RampSignal{};
        ASSERT_TRUE(host().add_microphone(config));
        // Declared before the stream, because the data callback writes to it until the stream is
        // dropped at the end of the round.
        std::vector<std::int64_t> decoded;
        const std::uint32_t width = sample_format_width_bytes(c.format);
        InputDevice device{};
        const auto devices = platform().audio_input.devices();
        ASSERT_TRUE(devices);
        // The default input is still the desk microphone, so the new device has to be found by its
        // library id.
        for (const auto d : *devices) {
            if (platform().audio_input.device_id(d) == "input:" + config.uid) device = d;
        }
        auto stream = platform().audio_input.build_input_stream(
            device, {48000, 1, std::nullopt}, c.format,
            [&](const InputData& data, const InputTimestamps&) {
                // Steps by the width of the format in its buffer. An i24 sample is read as four
                // bytes, like an i32 one.
                for (std::size_t i = 0; i < data.bytes.size(); i += width) decoded.push_back(c.first_sample(&data.bytes[i]));
            },
            [](InputErrorKind) {});
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->play());
        // 480 mono frames at 48 kHz are due after exactly 10 ms, which gives one callback with 480
        // samples.
        ASSERT_TRUE(host().advance_clock(10'000'000));
        ASSERT_EQ(decoded.size(), 480u) << static_cast<int>(c.format);
        for (std::uint64_t s = 0; s < decoded.size(); ++s) {
            ASSERT_EQ(decoded[s], c.expected(s)) << "format " << static_cast<int>(c.format) << " sample " << s;
        }
    }
}

TEST_F(VirtualMicrophoneTest, AStreamDroppedFromItsOwnCallbackStopsWithoutDeadlock) {
    // Declared outside the callback and before the build, so that the callback can reach the
    // stream it belongs to and drop it.
    std::optional<InputStream> stream;
    std::atomic<int> calls{0};
    auto built = platform().audio_input.build_input_stream(
        desk(), {rate_44k, 2, std::nullopt}, SampleFormat::i16,
        [&](const InputData&, const InputTimestamps&) {
            // fetch_add returns the count before adding, so the third call drops the stream. The
            // drop runs inside that very callback: waiting there for the callback to finish would
            // mean waiting for itself.
            if (calls.fetch_add(1) == 2) stream.reset();
        },
        [](InputErrorKind) {});
    ASSERT_TRUE(built);
    // The stream must be in place before play, since the callback resets this optional and could
    // otherwise find it empty.
    stream.emplace(std::move(*built));
    ASSERT_TRUE(stream->play());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (calls.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Five more periods of 10 ms, in which a stream still alive would raise the count above 3.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(host().snapshot().input_streams.empty());
}

TEST_F(VirtualMicrophoneTest, DefaultInputFollowsConfigurationAndFallsBack) {
    MicrophoneConfig usb = desk_microphone();
    usb.uid = "vmic-usb";
    usb.name = "USB Microphone";
    ASSERT_TRUE(host().add_microphone(usb));
    MicrophoneConfig speaker = desk_microphone();
    speaker.uid = "vout-speaker";
    speaker.supports_input = false;
    ASSERT_TRUE(host().add_microphone(speaker));
    AudioInputHost& lib = platform().audio_input;
    EXPECT_EQ(lib.device_id(*lib.default_input_device()), "input:vmic-desk") << "the first input device";
    ASSERT_TRUE(host().set_default_input("vmic-usb"));
    EXPECT_EQ(lib.device_id(*lib.default_input_device()), "input:vmic-usb");
    // The configured default is gone, so the choice returns to the first input device that is
    // present.
    ASSERT_TRUE(host().unplug_microphone("vmic-usb"));
    EXPECT_EQ(lib.device_id(*lib.default_input_device()), "input:vmic-desk");

    // Three devices are configured. The library lists those plugged in, the desk microphone and
    // the speaker; the catalogue lists the microphones, the desk one and the unplugged USB one.
    // Both counts are 2, but for different devices.
    EXPECT_EQ(lib.devices()->size(), 2u) << "the output-only device is listed";
    EXPECT_EQ(platform().capture_devices.microphones().size(), 2u) << "but it is no microphone";
    const auto devices = lib.devices();
    ASSERT_TRUE(devices);
    for (const auto device : *devices) {
        if (lib.device_id(device) != "input:vout-speaker") continue;
        EXPECT_FALSE(lib.supports_input(device));
        // A device without input gives an empty list of ranges, not an error.
        EXPECT_TRUE(lib.supported_input_ranges(device)->empty());
    }
    EXPECT_EQ(host().add_microphone(desk_microphone()).error().kind, ControlErrorKind::duplicate_device_uid);
    MicrophoneConfig invalid = desk_microphone();
    invalid.uid = "vmic-bad";
    // The copied range starts at 64 frames, so the fixed size of 8 contradicts it.
    invalid.buffer_frames = 8;  // below its range
    EXPECT_EQ(host().add_microphone(invalid).error().kind, ControlErrorKind::invalid_microphone);
    MicrophoneConfig same_input_id = desk_microphone();
    same_input_id.uid = "vmic-other";
    // The uid is new, but this explicit library id equals the one derived for the desk microphone.
    // Library ids must be unique as well, and a clash is reported with the same kind as a repeated
    // uid.
    same_input_id.input_device_id = "input:vmic-desk";
    EXPECT_EQ(host().add_microphone(same_input_id).error().kind, ControlErrorKind::duplicate_device_uid);
}

TEST_F(VirtualMicrophoneTest, TheLibrarysDeviceIdIsItsOwn) {
    MicrophoneConfig usb = desk_microphone();
    usb.uid = "vmic-usb";
    // An explicit id is used as it stands and takes the place of the one derived from the uid.
    usb.input_device_id = "usb-input-7";
    ASSERT_TRUE(host().add_microphone(usb));
    AudioInputHost& lib = platform().audio_input;
    // Both microphones have the same name, since one is a copy of the other. Only the id tells
    // them apart.
    EXPECT_EQ(lib.device_name(input_device("usb-input-7")), "Desk Microphone");
    EXPECT_EQ(lib.device_name(input_device("input:vmic-desk")), "Desk Microphone");
    const auto devices = lib.devices();
    ASSERT_TRUE(devices);
    // Neither id may equal a device uid, so code that mixes up the two kinds of identifier finds
    // no match instead of working by accident.
    for (const InputDevice device : *devices) {
        const std::string id = lib.device_id(device).value();
        EXPECT_NE(id, "vmic-desk");
        EXPECT_NE(id, "vmic-usb");
    }
}

TEST_F(VirtualMicrophoneTest, AnInputFaultNamesOneMicrophone) {
    MicrophoneConfig usb = desk_microphone();
    usb.uid = "vmic-usb";
    ASSERT_TRUE(host().add_microphone(usb));
    AudioInputHost& lib = platform().audio_input;
    // Looked up before the faults are set, because the search reads each device's id and the first
    // fault makes this one unreadable.
    const InputDevice usb_device = input_device("input:vmic-usb");
    ASSERT_TRUE(host().fail_input_operation(InputOperation::device_id, InputErrorKind::backend_error, "vmic-usb"));
    ASSERT_TRUE(host().fail_input_operation(InputOperation::build_input_stream, InputErrorKind::device_busy, "vmic-usb"));
    EXPECT_EQ(lib.device_id(usb_device).error().kind, InputErrorKind::backend_error);
    EXPECT_EQ(lib.device_id(desk()), "input:vmic-desk") << "the other device stays readable";
    EXPECT_EQ(lib.device_name(usb_device), "Desk Microphone") << "another operation stays readable";
    Recorder recorder;
    // The same call that fails for the USB microphone must succeed for the desk one right after,
    // which shows that the fault follows the uid and not the operation alone.
    EXPECT_EQ(lib.build_input_stream(usb_device, {rate_44k, 2, std::nullopt}, SampleFormat::i16,
                                     recorder.data_callback(), recorder.error_callback())
                  .error()
                  .kind,
              InputErrorKind::device_busy);
    EXPECT_TRUE(build(recorder));

    EXPECT_EQ(host().fail_input_operation(InputOperation::devices, InputErrorKind::other, "vmic-usb").error().kind,
              ControlErrorKind::invalid_fault)
        << "the device list belongs to no device";
    // The refused fault must leave the device list working.
    EXPECT_TRUE(lib.devices());
    // Without a uid the fault covers every device, so the desk microphone, readable a moment ago,
    // now fails too.
    ASSERT_TRUE(host().fail_input_operation(InputOperation::device_id, InputErrorKind::other));
    EXPECT_EQ(lib.device_id(desk()).error().kind, InputErrorKind::other) << "an untargeted fault hits every device";
}

TEST_F(VirtualMicrophoneTest, RateRangesAndUnusableFormatsShowAsConfigured) {
    MicrophoneConfig odd;
    odd.uid = "vmic-odd";
    odd.name = "Odd Microphone";
    odd.formats = {{0, 2, SampleFormat::f32},                 // no rate: not usable
                   {44100, 0, SampleFormat::i16},             // no channels: not usable
                   {44100, 2, SampleFormat::f32, 96000}};     // every rate from 44.1 to 96 kHz
    // Formats without a rate or channels are accepted as configuration. What the host refuses is a
    // range that runs backwards, as from 48000 down to 44100 below.
    ASSERT_TRUE(host().add_microphone(odd));
    MicrophoneConfig none;
    none.uid = "vmic-none";
    none.formats = {{0, 1, SampleFormat::f32}};
    ASSERT_TRUE(host().add_microphone(none));
    MicrophoneConfig backwards = odd;
    backwards.uid = "vmic-backwards";
    backwards.formats = {{48000, 1, SampleFormat::f32, 44100}};
    EXPECT_EQ(host().add_microphone(backwards).error().kind, ControlErrorKind::invalid_microphone);

    const auto catalogue = platform().capture_devices.microphones();
    // Entry 0 is the fixture's desk microphone, so the two added here are 1 and 2. The refused one
    // does not appear.
    ASSERT_EQ(catalogue.size(), 3u);
    ASSERT_EQ(catalogue[1].formats.size(), 3u) << "formats are listed as they are";
    EXPECT_EQ(catalogue[1].formats[0].sample_rate_hz, 0.0);
    EXPECT_EQ(catalogue[1].formats[1].channels, 0u);
    EXPECT_EQ(catalogue[1].formats[2].sample_rate_hz, 44100.0);
    ASSERT_EQ(catalogue[2].formats.size(), 1u);
    EXPECT_EQ(catalogue[2].formats[0].sample_rate_hz, 0.0);

    AudioInputHost& lib = platform().audio_input;
    const InputDevice device = input_device("input:vmic-odd");
    const auto ranges = lib.supported_input_ranges(device);
    ASSERT_TRUE(ranges);
    // The library lists the unusable formats too, so the usable range is the third entry. A client
    // has to pass over the entries with a zero rate or no channels itself.
    ASSERT_EQ(ranges->size(), 3u);
    EXPECT_EQ(ranges->at(2).min_sample_rate_hz, 44100u);
    EXPECT_EQ(ranges->at(2).max_sample_rate_hz, 96000u);
    EXPECT_EQ(ranges->at(0).min_sample_rate_hz, 0u);
    EXPECT_EQ(ranges->at(0).max_sample_rate_hz, 0u);

    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    CycleRecorder recorder;
    // 48000 Hz lies between 44100 and 96000, and 480 frames at that rate make a cycle of 10 ms.
    auto stream = lib.build_input_stream(device, {48000, 2, 480}, SampleFormat::f32, recorder.data_callback(),
                                         recorder.error_callback());
    ASSERT_TRUE(stream) << "a rate inside the range";
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(host().advance_clock(10'000'000));
    ASSERT_EQ(recorder.cycles.size(), 1u);
    // Each frame holds two channels of four bytes, which makes 3840 bytes.
    EXPECT_EQ(recorder.cycles[0].bytes.size(), 480u * 2 * 4) << "480 frames at 48 kHz";
    // One hertz below the range and one above it.
    for (const std::uint32_t rate : {44099u, 96001u}) {
        EXPECT_EQ(lib.build_input_stream(device, {rate, 2, 480}, SampleFormat::f32, recorder.data_callback(),
                                         recorder.error_callback())
                      .error()
                      .kind,
                  InputErrorKind::unsupported_config)
            << rate;
    }

    // The audio objects show the first usable format as the device's own, or no input without one.
    AudioHardware& hw = platform().audio_hardware;
    const auto objects =
        get_property_as<std::vector<AudioObjectId>>(hw, system_audio_object, {PropertySelector::devices}).value();
    // The audio objects come in the order in which the microphones were added: desk, odd, none.
    ASSERT_EQ(objects.size(), 3u);
    // For a format with a range of rates, the nominal rate is its lower end.
    EXPECT_EQ(get_property_as<double>(hw, objects[1], {PropertySelector::nominal_sample_rate}), 44100.0);
    const auto format = get_property_as<StreamFormat>(hw, objects[1], {PropertySelector::stream_format, PropertyScope::input});
    ASSERT_TRUE(format);
    EXPECT_EQ(format->channels_per_frame, 2u);
    EXPECT_TRUE(format->is_float);
    // The device remains an audio object, but its input layout has no buffers, which is how a
    // device without input appears.
    EXPECT_TRUE(get_property_as<StreamConfiguration>(hw, objects[2], {PropertySelector::stream_configuration,
                                                                      PropertyScope::input})
                    ->buffer_channels.empty());
}

TEST_F(VirtualMicrophoneTest, ImperfectCyclesHappenOnceEach) {
    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    CycleRecorder recorder;
    auto stream = platform().audio_input.build_input_stream(desk(), {rate_44k, 2, std::nullopt}, SampleFormat::i16,
                                                            recorder.data_callback(), recorder.error_callback());
    ASSERT_TRUE(stream);
    EXPECT_EQ(host().inject_stream_fault("vmic-desk", LostCycle{}).error().kind, ControlErrorKind::no_stream)
        << "a stream that does not play has no cycles";
    ASSERT_TRUE(stream->play());
    // Deadlines as the host computes them: the frames so far at the stream's rate.
    const auto at_frames = [](std::uint64_t frames) {
        return static_cast<std::int64_t>(microphone_start_ns + ns_of_frames(frames, rate_44k));
    };
    // Steps the clock from its present time to the end of the given frame. Targets must not go
    // backwards, because the difference is converted to an unsigned step.
    const auto advance_to = [&](std::uint64_t frames) {
        const auto now = static_cast<std::int64_t>(platform().host_clock.host_time());
        ASSERT_TRUE(host().advance_clock(static_cast<std::uint64_t>(at_frames(frames) - now)));
    };

    advance_to(buffer_frames);  // cycle 0: as configured
    ASSERT_TRUE(host().inject_stream_fault("vmic-desk", OtherFormatBuffer{SampleFormat::i32}));
    advance_to(2 * buffer_frames);  // cycle 1: another format, once
    advance_to(3 * buffer_frames);  // cycle 2
    ASSERT_TRUE(host().inject_stream_fault("vmic-desk", ShortBuffer{100}));
    // The cycle holds frames 1323 to 1422 and is due after 100 frames instead of 441. Every later
    // deadline therefore keeps an offset of 100 frames over the plain multiples of the buffer
    // size.
    advance_to(3 * buffer_frames + 100);  // cycle 3: 100 frames, due that much sooner
    advance_to(4 * buffer_frames + 100);  // cycle 4
    ASSERT_TRUE(host().inject_stream_fault("vmic-desk", HostTimeJump{5'000'000}));
    advance_to(5 * buffer_frames + 100);  // cycle 5: device time 5 ms ahead from now on
    ASSERT_TRUE(host().inject_stream_fault("vmic-desk", LostCycle{}));
    advance_to(6 * buffer_frames + 100);  // lost
    EXPECT_EQ(recorder.errors, std::vector{InputErrorKind::xrun}) << "a lost cycle is reported as an overrun";
    advance_to(7 * buffer_frames + 100);  // cycle 6

    // Eight deadlines have passed and one of them brought no data.
    ASSERT_EQ(recorder.cycles.size(), 7u) << "exactly one buffer lost";
    // The frame at which each delivered cycle starts. Cycle 5 starts at 1864 and cycle 6 at 2746,
    // not 2305: the signal runs on through the lost 441 frames, so the loss shows as a gap in the
    // samples.
    const std::uint64_t first_frames[] = {0, buffer_frames, 2 * buffer_frames, 3 * buffer_frames,
                                          3 * buffer_frames + 100, 4 * buffer_frames + 100, 6 * buffer_frames + 100};
    const std::uint64_t frame_counts[] = {buffer_frames, buffer_frames, buffer_frames, 100,
                                          buffer_frames, buffer_frames, buffer_frames};
    for (std::size_t k = 0; k < 7; ++k) {
        const auto& cycle = recorder.cycles[k];
        const std::uint64_t end = first_frames[k] + frame_counts[k];
        // The jump moves both timestamps from cycle 5 on and stays in force, while the deadlines
        // on the host clock keep their places.
        const std::int64_t shift = k >= 5 ? 5'000'000 : 0;
        EXPECT_EQ(cycle.timestamps.callback_instant_ns, at_frames(end) + shift) << k;
        // The distance back to capture depends on the cycle's own length. For the short one it is
        // 100 + 32 = 132 frames, or 2'993'197 ns.
        EXPECT_EQ(cycle.timestamps.capture_instant_ns,
                  at_frames(end) + shift -
                      static_cast<std::int64_t>(ns_of_frames(frame_counts[k] + latency_frames, rate_44k)))
            << k;
        const std::uint64_t first_sample = first_frames[k] * 2;
        // This cycle carries the same stretch of the ramp in wider samples, each 65536 times the
        // 16-bit value. Its first one, sample 882, is −31886 × 65536.
        if (k == 1) {
            EXPECT_EQ(cycle.format, SampleFormat::i32);
            const auto samples = samples_of<std::int32_t>(cycle.bytes);
            ASSERT_EQ(samples.size(), frame_counts[k] * 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                ASSERT_EQ(samples[i], std::int32_t{expected_ramp_i16(first_sample + i)} * 65536) << i;
            }
            continue;
        }
        EXPECT_EQ(cycle.format, SampleFormat::i16) << k;
        const auto samples = samples_of<std::int16_t>(cycle.bytes);
        ASSERT_EQ(samples.size(), frame_counts[k] * 2) << k;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i], expected_ramp_i16(first_sample + i)) << "cycle " << k << " sample " << i;
        }
    }
    // The lost cycle is not counted as a callback.
    EXPECT_EQ(host().snapshot().input_streams.at(0).callbacks_total, 7u);
}

TEST_F(VirtualMicrophoneTest, StreamFaultsNameARunningStreamAndAFaultItCanPlay) {
    ASSERT_TRUE(host().use_manual_clock(microphone_start_ns));
    Recorder recorder;
    auto stream = build(recorder);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    struct Case {
        const char* what;
        std::string uid;
        StreamFault fault;
        ControlErrorKind kind;
    };
    // Each fault is refused when it is armed, not when its cycle comes. A short buffer must hold
    // at least one frame and fewer than the whole 441, so both limits are tried here.
    const Case cases[] = {
        {"unknown device", "vmic-none", LostCycle{}, ControlErrorKind::unknown_device},
        {"unknown format", "vmic-desk", OtherFormatBuffer{static_cast<SampleFormat>(12)}, ControlErrorKind::invalid_fault},
        {"empty short buffer", "vmic-desk", ShortBuffer{0}, ControlErrorKind::invalid_fault},
        {"short buffer of a whole cycle", "vmic-desk", ShortBuffer{buffer_frames}, ControlErrorKind::invalid_fault},
    };
    for (const auto& c : cases) {
        const auto result = host().inject_stream_fault(c.uid, c.fault);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what;
    }
    // One ordinary cycle after all the refusals: had one of the faults been armed, the callback
    // would be missing or have another size than 882 samples.
    ASSERT_TRUE(host().advance_clock(10'000'000));
    EXPECT_EQ(recorder.callbacks(), 1u) << "a refused fault changes nothing";
    EXPECT_EQ(recorder.samples.size(), std::size_t{buffer_frames} * 2);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
