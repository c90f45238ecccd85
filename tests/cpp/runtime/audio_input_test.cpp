// Pushed PCM input: its configuration, the factory's manifest and reservations, the writer's checks,
// timestamps, pool and generations, the driver, allocation-free pushing, and a whole run from a host
// thread through the typed-source thread to a receiver.
#include "engine/runtime/pcm_input/buffer.h"
#include "engine/runtime/pcm_input/config.h"
#include "engine/runtime/pcm_input/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/graph/signal_envelope.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/runtime/source/source_runtime.h"
#include "engine/model/timing/monotonic_clock.h"
#include "support/alloc_counter.h"

namespace tindervox::session::extensions::audio_input {
namespace {

// The helpers below assemble one input by hand: a factory made from a configuration, a writer
// bound to a reservation under an instance id, and a driver prepared with a context of the same
// id. The bind has to come first, because preparing consumes the reservation. Samples then go into
// a pool buffer, through the writer's send into the queue, and come out of the driver's `next` as
// an envelope, often all on the test thread. The runtime tests at the end put a registry and a
// started session around the same parts. Helpers that return a value throw `std::logic_error` on
// failure, while the tests use gtest's macros.
constexpr std::uint64_t kSessionId = 5;
constexpr std::uint64_t kStreamId = 42;
constexpr std::uint64_t kFrameNs = 10'000'000;  // 480 samples at 48 kHz

// The parameters stand in another order than those of `AudioInputConfig::create`: channels come
// first and the rate last, so a test can leave the usual 480 samples at 48 kHz to the defaults.
// The result is unwrapped without a check, so this is for configurations that must be accepted;
// refusals are tested on `create` directly.
AudioInputConfig config(std::uint8_t channels = 1, std::uint64_t capacity = 4, std::uint64_t frame_samples = 480,
                        std::uint32_t rate = 48'000) {
    return AudioInputConfig::create(rate, channels, capacity, frame_samples).value();
}

std::shared_ptr<AudioInputFactory> factory_for(const AudioInputConfig& c) {
    return AudioInputFactory::create(c).value();
}

// Reserves and binds in one step. `instance` must equal the `source_id` of the context the driver
// is later prepared with, or the preparation finds no reservation. Binding the same instance again
// before a driver took it closes the earlier writer.
AudioInputWriter bind(AudioInputFactory& factory, const AudioInputConfig& c, std::uint64_t instance) {
    return factory.bind(graph::SourceInstanceId(instance), factory.reserve(c).value());
}

// Without the audio identity a driver can still be prepared; the lack shows only when it has a
// frame to emit and finds no stream id for the "audio" output.
source::SourceSessionContext context(std::uint64_t instance, bool with_audio_identity = true) {
    source::SourceSessionContext ctx{.session_id = kSessionId, .source_id = instance, .outputs = {}};
    if (with_audio_identity) ctx.outputs.push_back({"audio", kStreamId});
    return ctx;
}

// Creation and preparation failures both come back as text, so a test can compare either in the
// same way. The context is optional so that a test can prepare a driver with no Session identity
// at all.
util::Result<std::unique_ptr<source::SourceDriver>, std::string> prepared_driver(
    const AudioInputFactory& factory, std::optional<source::SourceSessionContext> ctx) {
    auto driver = factory.create(source::SourceConfig{});
    if (!driver) return driver;
    if (auto prepared = (*driver)->prepare(source::SourcePrepareContext::from_manifest(factory.manifest(), ctx));
        !prepared) {
        return util::fail(prepared.error());
    }
    return driver;
}

// A `count` of 0 stands for one whole frame, channels times frame samples, so this helper can't
// make an empty buffer; any other count is taken literally, which is how a test gets a buffer of
// the wrong size. It throws because gtest's fatal assertions work only in functions returning
// void.
AudioInputBuffer filled(AudioInputWriter& writer, float value, std::size_t count = 0) {
    auto buffer = writer.try_acquire();
    if (!buffer) throw std::logic_error(buffer.error().to_string());
    const std::vector<float> samples(count == 0 ? writer.config().samples_per_frame() : count, value);
    if (!buffer->try_copy_from_slice(samples)) throw std::logic_error("buffer too small");
    return std::move(*buffer);
}

// A full input throws here too, so the caller must leave room in the queue or expect the refusal
// through `try_send` itself.
void send(AudioInputWriter& writer, float value) {
    auto sent = writer.try_send(filled(writer, value));
    if (!sent) throw std::logic_error(sent.error().error.to_string());
}

// The next emission of a driver that has something queued (or whose writer is gone).
source::SourceEmission next_emission(source::SourceDriver& driver,
                                     const source::SourceCancellation& cancellation = {}) {
    auto next = driver.next(cancellation);
    if (!next) throw std::logic_error(next.error());
    auto* emission = std::get_if<source::SourceEmission>(&*next);
    // The end of the source counts as a failure here; tests that expect `SourceEnd` call `next`
    // themselves and look at the variant.
    if (emission == nullptr) throw std::logic_error("the source ended");
    return std::move(*emission);
}

// The payload is dereferenced without a check, so the envelope must carry audio. Keep the envelope
// alive while the reference is in use; a temporary emission lasts just to the end of its full
// expression.
const frame::SharedLineagedAudioFrame& audio_of(const graph::SignalEnvelope& envelope) {
    return *envelope.payload.as_audio();
}

// The checks run in the order rate, channels, capacity, frame samples, overflow, and the first
// failure is the one reported. Cases with two faults pin this down: rate 0 with three channels
// names the rate, and capacity 64 with no frame samples names the capacity.
TEST(AudioInputConfig, ChecksInOrder) {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    const std::string overflow = "audio input frame sample count overflows the platform size";
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint8_t channels;
        std::uint64_t capacity;
        std::uint64_t frame_samples;
        std::string error;  // empty: accepted
    };
    // The samples of one frame over all channels must fit 32 bits. Mono with 2^32 - 1 samples is
    // just accepted and 2^32 is refused; stereo is refused from 2^31 samples, since 2 × 2^31 =
    // 2^32. With 2^63 stereo samples the product would be 2^64 and wrap to 0 in 64 bits, so the
    // multiplication itself has to be guarded, not only its result.
    const std::vector<Case> cases = {
        {"mono", 48'000, 1, 4, 480, ""},
        {"stereo", 44'100, 2, 1, 441, ""},
        {"zero rate before bad channels", 0, 3, 4, 480, "audio input sample rate must be non-zero"},
        {"no channels", 48'000, 0, 4, 480, "audio input currently supports mono or stereo PCM"},
        {"three channels", 48'000, 3, 4, 480, "audio input currently supports mono or stereo PCM"},
        {"capacity 0", 48'000, 1, 0, 480, "audio input capacity must be between 1 and 63 frames"},
        {"capacity 63", 48'000, 1, 63, 480, ""},
        {"capacity 64", 48'000, 1, 64, 480, "audio input capacity must be between 1 and 63 frames"},
        {"capacity before frame size", 48'000, 1, 64, 0, "audio input capacity must be between 1 and 63 frames"},
        {"zero frame samples", 48'000, 2, 4, 0, "audio input frame sample count must be non-zero"},
        {"frame × channels overflows 64 bits", 48'000, 2, 4, std::uint64_t{1} << 63, overflow},
        {"largest mono slot", 48'000, 1, 4, u32_max, ""},
        {"stereo beyond one slot", 48'000, 2, 4, (u32_max + 1) / 2, overflow},
        {"mono beyond one slot", 48'000, 1, 4, u32_max + 1, overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = AudioInputConfig::create(c.rate, c.channels, c.capacity, c.frame_samples);
        if (c.error.empty()) {
            ASSERT_TRUE(made) << to_string(made.error());
            EXPECT_EQ(made->samples_per_frame(), c.frame_samples * c.channels);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(to_string(made.error()), c.error);
        }
    }
    // `create` takes no sample format, so no case above can produce this error and its text is
    // checked on the enumerator.
    EXPECT_EQ(to_string(AudioInputConfigError::UnsupportedSampleFormat),
              "audio input currently supports F32 interleaved PCM");
    const AudioInputError wrapped = audio_input_error::InvalidConfiguration{AudioInputConfigError::ZeroSampleRate};
    EXPECT_EQ(wrapped.to_string(), "invalid audio input configuration: audio input sample rate must be non-zero");
}

// Only the port's channel layout follows the channel count; the type id, both revision numbers,
// the partition and the port name must be the same for mono and stereo.
TEST(AudioInputFactory, ManifestDescribesOnePcmOutput) {
    for (const std::uint8_t channels : {1, 2}) {
        SCOPED_TRACE(int(channels));
        const auto factory = factory_for(config(channels, 4, 480, 48'000));
        const source::SourceManifest& manifest = factory->manifest();
        EXPECT_EQ(manifest.source_type_id().text(), "io.tindervox.source.pcm.v1");
        EXPECT_EQ(manifest.revision(), 1u);
        EXPECT_EQ(manifest.implementation_generation(), 1u);
        EXPECT_EQ(manifest.partition(), graph::ExecutionPartition::BlockingWorker);
        EXPECT_EQ(manifest.safety(), graph::ExecutionSafety::AllocationAllowed);
        ASSERT_EQ(manifest.outputs().size(), 1u);
        const graph::PortSpec& port = manifest.outputs()[0];
        EXPECT_EQ(port.name(), "audio");
        EXPECT_EQ(port.direction(), graph::PortDirection::Output);
        EXPECT_EQ(port.signal(), graph::SignalSpec{graph::SignalClass::pcm_audio()});
        EXPECT_EQ(port.media(), graph::MediaCaps::audio({
                                    .sample_rate_hz = 48'000,
                                    .frame_samples = 480,
                                    .channel_layout = channels == 1 ? graph::ChannelLayout::Mono
                                                                    : graph::ChannelLayout::Stereo,
                                    .format = graph::SampleFormat::F32Interleaved,
                                }));
        // Each pass has a registry of its own, so the two factories, which carry the same source
        // type id, never meet in one.
        source::SourceRegistry registry;
        EXPECT_TRUE(registry.register_factory(factory));
    }
}

// The input's settings come from the `AudioInputConfig` given to the factory, so the generic
// key-value configuration must be empty. Validation, creation and the registry all have to refuse
// a key with the same text, to which the registry adds its prefix. The text shows a fixed
// placeholder, not the key that was passed.
TEST(AudioInputFactory, RefusesEveryConfigurationKey) {
    const auto factory = factory_for(config());
    source::SourceRegistry registry;
    ASSERT_TRUE(registry.register_factory(factory));
    source::SourceConfig with_key;
    with_key.emplace("rate", util::SecretString("48000"));
    const std::string refusal =
        "invalid config '<configuration>': audio input does not accept public configuration fields";

    EXPECT_TRUE(factory->validate_config({}));
    const auto validated = factory->validate_config(with_key);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().to_string(), refusal);
    const auto created = factory->create(with_key);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), refusal);
    const auto through_registry = registry.validate_config("io.tindervox.source.pcm.v1", with_key);
    ASSERT_FALSE(through_registry);
    EXPECT_EQ(through_registry.error().to_string(), "invalid source configuration: " + refusal);
}

TEST(AudioInputFactory, ReservationsShareTheFormatButNotTheCapacity) {
    const auto factory = factory_for(config(2, 4, 480, 48'000));
    const std::string mismatch = "all audio inputs in one Session must use the same sample format and frame size";
    // Each of the three differs from the factory's format in one respect: the rate, the channel
    // count, or the frame size.
    for (const auto& other : {config(2, 4, 480, 44'100), config(1, 4, 480, 48'000), config(2, 4, 960, 48'000)}) {
        const auto refused = factory->reserve(other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), mismatch);
    }
    // The factory was made with capacity 4, yet reservations of 1 and 63 are both taken, because
    // capacity belongs to the single input and isn't part of the shared format.
    auto first = factory->reserve(config(2, 1, 480, 48'000));
    auto second = factory->reserve(config(2, 63, 480, 48'000));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_LT(first->writer.id(), second->writer.id());
    // The pool has one slot more than the queue holds frames: capacity 1 gives 2 slots, capacity
    // 63 gives 64. The extra one lets the host fill a buffer while the queue is full.
    EXPECT_EQ(first->writer.observations().buffer_slots, 2u);
    EXPECT_EQ(second->writer.observations().buffer_slots, 64u);
    EXPECT_EQ(second->writer.observations().available_buffers, 64u);
}

// Both inputs come from one factory and share a format, so the foreign buffer has the right size
// and can be told apart only by the input it belongs to. Each refusal must hand the buffer back
// and count as invalid on the writer that was asked to send it.
TEST(AudioInputWriter, SendChecksTheBufferInOrder) {
    const auto c = config(2, 4, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto stranger = bind(*factory, c, 2);
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr std::string_view finite_rule =
        ": every sample must be a finite number; replace NaN and infinite values (with 0.0, say) before writing";
    struct Case {
        std::string name;
        std::size_t samples;
        bool foreign;
        std::string error;  // empty: sent
        std::optional<std::pair<std::size_t, float>> bad_sample = std::nullopt;
    };
    // 959 samples are both uneven for two channels and short of 960, and the report names the
    // uneven count; 958 divides by two and so reaches the size check. The bad-sample index counts
    // interleaved samples, not channel groups, and the case at 959 shows that the scan covers the
    // last sample too.
    const std::vector<Case> cases = {
        {"no samples", 0, false, "audio buffer contains no samples"},
        {"half a channel group", 959, false, "interleaved sample count is not divisible by the channel count"},
        {"one group short", 958, false, "audio buffer contains 958 samples; expected exactly 960"},
        {"another input's buffer", 960, true, "audio buffer belongs to another audio input"},
        {"a NaN", 960, false, "audio buffer sample 0 is nan" + std::string(finite_rule), std::pair{0, nan}},
        {"an infinity", 960, false, "audio buffer sample 517 is inf" + std::string(finite_rule), std::pair{517, inf}},
        {"a negative infinity last", 960, false, "audio buffer sample 959 is -inf" + std::string(finite_rule),
         std::pair{959, -inf}},
        {"exactly one frame", 960, false, ""},
    };
    std::uint64_t invalid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seven of the eight cases draw on the writer's five slots. That works because a refused
        // buffer travels back inside `sent` and is released at the end of the pass.
        auto buffer = (c.foreign ? stranger : writer).try_acquire();
        ASSERT_TRUE(buffer);
        // A slot used by an earlier case must come back empty, with none of that case's samples
        // visible.
        EXPECT_TRUE(buffer->samples().empty());
        std::vector<float> samples(c.samples, 0.25f);
        if (c.bad_sample) samples[c.bad_sample->first] = c.bad_sample->second;
        ASSERT_TRUE(buffer->try_copy_from_slice(samples));
        auto sent = writer.try_send(std::move(*buffer));
        if (c.error.empty()) {
            EXPECT_TRUE(sent);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().error.to_string(), c.error);
        // Handed back as it was.
        EXPECT_EQ(sent.error().buffer.samples().size(), c.samples);
        // The count goes up by exactly one for each refusal, the foreign buffer included, and an
        // accepted send leaves it alone.
        EXPECT_EQ(writer.observations().invalid_total, ++invalid);
    }
    EXPECT_EQ(writer.observations().accepted_total, 1u);

    auto buffer = writer.try_acquire();
    ASSERT_TRUE(buffer);
    // The limit of 960 is 480 samples for each of two channels. One sample too many is refused at
    // the copy, before there is anything to send.
    const auto too_many = buffer->try_copy_from_slice(std::vector<float>(961, 0.0f));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().to_string(),
              "audio buffer capacity rejected the samples: audio buffer write of 961 samples exceeds capacity 960");
}

// Only the first frame takes its time from the clock; the second is placed at the first stamp plus
// 10 ms, although it is sent at least 25 ms later.
TEST(AudioInputWriter, FramesFollowTheFirstByExactlyTheirDuration) {
    const auto c = config(1, 4, 480, 48'000);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto driver = prepared_driver(*factory, context(1));
    ASSERT_TRUE(driver) << driver.error();

    const std::uint64_t before = timing::monotonic_timestamp_ns();
    send(writer, 1.0f);
    const std::uint64_t after = timing::monotonic_timestamp_ns();
    // However late the next frame comes, it continues the stream where the last one ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    send(writer, 2.0f);

    // Both frames are taken after the sleep, so the first stamp can lie between `before` and
    // `after` only if it was made when the frame was sent, not when the driver took it.
    const auto first = next_emission(**driver);
    const auto second = next_emission(**driver);
    const std::uint64_t t = audio_of(first.envelope).frame().timestamp_ns();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(audio_of(second.envelope).frame().timestamp_ns(), t + kFrameNs);
    // The stamp and the duration are each carried in more than one place, in the frame, its
    // lineage and the envelope's timing, and the copies must agree.
    for (const auto* emission : {&first, &second}) {
        const auto& timing = emission->envelope.timing;
        EXPECT_EQ(timing.source_timestamp_ns(), audio_of(emission->envelope).frame().timestamp_ns());
        EXPECT_EQ(timing.observed_timestamp_ns(), timing.source_timestamp_ns());
        EXPECT_EQ(timing.duration_ns(), kFrameNs);
        EXPECT_EQ(audio_of(emission->envelope).lineage().duration_ns, kFrameNs);
    }
}

// Where a frame's duration is no whole number of nanoseconds, the n-th frame is stamped from the
// samples sent before it (rounded to the nanosecond), not by adding rounded durations, so the
// stamps never drift from the audio; each duration reaches the next frame's stamp.
TEST(AudioInputWriter, StampsFollowTheSamplesSentBeforeThem) {
    struct Case {
        std::uint32_t rate;
        std::uint8_t channels;
        std::uint64_t frame_samples;
    };
    // One sample at 150 Hz lasts 6,666,666.67 ns. The stamps must run +6,666,667, +13,333,333,
    // +20,000,000, so the durations alternate between 6,666,667 and 6,666,666. Adding the rounded
    // 6,666,667 each time would be 66 ns off by frame 199. The last case divides evenly and serves
    // as the plain one.
    const Case cases[] = {{11'025, 1, 110}, {150, 1, 1}, {44'099, 2, 440}, {8'001, 1, 160}, {48'000, 1, 480}};
    constexpr std::uint64_t frames = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // Capacity 1 is enough, since the loop takes each frame out before it sends the next.
        const auto cfg = config(c.channels, 1, c.frame_samples, c.rate);
        const auto factory = factory_for(cfg);
        auto writer = bind(*factory, cfg, 1);
        auto driver = prepared_driver(*factory, context(1));
        ASSERT_TRUE(driver) << driver.error();
        std::vector<std::uint64_t> stamps;
        std::vector<std::uint64_t> durations;
        for (std::uint64_t k = 0; k < frames; ++k) {
            send(writer, 1.0f);
            const auto emission = next_emission(**driver);
            stamps.push_back(audio_of(emission.envelope).frame().timestamp_ns());
            durations.push_back(emission.envelope.timing.duration_ns().value_or(0));
        }
        for (std::uint64_t k = 1; k < frames; ++k) {
            // Half the rate is added before the division so that it rounds to the nearest
            // nanosecond instead of down. The product is formed in 128 bits, so it can't overflow
            // if the cases grow.
            const auto elapsed = static_cast<std::uint64_t>(
                (static_cast<unsigned __int128>(k * c.frame_samples) * 1'000'000'000 + c.rate / 2) / c.rate);
            ASSERT_EQ(stamps[k], stamps[0] + elapsed) << "frame " << k;
            // A duration is compared with the distance to the following stamp, so the very last
            // frame's duration has nothing to be checked against.
            ASSERT_EQ(durations[k - 1], stamps[k] - stamps[k - 1]) << "frame " << k - 1;
        }
    }
}

// A writer stamps its first frame when it sends it, possibly before the session began; the driver
// moves the whole stream so that it starts no earlier than the session's origin, every frame still
// one duration after the one before.
TEST(AudioInputDriver, FramesSentBeforeTheSessionBeganStartAtItsOrigin) {
    struct Case {
        const char* name;
        std::int64_t origin_after_first_send_ms;  // where the session's origin lies
        bool moved;
    };
    // The margin of 200 ms in the first case must be longer than the three sends take to get
    // going: the first frame has to be stamped before the origin for the move to happen. In the
    // second case the stamps already lie after the origin and must stay as they are.
    const std::vector<Case> cases = {
        {"origin after the first send", 200, true},
        {"origin before the first send", -200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cfg = config(1, 4, 480, 48'000);
        const auto factory = factory_for(cfg);
        auto writer = bind(*factory, cfg, 1);
        const std::uint64_t before = timing::monotonic_timestamp_ns();
        // The clock counts from the process's start, so an origin before the first send stops at 0.
        const std::int64_t origin_ns =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(before) + c.origin_after_first_send_ms * 1'000'000);
        const auto origin = static_cast<std::uint64_t>(origin_ns);
        // The driver learns the origin at preparation, before a frame is sent; the writer isn't
        // told of it and stamps by the clock alone.
        auto ctx = context(1);
        ctx.timeline_origin_ns = origin;
        auto driver = prepared_driver(*factory, ctx);
        ASSERT_TRUE(driver) << driver.error();
        for (float value : {1.0f, 2.0f, 3.0f}) send(writer, value);
        const std::uint64_t after = timing::monotonic_timestamp_ns();

        std::vector<std::uint64_t> stamps;
        for (int i = 0; i < 3; ++i) {
            const auto emission = next_emission(**driver);
            const auto& audio = audio_of(emission.envelope);
            // Moving the stream has to change the frame, its lineage and the envelope's timing
            // together, or the receiver would see two different times for the same audio.
            EXPECT_EQ(audio.lineage().timestamp_ns, audio.frame().timestamp_ns());
            EXPECT_EQ(emission.envelope.timing.source_timestamp_ns(), audio.frame().timestamp_ns());
            stamps.push_back(audio.frame().timestamp_ns());
        }
        // A moved stream starts at the origin exactly, while an unmoved one is only known to lie
        // between the two clock readings around the sends.
        if (c.moved) {
            EXPECT_EQ(stamps[0], origin);
        } else {
            EXPECT_GE(stamps[0], before);
            EXPECT_LE(stamps[0], after);
        }
        EXPECT_EQ(stamps[1], stamps[0] + kFrameNs);
        EXPECT_EQ(stamps[2], stamps[0] + 2 * kFrameNs);
    }
}

// One input runs into both of its limits here. The first frame fills the queue, so the second send
// is refused; the refused buffer keeps the second slot, so the third acquisition finds the pool
// empty. The host gets the same "full" error for both, and both add to `full_total`.
TEST(AudioInputWriter, CapacityOneLeavesOneBufferToFill) {
    const auto c = config(1, 1, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);  // bound, but nothing consumes

    send(writer, 1.0f);
    auto second = writer.try_acquire();
    ASSERT_TRUE(second) << "the pool has one slot more than the edge";
    ASSERT_TRUE(second->try_copy_from_slice(std::vector<float>(480, 2.0f)));
    auto refused = writer.try_send(std::move(*second));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.to_string(), "audio input is full");
    // The samples come back untouched, so the host can retry without filling the buffer again.
    EXPECT_EQ(refused.error().buffer.samples()[0], 2.0f);

    // `refused` still owns the second slot at this point. Were it destroyed before this line, the
    // acquisition would succeed.
    const auto third = writer.try_acquire();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().to_string(), "audio input is full");
    const auto seen = writer.observations();
    EXPECT_EQ(seen.capacity_frames, 1u);
    EXPECT_EQ(seen.buffer_slots, 2u);
    EXPECT_EQ(seen.available_buffers, 0u);
    EXPECT_EQ(seen.accepted_total, 1u);
    EXPECT_EQ(seen.full_total, 2u) << "the refused send and the refused acquisition";
    EXPECT_EQ(seen.invalid_total, 0u);
    EXPECT_FALSE(seen.cancelled);
    EXPECT_FALSE(seen.closed);
}

// The mark belongs to the buffer and takes effect only when the buffer is accepted. If the refused
// send used it up, the retried frame would look continuous with the one before it.
TEST(AudioInputWriter, RefusedFullSendKeepsItsDiscontinuityForTheRetry) {
    const auto c = config(1, 1, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto driver = prepared_driver(*factory, context(1));
    ASSERT_TRUE(driver);

    send(writer, 1.0f);
    auto marked = filled(writer, 2.0f);
    marked.set_discontinuity(true);
    auto refused = writer.try_send(std::move(marked));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().buffer.discontinuity());

    // Taking the first frame makes room in the queue, which is what lets the retry through.
    const auto first = next_emission(**driver);
    ASSERT_TRUE(writer.try_send(std::move(refused.error().buffer)));
    const auto second = next_emission(**driver);
    EXPECT_EQ(first.envelope.lineage->discontinuity_epoch(), 0u);
    EXPECT_EQ(second.envelope.lineage->discontinuity_epoch(), 1u);
    // The refused attempt uses up no sequence number: the accepted frames are 0 and 1, and the
    // epoch rises from 0 to 1 only with the second.
    EXPECT_EQ(second.envelope.lineage->sequence_number(), 1u);
    EXPECT_EQ(audio_of(second.envelope).lineage().discontinuity_epoch, 1u);
}

// Sending for an output adds a check to the plain send. A superseded output drops the buffer and
// is counted in its own total, an output of another input counts as invalid, and a refusal by the
// plain send's own checks returns the buffer.
TEST(AudioInputWriter, SupersededGenerationsAreRefused) {
    const auto c = config(1, 4, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto other = bind(*factory, c, 2);

    const auto first = writer.begin_output_generation();
    // Beginning a generation supersedes the one before it at once, without a frame having to be
    // sent.
    const auto second = writer.begin_output_generation();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->generation(), 1u);
    EXPECT_EQ(second->generation(), 2u);
    EXPECT_FALSE(first->is_active());

    // Read before `filled` takes a slot. The audio of a superseded output is of no further use, so
    // the buffer goes back to the pool instead of to the caller, and the number must be the same
    // again afterwards.
    const auto available = writer.observations().available_buffers;
    auto stale = writer.try_send_for_output(*first, filled(writer, 1.0f));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().error.to_string(), "audio output 1 was cancelled");
    EXPECT_FALSE(stale.error().buffer.has_value());
    EXPECT_EQ(writer.cancelled_output_writes_total(), 1u);
    EXPECT_EQ(writer.observations().available_buffers, available);

    // The other input numbers its generations separately, so the number alone can't tell whose
    // output this is. The refusal has to name the wrong input, not a cancelled output.
    const auto foreign_output = other.begin_output_generation();
    ASSERT_TRUE(foreign_output);
    auto foreign = writer.try_send_for_output(*foreign_output, filled(writer, 1.0f));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().error.to_string(), "audio output belongs to another audio input");
    // Still 1 after two refusals, which shows that the stale send above was not counted as
    // invalid.
    EXPECT_EQ(writer.observations().invalid_total, 1u);

    EXPECT_TRUE(writer.try_send_for_output(*second, filled(writer, 1.0f)));
    // A refusal of the plain send comes back with its buffer.
    auto bad = writer.try_send_for_output(*second, filled(writer, 1.0f, 3));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().error.to_string(), "audio buffer contains 3 samples; expected exactly 480");
    ASSERT_TRUE(bad.error().buffer.has_value());
    // Of the four sends only the one for the current generation with a full frame was accepted.
    EXPECT_EQ(writer.observations().accepted_total, 1u);
}

// The writer's check at send time isn't enough, because a generation can be superseded while its
// frame waits in the queue. The driver therefore checks again when it takes a frame, and skips and
// counts the stale ones.
TEST(AudioInputDriver, DiscardsFramesOfGenerationsSupersededInFlight) {
    const auto c = config(1, 4, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto driver = prepared_driver(*factory, context(1));
    ASSERT_TRUE(driver);

    const auto first = writer.begin_output_generation();
    ASSERT_TRUE(writer.try_send_for_output(*first, filled(writer, 1.0f)));
    const auto kept = next_emission(**driver);
    ASSERT_TRUE(audio_of(kept.envelope).output_generation().has_value());
    EXPECT_EQ(audio_of(kept.envelope).output_generation()->generation(), 1u);

    // Sent while current, superseded before the session took it.
    ASSERT_TRUE(writer.try_send_for_output(*first, filled(writer, 2.0f)));
    const auto second = writer.begin_output_generation();
    ASSERT_TRUE(writer.try_send_for_output(*second, filled(writer, 3.0f)));
    // One call steps over the queued frame of value 2.0 and returns the one of value 3.0.
    const auto after = next_emission(**driver);
    EXPECT_EQ(writer.discarded_output_frames_total(), 1u);
    EXPECT_EQ(audio_of(after.envelope).frame().samples()[0], 3.0f);
    // The discarded frame keeps its number 1, so the receiver sees 0 and then 2, and the epoch
    // goes up to account for the hole.
    EXPECT_EQ(after.envelope.lineage->sequence_number(), 2u);
    EXPECT_EQ(after.envelope.lineage->discontinuity_epoch(), 1u);

    // The gap is a discontinuity, so the stream still passes continuity tracking.
    graph::SignalContinuityTracker tracker;
    ASSERT_TRUE(tracker.observe(kept.envelope));
    const auto outcome = tracker.observe(after.envelope);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(outcome->discontinuity_epoch_advanced);
}

// The source id 9 comes from the bound instance and the stream id from the identity given for the
// "audio" output. Using different values for session, stream and source makes a mix-up between
// them visible.
TEST(AudioInputDriver, EnvelopeCarriesTheSessionIdentities) {
    const auto c = config(2, 4, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 9);
    auto driver = prepared_driver(*factory, context(9));
    ASSERT_TRUE(driver);
    send(writer, 0.5f);

    const auto emission = next_emission(**driver);
    EXPECT_EQ(emission.output, "audio");
    EXPECT_FALSE(emission.terminal);
    const graph::SignalEnvelope& envelope = emission.envelope;
    EXPECT_TRUE(envelope.validate());
    EXPECT_EQ(envelope.signal, graph::SignalSpec{graph::SignalClass::pcm_audio()});
    ASSERT_TRUE(envelope.lineage);
    // The parentheses around the expected value are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(envelope.lineage->fields(), (graph::SignalLineage::Fields{
                                              .session_id = kSessionId,
                                              .stream_id = kStreamId,
                                              .source_id = 9,
                                              .clock_id = 1,
                                              .sequence_number = 0,
                                              .source_generation = 1,
                                              .discontinuity_epoch = 0,
                                              .policy_epoch = 0,
                                          }));
    const auto& frame = audio_of(envelope).frame();
    EXPECT_EQ(frame.stream_id(), kStreamId);
    EXPECT_EQ(frame.source_id(), 9u);
    EXPECT_EQ(frame.sample_rate_hz(), 48'000u);
    EXPECT_EQ(frame.channels(), 2u);
    // The count covers both channels: 480 × 2 = 960.
    EXPECT_EQ(frame.sample_count(), 960u);
    // A frame sent through the plain `try_send` belongs to no output generation, so the driver has
    // none to check it against.
    EXPECT_FALSE(audio_of(envelope).output_generation().has_value());
    EXPECT_GE(envelope.timing.session_timestamp_ns(), *envelope.timing.source_timestamp_ns());
}

TEST(AudioInputDriver, PreparationAndIdentityFailures) {
    const auto c = config();
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);

    // This failure must not use up the reservation of instance 1, which is still needed by the
    // driver prepared further down.
    const auto anonymous = prepared_driver(*factory, std::nullopt);
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error(), "audio input requires a Session identity");
    const auto unreserved = prepared_driver(*factory, context(2));
    ASSERT_FALSE(unreserved);
    EXPECT_EQ(unreserved.error(), "audio input reservation is absent or consumed");

    // A driver that was created but not prepared has no receiver, so `next` must return an error
    // at once instead of waiting for frames.
    auto unprepared = factory->create({}).value();
    const auto early = unprepared->next({});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "audio input receiver is not prepared");

    auto driver = prepared_driver(*factory, context(1, false));
    ASSERT_TRUE(driver);
    // The first successful preparation took the reservation, so a second driver for the same
    // instance is refused, although its context is complete.
    const auto again = prepared_driver(*factory, context(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "audio input reservation is absent or consumed");
    // The frame has to be queued first. With the writer open and the queue empty, `next` would
    // wait and not get as far as looking up the output's identity.
    send(writer, 1.0f);
    const auto nameless = (*driver)->next({});
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error(), "audio input output identity is absent");
}

// Closing the writer stops new frames but leaves the queue alone: the two frames already sent come
// out in order, and only then does the source end.
TEST(AudioInputDriver, EndsOnceTheWriterIsGoneAndDrained) {
    const auto c = config();
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto driver = prepared_driver(*factory, context(1));
    ASSERT_TRUE(driver);
    send(writer, 1.0f);
    send(writer, 2.0f);
    writer.close();
    EXPECT_TRUE(writer.observations().closed);

    EXPECT_EQ(audio_of(next_emission(**driver).envelope).frame().samples()[0], 1.0f);
    EXPECT_EQ(audio_of(next_emission(**driver).envelope).frame().samples()[0], 2.0f);
    // The closed writer is what lets this call return. With it open, the driver would wait here
    // for a third frame.
    const auto end = (*driver)->next({});
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<source::SourceEnd>(*end));
}

// Asked to finish, the driver refuses the host's further sends as cancelled but still emits what
// was already queued, then ends.
TEST(AudioInputDriver, AFinishRequestHandsOnWhatIsQueuedAndRefusesMore) {
    const auto c = config();
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto driver = prepared_driver(*factory, context(1));
    ASSERT_TRUE(driver);
    send(writer, 1.0f);
    send(writer, 2.0f);
    // One object carries two separate signals. A finish request lets the queue run out, and it
    // must not read as a cancellation, which would stop the source sooner.
    source::SourceCancellation cancellation;
    cancellation.request_finish();
    EXPECT_FALSE(cancellation.is_cancelled());

    EXPECT_EQ(audio_of(next_emission(**driver, cancellation).envelope).frame().samples()[0], 1.0f);
    // This is checked while the second frame is still queued, so the host is refused as soon as
    // the driver has seen the request, not only once the queue is empty.
    const auto refused = writer.try_acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "audio input Session was cancelled");
    EXPECT_EQ(audio_of(next_emission(**driver, cancellation).envelope).frame().samples()[0], 2.0f);
    const auto end = (*driver)->next(cancellation);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<source::SourceEnd>(*end));
    // A cancellation after the finish request still wins.
    cancellation.cancel();
    EXPECT_TRUE(cancellation.is_cancelled());
    EXPECT_TRUE(cancellation.is_finish_requested());
}

// The host is told "cancelled" if the session's cancellation had been raised when the input ended,
// and "closed" if the driver or the host just closed it. The `closed` flag is set either way, so
// only `cancelled` tells the two apart.
TEST(AudioInputWriter, HowAnInputEndsDecidesWhatTheHostHears) {
    struct Case {
        std::string name;
        // What ends the input, given the factory, the writer and a prepared driver.
        std::function<void(AudioInputFactory&, AudioInputWriter&, source::SourceDriver&)> end;
        std::string refusal;
        bool cancelled;
        bool closed;
    };
    // The driver gets the cancellation through `start` or `next` and must still consult it in
    // `close`, since the worker may stop without calling `next` again. The start case that never
    // cancels is the counterpart: having been started isn't enough to report a cancellation.
    const std::vector<Case> cases = {
        {"the session stops while the driver waits",
         [](AudioInputFactory&, AudioInputWriter&, source::SourceDriver& driver) {
             source::SourceCancellation cancellation;
             cancellation.cancel();
             // The queue is empty and the writer open, so this returns only because of the
             // cancellation.
             ASSERT_TRUE(driver.next(cancellation));
             ASSERT_TRUE(driver.close());
         },
         "audio input Session was cancelled", true, true},
        {"the session stops between two frames",
         [](AudioInputFactory&, AudioInputWriter& writer, source::SourceDriver& driver) {
             source::SourceCancellation cancellation;
             send(writer, 1.0f);
             (void)next_emission(driver, cancellation);
             // The worker sees the cancellation itself and closes the driver without another `next`.
             cancellation.cancel();
             ASSERT_TRUE(driver.close());
         },
         "audio input Session was cancelled", true, true},
        {"the session cancels the worker before its first `next`",
         [](AudioInputFactory&, AudioInputWriter&, source::SourceDriver& driver) {
             source::SourceCancellation cancellation;
             driver.start(cancellation);
             cancellation.cancel();
             ASSERT_TRUE(driver.close());
         },
         "audio input Session was cancelled", true, true},
        {"the driver closes", [](AudioInputFactory&, AudioInputWriter&,
                                 source::SourceDriver& driver) { ASSERT_TRUE(driver.close()); },
         "audio input is closed", false, true},
        {"the driver closes after its start while the session runs",
         [](AudioInputFactory&, AudioInputWriter&, source::SourceDriver& driver) {
             driver.start(source::SourceCancellation{});
             ASSERT_TRUE(driver.close());
         },
         "audio input is closed", false, true},
        {"the host closes", [](AudioInputFactory&, AudioInputWriter& writer, source::SourceDriver&) { writer.close(); },
         "audio input is closed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config_used = config();
        const auto factory = factory_for(config_used);
        auto writer = bind(*factory, config_used, 1);
        auto driver = prepared_driver(*factory, context(1));
        ASSERT_TRUE(driver);
        // Taken and filled before the input ends, so that the send of a buffer the host already
        // held is tested as well as a new acquisition. Both must give the same reason.
        auto held = writer.try_acquire();
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->try_copy_from_slice(std::vector<float>(480, 0.0f)));

        // A failed fatal assertion inside `end` leaves only that function, so the checks below
        // still run and may fail as a consequence.
        c.end(*factory, writer, **driver);
        const auto acquired = writer.try_acquire();
        ASSERT_FALSE(acquired);
        EXPECT_EQ(acquired.error().to_string(), c.refusal);
        const auto sent = writer.try_send(std::move(*held));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().error.to_string(), c.refusal);
        EXPECT_EQ(writer.observations().cancelled, c.cancelled);
        EXPECT_EQ(writer.observations().closed, c.closed);
    }
}

// A reservation can go away before a driver takes it, by being cancelled or by a second bind for
// the same instance. Its writer then hears "closed" and not "cancelled", as no session was running
// that could have been cancelled.
TEST(AudioInputFactory, CancelledOrReplacedReservationsCloseTheirWriters) {
    const auto c = config();
    const auto factory = factory_for(c);
    auto cancelled = bind(*factory, c, 1);
    factory->cancel(graph::SourceInstanceId(1));
    EXPECT_EQ(cancelled.try_acquire().error().to_string(), "audio input is closed");
    EXPECT_TRUE(cancelled.observations().closed);
    // The cancelled reservation is gone from the factory as well, so no driver can be prepared for
    // that instance.
    EXPECT_FALSE(prepared_driver(*factory, context(1)));

    auto replaced = bind(*factory, c, 2);
    auto replacement = bind(*factory, c, 2);
    EXPECT_EQ(replaced.try_acquire().error().to_string(), "audio input is closed");
    EXPECT_TRUE(replaced.observations().closed);
    EXPECT_FALSE(replacement.observations().closed);
    // The driver must be connected to the later reservation; the frame sent through `replacement`
    // proves it.
    auto driver = prepared_driver(*factory, context(2));
    ASSERT_TRUE(driver);
    send(replacement, 4.0f);
    EXPECT_EQ(audio_of(next_emission(**driver).envelope).frame().samples()[0], 4.0f);
}

// The host may push from a thread where allocating is too costly, so acquiring, copying and
// sending are measured together, on success and on refusal. Samples, output generation and driver
// are set up before the measurement starts.
TEST(AudioInputWriter, PushingDoesNotAllocate) {
    const auto c = config(2, 4, 480);
    const auto factory = factory_for(c);
    auto writer = bind(*factory, c, 1);
    auto driver = prepared_driver(*factory, context(1));
    ASSERT_TRUE(driver);
    const source::SourceCancellation cancellation;
    const std::vector<float> samples(960, 0.5f);
    const auto output = writer.begin_output_generation();
    ASSERT_TRUE(output);
    (void)timing::monotonic_timestamp_ns();

    std::size_t allocations = 0;
    for (int i = 0; i < 200; ++i) {
        bool sent = false;
        {
            // The scope closes before the frame is taken from the driver, so allocations made
            // while emitting are left out of the count.
            test::AllocationScope scope;
            auto buffer = writer.try_acquire();
            if (buffer && buffer->try_copy_from_slice(samples)) {
                // Even passes use the plain send and odd ones the send for an output, so both
                // paths are measured over 100 frames each.
                sent = i % 2 == 0 ? writer.try_send(std::move(*buffer)).has_value()
                                  : writer.try_send_for_output(*output, std::move(*buffer)).has_value();
            }
            allocations += scope.allocations();
        }
        ASSERT_TRUE(sent) << i;
        (void)next_emission(**driver, cancellation);
    }
    // Refusals on a full edge and an empty pool allocate nothing either.
    for (int i = 0; i < 4; ++i) send(writer, 0.0f);
    {
        // The four sends before this filled the queue and left one of the five slots. It is
        // acquired, refused by the full queue and then kept alive in `refused`, so the next
        // acquisition meets an empty pool.
        test::AllocationScope scope;
        auto spare = writer.try_acquire();
        ASSERT_TRUE(spare);
        ASSERT_TRUE(spare->try_copy_from_slice(samples));
        auto refused = writer.try_send(std::move(*spare));
        // The outcomes are stored as plain flags and checked after the allocation count has been
        // read, which keeps the expectations themselves out of the measurement.
        const bool full = !refused && refused.error().error.is<audio_input_write_error::Full>();
        const bool empty_pool = !writer.try_acquire();
        allocations += scope.allocations();
        EXPECT_TRUE(full);
        EXPECT_TRUE(empty_pool);
    }
    EXPECT_EQ(allocations, 0u);
}

// The cancellation has to wake a driver that is blocked in `next` on an open, empty input; if it
// didn't, the join would hang. The host must then learn through its writer that the session was
// cancelled.
TEST(AudioInputRuntime, CancelWhileTheDriverWaitsForFrames) {
    const auto c = config();
    const auto factory = factory_for(c);
    source::SourceRegistry registry;
    ASSERT_TRUE(registry.register_factory(factory));
    auto writer = bind(*factory, c, 3);
    graph::RouteSettings route;
    // Room for exactly one mono frame: 480 samples of 4 bytes are 1920 bytes.
    route.max_payload_bytes = 480 * sizeof(float);
    auto prepared = prepare_session(registry, pcm_source_type_id, {},
                                    std::vector{SourceOutputBranchSpec{"audio", {route, 8}}}, context(3));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto runtime = std::move(prepared->runtime).start();
    ASSERT_TRUE(runtime);
    // Once one frame went through, the driver waits in `next` for the following one.
    send(writer, 1.0f);
    // The deadline keeps the test from spinning forever if the frame is lost; the assertion after
    // the loop then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runtime->counters()->emitted_total.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(runtime->counters()->emitted_total.load(), 1u);

    // Counters are read only after the join, when the source thread can no longer change them.
    runtime->cancellation().cancel();
    ASSERT_TRUE(runtime->join());
    EXPECT_EQ(runtime->counters()->cancellation_total.load(), 1u);
    EXPECT_EQ(runtime->counters()->emitted_total.load(), 1u);
    EXPECT_EQ(writer.try_acquire().error().to_string(), "audio input Session was cancelled");
    EXPECT_TRUE(writer.observations().cancelled);
    EXPECT_TRUE(writer.observations().closed);
}

// A host thread sends frames whose samples all hold the frame's index, and the test thread
// receives them and notes what it needs. This covers order, content, stamps, identities and the
// host's allocations across both thread changes.
TEST(AudioInputRuntime, HundredFramesFromAHostThreadArriveOneFrameApart) {
    constexpr std::uint64_t kFrames = 100;
    // The host keeps at most this many frames ahead of the receiver, so no branch ever overflows.
    constexpr std::uint64_t kWindow = 16;
    const auto c = config(1, 8, 480, 48'000);
    const auto factory = factory_for(c);
    source::SourceRegistry registry;
    ASSERT_TRUE(registry.register_factory(factory));
    // Bound under instance 7 before the session is prepared, because the context given below looks
    // up that same instance.
    auto writer = bind(*factory, c, 7);
    graph::RouteSettings route;
    route.max_payload_bytes = 480 * sizeof(float);
    auto prepared = prepare_session(registry, pcm_source_type_id, {},
                                    std::vector{SourceOutputBranchSpec{"audio", {route, 64}}}, context(7));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ASSERT_EQ(prepared->receivers.size(), 1u);
    auto& receiver = prepared->receivers[0].receiver;
    auto runtime = std::move(prepared->runtime).start();
    ASSERT_TRUE(runtime);

    // Raised by the receiving loop and read by the host to stay within the window: before frame 16
    // the host waits until `taken` is 1, before frame 17 until it is 2.
    std::atomic<std::uint64_t> taken{0};
    // Releases the host from each of its waiting loops when the test stops receiving, so that the
    // join can return.
    std::atomic<bool> give_up{false};
    // This string and the allocation count are plain variables written by the host, so they may be
    // read only after the join.
    std::string host_error;
    std::size_t host_allocations = 0;
    // The writer moves into the thread, which from here on is the only one to send and to close
    // the input.
    std::thread host([&, writer = std::move(writer)]() mutable {
        std::vector<float> samples(480);
        // The receiving loop grows `seen` at the same time, so an expected count of 0 relies on
        // the scope counting this thread alone.
        std::optional<test::AllocationScope> steady;
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            // The first eight frames are left out as warm-up; the count covers frames 8 to 99.
            if (k == 8) steady.emplace();
            while (k >= taken.load() + kWindow && !give_up) std::this_thread::yield();
            // The indices 0 to 99 are exact as floats, so the receiver can compare them with `==`.
            std::fill(samples.begin(), samples.end(), static_cast<float>(k));
            std::optional<AudioInputBuffer> buffer;
            while (!buffer && !give_up) {
                auto acquired = writer.try_acquire();
                if (acquired) {
                    buffer.emplace(std::move(*acquired));
                } else if (acquired.error().is<audio_input_write_error::Full>()) {
                    // An empty pool is normal here, as slots stay in use until the receiver lets
                    // go of its envelopes; the host just tries again. Any other refusal is final
                    // and ends the thread with its text recorded.
                    std::this_thread::yield();
                } else {
                    host_error = acquired.error().to_string();
                    return;
                }
            }
            // `give_up` is tested first for a reason: if it ended the loop above, the buffer may
            // be empty and must not be dereferenced.
            if (give_up || !buffer->try_copy_from_slice(samples)) return;
            for (;;) {
                auto sent = writer.try_send(std::move(*buffer));
                if (sent) break;
                if (!sent.error().error.is<audio_input_write_error::Full>() || give_up) {
                    host_error = sent.error().error.to_string();
                    return;
                }
                // The refused buffer comes back with its samples still in it, so the retry sends
                // the same frame without another acquisition or copy.
                buffer.emplace(std::move(sent.error().buffer));
                std::this_thread::yield();
            }
        }
        // Read before the writer is closed, so the cost of closing isn't part of the count.
        if (steady) host_allocations = steady->allocations();
        writer.close();
    });

    struct Seen {
        std::uint64_t sequence;
        std::uint64_t timestamp_ns;
        std::optional<std::uint64_t> source_timestamp_ns;
        std::uint64_t lineage_stream;
        std::uint64_t lineage_source;
        std::uint64_t lineage_session;
        bool samples_tell_the_frame;
    };
    std::vector<Seen> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
        auto envelope = receiver.try_recv();
        if (!envelope) {
            std::this_thread::yield();
            continue;
        }
        // Only facts are kept: holding the envelopes would hold the input's pool slots.
        const auto& audio = *(*envelope)->payload.as_audio();
        // The number of frames already seen is the value expected in this one: the third frame
        // must hold 2.0 throughout. A lost, repeated or swapped frame breaks the match.
        const auto value = static_cast<float>(seen.size());
        seen.push_back({audio.frame().sequence_number(), audio.frame().timestamp_ns(),
                        (*envelope)->timing.source_timestamp_ns(), (*envelope)->lineage->stream_id(),
                        (*envelope)->lineage->source_id(), (*envelope)->lineage->session_id(),
                        std::all_of(audio.frame().samples().begin(), audio.frame().samples().end(),
                                    [value](float s) { return s == value; })});
        // Counted only once the facts are noted; this opens the window for the host by one frame.
        taken.fetch_add(1);
    }
    // If all frames arrived, the last send has already succeeded and this can't cut the host
    // short. After a timeout it frees the host from its loops.
    give_up = true;
    host.join();
    ASSERT_EQ(seen.size(), kFrames) << host_error;
    EXPECT_EQ(host_error, "");

    const std::uint64_t t = seen[0].timestamp_ns;
    // The stamps are compared with the first one and not with their neighbours, so small errors
    // can't add up unseen: frame 99 must lie exactly 990,000,000 ns after frame 0.
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(seen[k].sequence, k);
        EXPECT_EQ(seen[k].timestamp_ns, t + k * kFrameNs);
        EXPECT_EQ(seen[k].source_timestamp_ns, t + k * kFrameNs);
        EXPECT_EQ(seen[k].lineage_stream, kStreamId);
        EXPECT_EQ(seen[k].lineage_source, 7u);
        EXPECT_EQ(seen[k].lineage_session, kSessionId);
        EXPECT_TRUE(seen[k].samples_tell_the_frame);
    }
    // The host closed its writer, so the source ends by itself.
    ASSERT_TRUE(runtime->join());
    const auto& counters = *runtime->counters();
    EXPECT_EQ(counters.emitted_total.load(), kFrames);
    EXPECT_EQ(counters.dropped_total.load(), 0u);
    // A source that ends because its host closed the writer isn't counted as cancelled, unlike the
    // one in the test before.
    EXPECT_EQ(counters.cancellation_total.load(), 0u);
    EXPECT_TRUE(receiver.is_abandoned());
    EXPECT_EQ(host_allocations, 0u);
}

}  // namespace
}  // namespace tindervox::session::extensions::audio_input
