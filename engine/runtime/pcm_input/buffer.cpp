// The pushed PCM writer: lending buffers, checking and stamping sent frames, output generations.
#include "engine/runtime/pcm_input/buffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include "engine/model/graph/overloaded.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"

namespace tindervox::session::extensions::audio_input {
namespace {

// `first_ns` plus the time of `sample_frames` at `rate_hz`, saturated.
std::uint64_t stamp_after(std::uint64_t first_ns, std::uint64_t sample_frames, std::uint32_t rate_hz) noexcept {
    // An empty result from the helper becomes the largest 64-bit value, so a stamp sticks at the
    // top instead of wrapping back to a small time. With `first_ns` 1,000 and 480 sample frames at
    // 48,000 Hz the result is 10,001,000.
    return util::time_after_samples(first_ns, sample_frames, rate_hz)
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// Picks the text by the held alternative. The visitor has no catch-all, so a new alternative in
// the header fails to compile here until it gets its own text.
std::string AudioInputBufferError::to_string() const {
    namespace e = audio_input_buffer_error;
    return std::visit(
        graph::detail::Overloaded{
            [](const e::ForeignBuffer&) { return std::string("audio buffer belongs to another audio input"); },
            [](const e::NoSamples&) { return std::string("audio buffer contains no samples"); },
            [](const e::NotDivisible&) {
                return std::string("interleaved sample count is not divisible by the channel count");
            },
            [](const e::WrongSampleCount& v) {
                return fmt::format("audio buffer contains {} samples; expected exactly {}", v.samples, v.expected);
            },
            [](const e::CapacityRejected& v) {
                return fmt::format("audio buffer capacity rejected the samples: {}", v.error);
            },
            [](const e::NonFinite& v) {
                return fmt::format("audio buffer sample {} is {}: every sample must be a finite number; replace NaN "
                                   "and infinite values (with 0.0, say) before writing",
                                   v.index, v.value);
            },
        },
        value());
}

std::string AudioInputWriteError::to_string() const {
    namespace e = audio_input_write_error;
    return std::visit(graph::detail::Overloaded{
                          [](const e::Full&) { return std::string("audio input is full"); },
                          [](const e::Closed&) { return std::string("audio input is closed"); },
                          [](const e::Cancelled&) { return std::string("audio input Session was cancelled"); },
                          [](const e::Buffer& v) { return v.error.to_string(); },
                      },
                      value());
}

// The alternatives shared with AudioInputWriteError repeat its wording by hand, so a change to one
// text belongs in both functions.
std::string AudioOutputWriteError::to_string() const {
    namespace e = audio_output_write_error;
    return std::visit(
        graph::detail::Overloaded{
            [](const e::Full&) { return std::string("audio input is full"); },
            [](const e::Closed&) { return std::string("audio input is closed"); },
            [](const e::Cancelled&) { return std::string("audio input Session was cancelled"); },
            [](const e::OutputCancelled& v) { return fmt::format("audio output {} was cancelled", v.generation); },
            [](const e::ForeignOutput&) { return std::string("audio output belongs to another audio input"); },
            [](const e::Buffer& v) { return v.error.to_string(); },
        },
        value());
}

util::Result<void, AudioInputBufferError> AudioInputBuffer::try_copy_from_slice(
    std::span<const float> samples) noexcept {
    // The pool slot does the copying and the size check; its error is only wrapped here, so the
    // caller sees one error type for the whole buffer.
    if (auto copied = slot_.try_copy_from_slice(samples); !copied) {
        return util::fail(AudioInputBufferError(audio_input_buffer_error::CapacityRejected{copied.error()}));
    }
    return {};
}

// `pool` must not be null, as the lease is taken through it at once. Members are initialised in
// the order the class declares them, so `pool_` has to stay declared before `pool_lease_`.
AudioInputWriter::AudioInputWriter(std::shared_ptr<frame::AudioBufferPool> pool,
                                   std::shared_ptr<AudioInputSharedState> state,
                                   std::shared_ptr<frame::OutputGenerationCounter> generations,
                                   std::uint64_t writer_id, const AudioInputConfig& config,
                                   AudioInputEdgeSender sender) noexcept
    : pool_(std::move(pool)),
      pool_lease_(pool_->lease()),
      state_(std::move(state)),
      generations_(std::move(generations)),
      writer_id_(writer_id),
      config_(config),
      sender_(std::move(sender)) {}

bool AudioInputWriter::is_closed() const noexcept {
    // The missing sender is tested first because the last test calls through it. After `close` the
    // other two are not evaluated.
    return !sender_ || state_->closed.load(std::memory_order_acquire) || sender_->is_receiver_gone();
}

util::Result<AudioInputBuffer, AudioInputWriteError> AudioInputWriter::try_acquire() noexcept {
    namespace e = audio_input_write_error;
    // Cancellation is tested before closure, so an input that is both reports cancelled, the same
    // order as in `try_send`.
    if (state_->cancelled.load(std::memory_order_acquire)) return util::fail(AudioInputWriteError(e::Cancelled{}));
    if (is_closed()) return util::fail(AudioInputWriteError(e::Closed{}));
    std::optional<frame::AudioBufferHandle> slot = pool_->acquire();
    if (!slot) {
        // A write refused for want of a buffer is refused as full as much as one the edge turns away.
        util::atomic_saturating_add(state_->full_total);
        return util::fail(AudioInputWriteError(e::Full{}));
    }
    // A lent buffer starts empty; the host's copy sets how many samples it holds.
    (void)slot->try_copy_from_slice({});
    // The writer's id travels with the buffer, and `try_send` compares it to recognise buffers
    // lent by another writer.
    return AudioInputBuffer(std::move(*slot), writer_id_, std::nullopt, false);
}

util::Result<void, AudioInputSendFailure> AudioInputWriter::try_send(AudioInputBuffer buffer) noexcept {
    namespace e = audio_input_write_error;
    namespace b = audio_input_buffer_error;
    // Moves the caller's buffer into the failure, so its result must be returned at once. It is
    // usable only while `buffer` still owns its slot, that is, before the edge item is built
    // below.
    const auto refuse = [&buffer](AudioInputWriteError error) {
        return util::fail(AudioInputSendFailure{std::move(error), std::move(buffer)});
    };
    // Counts the refusal as invalid and then hands the buffer back. Only the owner check uses it,
    // since `check_samples` does its own counting.
    const auto invalid = [&](AudioInputBufferError error) {
        util::atomic_saturating_add(state_->invalid_total);
        return refuse(e::Buffer{std::move(error)});
    };
    // Marked in flight before the look at the cancellation; see AudioInputSharedState.
    state_->sends_in_flight.fetch_add(1, std::memory_order_seq_cst);
    // The destructor lowers the count on every way out, early refusals included. A return without
    // it would leave the send marked in flight for good.
    struct InFlight {
        std::atomic<std::uint32_t>& count;
        ~InFlight() { count.fetch_sub(1, std::memory_order_seq_cst); }
    } in_flight{state_->sends_in_flight};
    // The increment above and this load are both sequentially consistent, which keeps them in that
    // order for other sequentially consistent operations. With weaker orders the load could take
    // effect before the increment is visible.
    if (state_->cancelled.load(std::memory_order_seq_cst)) return refuse(e::Cancelled{});
    if (is_closed()) return refuse(e::Closed{});
    if (buffer.writer_id_ != writer_id_) return invalid(b::ForeignBuffer{});
    // Uses `refuse` rather than `invalid`, because the failed check has already raised
    // `invalid_total`; the other would count one bad frame twice.
    if (auto checked = check_samples(buffer.slot_.samples()); !checked) {
        return refuse(e::Buffer{std::move(checked.error())});
    }
    const std::uint64_t samples = buffer.slot_.sample_count();
    const std::uint64_t channels = config_.channels();

    // The configuration guarantees a non-zero rate.
    const std::uint64_t first_ns = first_timestamp_ns_ ? *first_timestamp_ns_ : timing::monotonic_timestamp_ns();
    // The division is exact, since the samples have passed the whole-group check. A stereo frame
    // of 960 samples adds 480 sample frames.
    const std::uint64_t sent_after = util::saturating_add(sent_sample_frames_, samples / channels);
    const std::uint64_t timestamp_ns = stamp_after(first_ns, sent_sample_frames_, config_.sample_rate_hz());
    // The duration is the gap between two stamps, not a rounded length of its own, so rounding
    // errors do not add up. Three frames of 1,024 at 48,000 Hz last 21,333,333 and a third
    // nanoseconds each, yet their durations sum to exactly 64,000,000.
    const std::uint64_t duration_ns = stamp_after(first_ns, sent_after, config_.sample_rate_hz()) - timestamp_ns;
    const bool discontinuity = buffer.discontinuity_;
    // The raised epoch is also provisional, so retrying a refused buffer does not raise it twice.
    // From epoch 2, a marked frame carries 3, and unmarked frames after it stay at 3.
    const std::uint64_t epoch =
        discontinuity ? util::saturating_add(discontinuity_epoch_, std::uint64_t{1}) : discontinuity_epoch_;

    auto sent = sender_->try_send(AudioInputEdgeItem{
        .slot = std::move(buffer.slot_),
        .sequence_number = next_sequence_number_,
        .timestamp_ns = timestamp_ns,
        .duration_ns = duration_ns,
        .discontinuity_epoch = epoch,
        .output = std::move(buffer.output_),
    });
    if (!sent) {
        util::atomic_saturating_add(state_->full_total);
        // The slot and output were moved into the item, which comes back as the error. The buffer
        // is rebuilt from it with its discontinuity mark, so a retry behaves like the first
        // attempt.
        AudioInputEdgeItem& item = sent.error();
        return util::fail(AudioInputSendFailure{
            e::Full{}, AudioInputBuffer(std::move(item.slot), writer_id_, std::move(item.output), discontinuity)});
    }
    util::atomic_saturating_add(state_->accepted_total);
    // The stream position advances only after acceptance. A refused frame therefore uses up no
    // sequence number, no stream time and no epoch.
    next_sequence_number_ = util::saturating_add(next_sequence_number_, std::uint64_t{1});
    first_timestamp_ns_ = first_ns;
    sent_sample_frames_ = sent_after;
    discontinuity_epoch_ = epoch;
    return {};
}

// The tests run from cheapest to dearest, and the first failure names the error. For stereo with
// 480 samples per channel, 961 samples are not divisible, 480 are a wrong count, and only 960
// reach the scan for finite values.
util::Result<void, AudioInputBufferError> AudioInputWriter::check_samples(std::span<const float> samples) noexcept {
    namespace b = audio_input_buffer_error;
    const auto invalid = [&](AudioInputBufferError error) {
        util::atomic_saturating_add(state_->invalid_total);
        return util::fail(std::move(error));
    };
    const std::uint64_t count = samples.size();
    if (count == 0) return invalid(b::NoSamples{});
    if (count % config_.channels() != 0) return invalid(b::NotDivisible{});
    if (count != config_.samples_per_frame()) return invalid(b::WrongSampleCount{count, config_.samples_per_frame()});
    const auto bad = std::find_if_not(samples.begin(), samples.end(), [](float sample) { return std::isfinite(sample); });
    if (bad != samples.end()) {
        // The distance from the start is the interleaved index, not the sample frame: index 5 in
        // stereo is the second channel of frame 2, counting from zero.
        return invalid(b::NonFinite{static_cast<std::uint64_t>(bad - samples.begin()), *bad});
    }
    return {};
}

std::optional<AudioOutput> AudioInputWriter::begin_output_generation() noexcept {
    auto token = frame::OutputGeneration::begin(generations_);
    if (!token) return std::nullopt;
    return AudioOutput(generations_, std::move(*token));
}

util::Result<void, AudioOutputSendFailure> AudioInputWriter::try_send_for_output(const AudioOutput& output,
                                                                                 AudioInputBuffer buffer) noexcept {
    namespace e = audio_output_write_error;
    // Ownership comes before the generation test because numbers from different counters cannot be
    // compared. The match is on the counter's address, not its value.
    if (!output.belongs_to(generations_.get())) {
        util::atomic_saturating_add(state_->invalid_total);
        return util::fail(AudioOutputSendFailure{e::ForeignOutput{}, std::nullopt});
    }
    // With generation 5 current, an output of 4 is refused and one of 5 goes on. A generation
    // begun after this load does not stop the send.
    if (output.generation() < generations_->load(std::memory_order_acquire)) {
        util::atomic_saturating_add(state_->cancelled_output_writes_total);
        return util::fail(AudioOutputSendFailure{e::OutputCancelled{output.generation()}, std::nullopt});
    }
    // Replaces any earlier tag. The tag stays on a buffer that is handed back, so a later plain
    // `try_send` of it still carries this output.
    buffer.output_ = output;
    auto sent = try_send(std::move(buffer));
    if (!sent) {
        // Each write refusal is one of the output error's alternatives too, so it converts
        // unchanged. An alternative added to AudioInputWriteError must be added to
        // AudioOutputWriteError as well.
        AudioOutputWriteError error = std::visit(
            [](const auto& refusal) { return AudioOutputWriteError(refusal); }, sent.error().error.value());
        return util::fail(AudioOutputSendFailure{std::move(error), std::move(sent.error().buffer)});
    }
    return {};
}

// Each value is loaded separately, so the result is no single consistent snapshot while other
// threads are changing the state. Free buffers are the set bits of the pool's mask: 0b1011 gives
// 3.
AudioInputObservations AudioInputWriter::observations() const noexcept {
    const std::uint64_t capacity = config_.capacity_frames();
    return AudioInputObservations{
        .capacity_frames = capacity,
        .buffer_slots = util::saturating_add(capacity, std::uint64_t{1}),
        .available_buffers = static_cast<std::uint64_t>(std::popcount(pool_->free_mask())),
        .accepted_total = state_->accepted_total.load(std::memory_order_relaxed),
        .full_total = state_->full_total.load(std::memory_order_relaxed),
        .invalid_total = state_->invalid_total.load(std::memory_order_relaxed),
        .cancelled = state_->cancelled.load(std::memory_order_acquire),
        // As the writes see it: a reservation whose session let go of it is closed too.
        .closed = is_closed(),
    };
}

std::uint64_t AudioInputWriter::cancelled_output_writes_total() const noexcept {
    return state_->cancelled_output_writes_total.load(std::memory_order_relaxed);
}

// The writer only reads this count; none of its own refusals add to it.
std::uint64_t AudioInputWriter::discarded_output_frames_total() const noexcept {
    return state_->discarded_output_frames_total.load(std::memory_order_relaxed);
}

}  // namespace tindervox::session::extensions::audio_input
