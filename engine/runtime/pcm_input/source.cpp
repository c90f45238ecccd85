// The pushed PCM source factory and driver.
#include "engine/runtime/pcm_input/source.h"

#include <limits>
#include <utility>

#include "engine/model/frame/audio_frame.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/typed/signal_edge.h"
#include "engine/runtime/typed/wakeup_slot.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/saturating.h"

namespace tindervox::session::extensions::audio_input {
namespace {

// Carries PCM frames pushed by a host into a session as signal envelopes. `reserve` makes both
// ends of an edge plus their shared state, `bind` files the session's end under a source instance,
// and a driver's `prepare` takes it out again, so `bind` has to come before `prepare`. From then
// on `next` pops items, drops those of superseded output and hands the rest to `emit`, which
// stamps identity, time and lineage on them. The mutex guards just the map of waiting inputs;
// after `prepare` the two sides meet through the edge and the atomics of the shared state.
constexpr std::uint32_t manifest_revision = 1;
constexpr std::uint32_t manifest_implementation_generation = 1;
// Pushed frames are stamped on the process monotonic clock and form one generation of their source.
constexpr std::uint32_t monotonic_clock_id = 1;
// Written into both lineages of an emitted frame, so the frame and its envelope agree on the
// generation.
constexpr std::uint32_t pushed_source_generation = 1;

// Writer ids are unique in the process; the last value is never handed out.
std::atomic<std::uint64_t> next_writer_id{1};

// Claims the next id with a compare-exchange loop instead of a fetch_add, because an add would
// step past the maximum and wrap round to 0, after which old ids would be issued again. Here the
// counter stops at the maximum and later calls get nullopt.
std::optional<std::uint64_t> take_writer_id() noexcept {
    std::uint64_t current = next_writer_id.load();
    // A failed exchange reloads `current`, so the limit is checked again on the fresh value. If
    // two threads both read 7, one takes 7 and the other retries and takes 8.
    do {
        if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    } while (!next_writer_id.compare_exchange_weak(current, current + 1));
    return current;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one; the return after it covers a value that matches no case.
source::SourceManifestError manifest_error(graph::PortSpecError error) noexcept {
    switch (error) {
        case graph::PortSpecError::EmptyName: return source::SourceManifestError::EmptyOutputName;
        case graph::PortSpecError::InvalidSignal: return source::SourceManifestError::InvalidOutputSignal;
        case graph::PortSpecError::SignalMediaMismatch: return source::SourceManifestError::OutputSignalMediaMismatch;
    }
    return source::SourceManifestError::InvalidOutputSignal;
}

util::Result<void, graph::ConfigError> check_no_configuration(const source::SourceConfig& config) {
    if (config.empty()) return {};
    return util::fail(graph::ConfigError::invalid_value("<configuration>",
                                                        "audio input does not accept public configuration fields"));
}

}  // namespace

// Builds the manifest in steps, type id, then port, then manifest, and turns the error of each
// step into an AudioInputError. No factory exists until all three have succeeded.
util::Result<std::shared_ptr<AudioInputFactory>, AudioInputError> AudioInputFactory::create(
    const AudioInputConfig& config) {
    auto type_id = source::SourceTypeId::create(pcm_source_type_id);
    if (!type_id) return util::fail(AudioInputError(audio_input_error::InvalidIdentity{type_id.error()}));
    const graph::AudioCaps caps{
        .sample_rate_hz = config.sample_rate_hz(),
        .frame_samples = config.frame_samples(),
        .channel_layout = config.channels() == 1 ? graph::ChannelLayout::Mono : graph::ChannelLayout::Stereo,
        .format = graph::SampleFormat::F32Interleaved,
    };
    auto port = graph::PortSpec::create(std::string(audio_output_name), graph::PortDirection::Output,
                                        graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                        graph::MediaCaps::audio(caps), graph::PortMultiplicity::One, true);
    if (!port) return util::fail(AudioInputError(audio_input_error::ManifestFailed{manifest_error(port.error())}));
    auto manifest = source::SourceManifest::create(
        std::move(*type_id), manifest_revision, manifest_implementation_generation, {std::move(*port)},
        graph::ExecutionPartition::BlockingWorker, graph::ExecutionSafety::AllocationAllowed);
    if (!manifest) return util::fail(AudioInputError(audio_input_error::ManifestFailed{manifest.error()}));
    // make_shared needs a public constructor. The private tag type, whose own constructor is
    // explicit, still keeps callers outside the class from using it.
    return std::make_shared<AudioInputFactory>(PrivateTag{}, config, std::move(*manifest));
}

// The map of waiting inputs is created once here and shared by pointer with the drivers, so a
// driver can still reach it after the factory is gone.
AudioInputFactory::AudioInputFactory(PrivateTag, const AudioInputConfig& config, source::SourceManifest manifest)
    : sample_rate_hz_(config.sample_rate_hz()),
      channels_(config.channels()),
      frame_samples_(config.frame_samples()),
      manifest_(std::move(manifest)),
      pending_(std::make_shared<PendingAudioInputs>()) {}

// The format is compared before an id is taken, so a refused configuration uses up no writer id.
util::Result<AudioInputReservation, AudioInputError> AudioInputFactory::reserve(const AudioInputConfig& config) const {
    if (config.sample_rate_hz() != sample_rate_hz_ || config.channels() != channels_ ||
        config.frame_samples() != frame_samples_) {
        return util::fail(AudioInputError(audio_input_error::FormatMismatch{}));
    }
    const std::optional<std::uint64_t> writer_id = take_writer_id();
    if (!writer_id) return util::fail(AudioInputError(audio_input_error::IdentityExhausted{}));

    const std::uint32_t samples = config.samples_per_frame();
    // The payload limit is one frame in bytes: 960 samples of a 4-byte float give 3840. The
    // multiplication saturates rather than wrapping to a small limit.
    auto [sender, receiver] = runtime::typed::SignalEdge::bounded_with_payload_limit<AudioInputEdgeItem>(
        config.capacity_frames(), util::saturating_mul(std::uint64_t{samples}, std::uint64_t{sizeof(float)}));
    // One slot more than the edge holds, so that the host can fill a buffer while the edge is full.
    auto pool = frame::AudioBufferPool::create(config.capacity_frames() + 1, samples);
    auto state = std::make_shared<AudioInputSharedState>();
    // Braced initialisers are evaluated left to right, so the writer copies `state` before the
    // pending half moves it away. Swapping the two elements would hand the writer a null pointer.
    return AudioInputReservation{
        AudioInputWriter(std::move(pool), state, frame::OutputGeneration::make_counter(), *writer_id, config,
                         std::move(sender)),
        PendingAudioInput{std::move(receiver), std::move(state)},
    };
}

AudioInputWriter AudioInputFactory::bind(graph::SourceInstanceId instance, AudioInputReservation reservation) {
    // Declared outside the locked block so that a displaced input is destroyed after the mutex is
    // released, and its teardown does not hold up other users of the map.
    std::optional<PendingAudioInput> replaced;
    {
        std::lock_guard lock(pending_->mutex);
        // try_emplace leaves its argument unmoved when the key already exists, which is why
        // `reservation.pending` can still be moved into place by the exchange below.
        auto [it, inserted] = pending_->inputs.try_emplace(instance, std::move(reservation.pending));
        if (!inserted) {
            replaced = std::exchange(it->second, std::move(reservation.pending));
        }
    }
    return std::move(reservation.writer);
}

void AudioInputFactory::cancel(graph::SourceInstanceId instance) {
    // Must stay above the lock: locals are destroyed in reverse order, so the mutex is released
    // first and the extracted input is torn down after it. An instance that was never bound, or
    // that a driver has already taken, leaves this empty.
    std::optional<PendingAudioInput> cancelled;
    std::lock_guard lock(pending_->mutex);
    if (auto node = pending_->inputs.extract(instance)) cancelled.emplace(std::move(node.mapped()));
}

util::Result<void, graph::ConfigError> AudioInputFactory::validate_config(const source::SourceConfig& config) const {
    return check_no_configuration(config);
}

util::Result<std::unique_ptr<source::SourceDriver>, std::string> AudioInputFactory::create(
    const source::SourceConfig& config) const {
    if (auto valid = check_no_configuration(config); !valid) return util::fail(valid.error().to_string());
    // The driver is not tied to an instance yet. It gets the whole map and picks its input in
    // `prepare`, when the session tells it the source id.
    return std::make_unique<AudioInputDriver>(pending_, sample_rate_hz_, channels_);
}

AudioInputDriver::AudioInputDriver(std::shared_ptr<PendingAudioInputs> pending, std::uint32_t sample_rate_hz,
                                   std::uint8_t channels) noexcept
    : pending_(std::move(pending)), sample_rate_hz_(sample_rate_hz), channels_(channels) {}

// Extracting the entry under the lock makes a reservation good for one driver: a second `prepare`
// for the same source id finds nothing and fails. The members are assigned only after that check,
// so a set `receiver_` implies a set `state_`, which `next` relies on.
util::Result<void, std::string> AudioInputDriver::prepare(const source::SourcePrepareContext& context) {
    if (!context.session) return util::fail(std::string("audio input requires a Session identity"));
    std::optional<PendingAudioInput> input;
    {
        std::lock_guard lock(pending_->mutex);
        if (auto node = pending_->inputs.extract(graph::SourceInstanceId(context.session->source_id))) {
            input.emplace(std::move(node.mapped()));
        }
    }
    if (!input) return util::fail(std::string("audio input reservation is absent or consumed"));
    receiver_.emplace(std::move(input->receiver));
    state_ = std::move(input->state);
    session_ = *context.session;
    return {};
}

// Has to run on the thread that will park in `next`, since it registers the calling thread. Later
// calls do nothing, and so does a call before `prepare`, which leaves the first prepared call to
// do the work.
void AudioInputDriver::keep(const source::SourceCancellation& cancellation) {
    if (cancellation_ || !receiver_) return;
    (void)receiver_->register_current_thread();
    cancellation_ = cancellation;
}

void AudioInputDriver::start(const source::SourceCancellation& cancellation) { keep(cancellation); }

util::Result<source::SourceNext, std::string> AudioInputDriver::next(const source::SourceCancellation& cancellation) {
    if (!receiver_) return util::fail(std::string("audio input receiver is not prepared"));
    keep(cancellation);
    for (;;) {
        // Checked before the pop, so a cancelled session ends at once and leaves queued frames
        // where they are, unlike a request to finish, which drains them.
        if (cancellation.is_cancelled()) {
            state_->cancelled.store(true, std::memory_order_release);
            return source::SourceEnd{};
        }
        // Asked to finish: refuse further sends as cancelled, hand on what is queued, then end.
        const bool finishing = cancellation.is_finish_requested();
        // Has to come before the pop and the look at `sends_in_flight`. Looking first would let a
        // send start unseen in between and leave its frame behind on the edge.
        if (finishing) state_->cancelled.store(true, std::memory_order_seq_cst);
        util::PopResult<AudioInputEdgeItem> popped = receiver_->recv_or_end();
        // The second pop closes a race: the first finds the edge empty, a sender then pushes and
        // lowers its count to 0, and only now is the count read. With a send still in flight the
        // code falls through to the Empty case, parks and looks again.
        if (finishing && popped.status == util::PopStatus::Empty &&
            state_->sends_in_flight.load(std::memory_order_seq_cst) == 0) {
            // No send can arrive any more; take what landed between the pop and the look.
            popped = receiver_->recv_or_end();
            if (popped.status == util::PopStatus::Empty) return source::SourceEnd{};
        }
        switch (popped.status) {
            case util::PopStatus::Item: {
                // `continue` restarts the outer loop, so cancellation is looked at again between
                // discarded frames. However many are dropped in a row, the flag records a single
                // gap.
                if (popped.item->output && !popped.item->output->is_active()) {
                    util::atomic_saturating_add(state_->discarded_output_frames_total, std::uint64_t{1});
                    gap_pending_ = true;
                    continue;
                }
                auto emitted = emit(std::move(*popped.item));
                // Sends are refused once finishing: what is still queued was accepted before.
                auto* emission = emitted ? std::get_if<source::SourceEmission>(&*emitted) : nullptr;
                // Uses the value read at the top of this pass, so a request to finish that arrives
                // during `emit` does not mark this frame.
                if (emission != nullptr && finishing) emission->accepted_before_finish = true;
                return emitted;
            }
            // Why the park ended does not matter, because the loop reads the cancellation and the
            // edge afresh. The time limit bounds how long a change that sends no wake-up goes
            // unnoticed.
            case util::PopStatus::Empty:
                (void)runtime::typed::current_thread_parker()->park_for(driver_idle_park_ms);
                continue;
            case util::PopStatus::Ended: return source::SourceEnd{};
        }
    }
}

util::Result<source::SourceNext, std::string> AudioInputDriver::emit(AudioInputEdgeItem item) {
    const source::SourceOutputIdentity* identity = session_.output(audio_output_name);
    if (identity == nullptr) return util::fail(std::string("audio input output identity is absent"));
    // The offset is never reset, so later frames stay in the new epoch. If all writer epochs are 0
    // and frames 5 and 6 are dropped, frame 7 goes out with epoch 1 and so does frame 8.
    if (gap_pending_) {
        epoch_offset_ = util::saturating_add(epoch_offset_, std::uint64_t{1});
        gap_pending_ = false;
    }
    const std::uint64_t epoch = util::saturating_add(item.discontinuity_epoch, epoch_offset_);
    // With an origin of 1000 and a first stamp of 900 the shift is 100, so a next frame stamped
    // 910 goes out as 1010. A first stamp at or after the origin fixes the shift at 0 for good.
    if (!timeline_shift_ns_) {
        const std::uint64_t origin = session_.timeline_origin_ns;
        timeline_shift_ns_ = item.timestamp_ns < origin ? origin - item.timestamp_ns : 0;
    }
    item.timestamp_ns = util::saturating_add(item.timestamp_ns, *timeline_shift_ns_);

    const frame::AudioFrameInfo info{
        .stream_id = identity->stream_id,
        .source_id = session_.source_id,
        .sequence_number = item.sequence_number,
        .timestamp_ns = item.timestamp_ns,
        .sample_rate_hz = sample_rate_hz_,
        .channels = channels_,
    };
    auto audio = frame::AudioFrame::try_new(info, std::move(item.slot));
    if (!audio) return util::fail(audio.error().to_string());
    std::optional<frame::OutputGeneration> generation;
    // The token travels with the frame, so its generation can still be checked after it has left
    // the driver.
    if (item.output) generation = item.output->token();
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio),
                                                       frame::FrameLineage{
                                                           .session_id = session_.session_id,
                                                           .source_id = session_.source_id,
                                                           .stem_id = 0,
                                                           .sequence_number = item.sequence_number,
                                                           .timestamp_ns = item.timestamp_ns,
                                                           .duration_ns = item.duration_ns,
                                                           .discontinuity_epoch = epoch,
                                                           .permission_epoch = 0,
                                                           .clock_id = monotonic_clock_id,
                                                           .source_generation = pushed_source_generation,
                                                       },
                                                       std::move(generation));
    if (!lineaged) return util::fail(std::string(to_string(lineaged.error())));
    auto shared = std::move(*lineaged).freeze();
    if (!shared) return util::fail(std::string("audio input frame slot is already shared"));

    // Repeats the identity, sequence number and epoch given to the frame lineage above; a change
    // to one has to be made in the other.
    auto lineage = graph::SignalLineage::try_new({
        .session_id = session_.session_id,
        .stream_id = identity->stream_id,
        .source_id = session_.source_id,
        .clock_id = monotonic_clock_id,
        .sequence_number = item.sequence_number,
        .source_generation = pushed_source_generation,
        .discontinuity_epoch = epoch,
        .policy_epoch = 0,
    });
    if (!lineage) return util::fail(std::string(to_string(lineage.error())));
    // Source and observed time both carry the shifted stamp, while session time is the clock read
    // at this moment, after any wait on the edge.
    auto signal_timing = graph::SignalTiming::try_new({
        .source_timestamp_ns = item.timestamp_ns,
        .session_timestamp_ns = timing::monotonic_timestamp_ns(),
        .observed_timestamp_ns = item.timestamp_ns,
        .duration_ns = item.duration_ns,
    });
    if (!signal_timing) return util::fail(std::string(to_string(signal_timing.error())));
    return source::SourceEmission{
        .output = std::string(audio_output_name),
        .envelope =
            graph::SignalEnvelope{
                .signal = graph::SignalSpec{graph::SignalClass::pcm_audio()},
                .payload = graph::SignalPayload::audio(std::move(*shared)),
                .lineage = *lineage,
                .timing = *signal_timing,
                .derivation = std::nullopt,
            },
        .terminal = false,
    };
}

// Counts whatever is queued, superseded output included, and leaves the shared discard counter
// alone. Before `prepare` there is nothing to drop.
std::uint64_t AudioInputDriver::discard_accepted() {
    if (!receiver_) return 0;
    std::uint64_t discarded = 0;
    while (receiver_->recv_or_end().status == util::PopStatus::Item) ++discarded;
    return discarded;
}

// Without a successful `prepare` there is no shared state to mark, and closing still succeeds.
util::Result<void, std::string> AudioInputDriver::close() {
    if (state_) {
        // The worker may have seen the cancellation itself and never asked for another frame, or
        // for a first one; the host must still learn that the session was cancelled rather than
        // merely closed.
        if (cancellation_ && cancellation_->is_finish_requested()) {
            state_->cancelled.store(true, std::memory_order_release);
        }
        // Stored after `cancelled` and with release order, so a reader that sees `closed` through
        // an acquire load also sees a cancellation marked before it.
        state_->closed.store(true, std::memory_order_release);
    }
    return {};
}

}  // namespace tindervox::session::extensions::audio_input
