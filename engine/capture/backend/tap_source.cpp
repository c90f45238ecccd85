// The process-tap capture: resolving the mode, auditing the selected processes, opening the tap and
// the "tdv-tap-reader" loop.
#include "engine/capture/backend/tap_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/capture/backend/format_bounds.h"
#include "engine/capture/normalizer/frame_normalizer.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"
#include "platform/api/audio_status.h"
#include "platform/shim/process_tap.h"

namespace tindervox::capture::platform::macos::macos_tap {

using discovery::AuditedCaptureSource;
using identity::SourceKind;
using identity::StableSourceId;
using selection::CaptureBackendObservations;
using selection::CaptureMode;

namespace {

// Turns a capture mode into a running tap in a fixed order. The mode becomes an identity, process
// ids and start-time audits; the tap is created and started for those ids, its format is checked,
// the host and capture clocks are paired, and only then does a TapReader move to its own thread.
// That thread owns the tap handle, sample buffer and normalizer, and shares the observation
// counters with the worker's owner. It reads a chunk, stamps it and pushes it to the normalizer
// together with the frame sender. The audits join both halves: opening checks them after the
// start, and the loop repeats the check.
constexpr std::size_t frame_pool_slots = 32;
// Passed to tdv_tap_start whatever the frame duration is, so a capture with 20 ms frames still
// asks for 10 ms of IO buffer.
constexpr std::uint16_t tap_io_buffer_ms = 10;
// Spaces out the process lookups, which would otherwise run on each pass of the loop, as often as
// every 500 microseconds when idle.
constexpr auto lifetime_check_interval = std::chrono::milliseconds(100);

// For refusals that have only a message; failures that come with a shim status and stage go
// through tap_failure.
CaptureError backend_error(std::string message) {
    return CaptureError{CaptureError::LoopbackBackendError{std::move(message)}};
}

// The detail names what was asked for: a stable key, or "pid:N" when the mode gave just a process
// id.
CaptureError source_unavailable(std::string detail) {
    return CaptureError{CaptureError::SourceUnavailable{std::move(detail)}};
}

// A refusal of Core Audio's permission check is a permission error; everything else names its
// stage and status.
CaptureError tap_failure(std::int32_t status, std::uint8_t stage) {
    const std::string operation(::tindervox::platform::shim::tap_stage_operation(stage));
    if (status == ::tindervox::platform::audio_status::permissions) {
        return CaptureError{CaptureError::PermissionDenied{operation}};
    }
    return CaptureError{CaptureError::BackendFailed{operation, status}};
}

// Only the variable's presence counts, so TDV_TAP_DIAG=0 turns the diagnostics on as well.
bool tap_diag_enabled() { return std::getenv(tap_diag_variable) != nullptr; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past a shorter one. Bytes outside A to Z are compared unchanged, so accented letters in
    // different case do not match.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

void sort_unique(std::vector<std::int32_t>& ids) {
    // Sorting has to come first, since std::unique drops only neighbouring duplicates: {812, 640,
    // 812} becomes {640, 812, 812} and then {640, 812}.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// {640, 812} gives "[640, 812]" and an empty list gives "[]".
std::string bracketed(const std::vector<std::int32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", ids[i]);
    return out + "]";
}

// A running application process with a known start time, this pid and this platform and key.
const AuditedCaptureSource* find_process(std::span<const AuditedCaptureSource> sources, std::int64_t pid,
                                         const StableSourceId* identity) {
    // Returns the first match as a pointer into `sources`, so the caller must keep that discovery
    // alive while using it. Entries with a start time of 0 are passed over: the audits are built
    // from these matches, and a zero there could not tell one process from a later one with the
    // same id.
    for (const auto& audited : sources) {
        const auto& source = audited.source;
        if (audited.process_start_time_ns == 0 || !source.process_id || std::int64_t{*source.process_id} != pid ||
            source.identity.kind != SourceKind::Application) {
            continue;
        }
        // A null identity accepts whichever application has the pid. Otherwise only platform and
        // key are compared, because the kind was already required to be Application above; callers
        // check the kind of the identity they pass.
        if (identity != nullptr && (source.identity.platform != identity->platform ||
                                    source.identity.stable_key != identity->stable_key)) {
            continue;
        }
        return &audited;
    }
    return nullptr;
}

StableSourceId system_mix_identity() {
    // These three parts must stay equal to those described for system_mix_source() in
    // loopback_source.h, so that the system mix keeps one identity on both backends.
    return StableSourceId{"system:mix", SourceKind::SystemMix, identity::Platform::Macos};
}

// Everything "tdv-tap-reader" owns.
struct TapReader {
    // Declared first and therefore destroyed last, after the other members of the reader.
    ProcessTap tap;
    frame_normalizer::CaptureFrameNormalizer normalizer;
    // Must stay declared before the lease, so that the lease is given back while this pointer
    // still holds the pool.
    std::shared_ptr<frame::AudioBufferPool> pool;
    // The reader takes a slot for every frame: leased, the pool's owner count stays still meanwhile.
    frame::AudioBufferPool::Lease pool_lease;
    frame_stream::CapturedFrameSender sender;
    std::optional<events::SourceRuntimeEventSender> events;
    std::shared_ptr<CaptureBackendObservations> observations;
    StableSourceId identity;
    std::uint64_t source_id;
    std::vector<ExactApplicationOpenAudit> audits;
    // This host time and the capture time below name the same moment; place() converts by the
    // distance from this pair, so they must be taken together.
    std::uint64_t anchor_host_ns;
    std::uint64_t anchor_capture_ns;
    std::uint32_t frames_per_read;
    std::uint32_t sample_rate_hz;
    std::uint8_t channels;
    std::vector<float> buffer;
    std::uint64_t sequence_number = 0;

    void send(std::uint32_t kind, std::optional<std::string> code, std::string_view operation) {
        // Events are optional, and a failed try_send is ignored, so reporting never blocks the
        // reader or changes how it ends.
        if (!events) return;
        (void)events->try_send(events::SourceRuntimeEvent{
            .kind = kind, .source_generation = 1, .code = std::move(code), .operation = operation, .source = identity});
    }

    // The chunk's capture-clock time: its device time from the callback that wrote it, moved by the
    // anchor taken at open. None when the mapping fails.
    [[nodiscard]] std::optional<std::uint64_t> place(std::uint64_t first, std::uint64_t callback_position,
                                                     std::uint64_t callback_host_ns) const noexcept {
        // A zero host time is treated as a missing callback stamp, and without a rate frames
        // cannot be turned into time.
        if (callback_host_ns == 0 || sample_rate_hz == 0) return std::nullopt;
        // Signed 128-bit arithmetic keeps a chunk that lies before the callback position from
        // wrapping around. At 48000 Hz, first = 480 and callback_position = 960 give -480 frames,
        // or -10 ms, so a callback at 1,000,000,000 ns places the chunk at 990,000,000 ns.
        const __int128 offset_frames = static_cast<__int128>(first) - static_cast<__int128>(callback_position);
        const __int128 device_ns =
            static_cast<__int128>(callback_host_ns) + util::time_of_sample_offset(offset_frames, sample_rate_hz);
        if (device_ns <= 0 || device_ns > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        // Moves the device time by the anchor pair: with host anchor 500,000,000 and capture
        // anchor 20,000,000, a device time of 990,000,000 becomes 510,000,000.
        const __int128 stamped = static_cast<__int128>(anchor_capture_ns) + device_ns - anchor_host_ns;
        if (stamped > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        // Audio the tap captured before the session clock began is placed at its start instead of
        // failing the capture.
        if (stamped < 1) {
            // With the capture anchor at 5 ms and a chunk 10 ms older than the host anchor, the
            // result would be -5 ms; it becomes 1 ns and the clamp is counted.
            CaptureBackendObservations::increment(observations->capture_timestamp_epoch_clamps_total);
            return 1;
        }
        return static_cast<std::uint64_t>(stamped);
    }

    // Ends on a stop request, on the end of the application or on a chunk that cannot be placed in
    // time. The last two send an event before returning; a stop sends none. A rejected buffer is
    // counted and the loop goes on.
    void run(StopSignal& stop) {
        using Clock = std::chrono::steady_clock;
        // Drops from before the loop begins form the baseline and are left out of the counters.
        std::uint64_t drop_baseline = tdv_tap_drop_count(tap.get());
        auto next_check = Clock::now() + lifetime_check_interval;
        while (!stop.requested()) {
            if (const auto now = Clock::now(); now >= next_check) {
                // The empty test is needed because the system mix has no audits, and
                // audited_application_alive returns false for an empty list, which would end that
                // capture at the first check.
                if (!audits.empty() && !audited_application_alive(audits)) {
                    return send(events::source_runtime_event_application_ended, std::nullopt,
                                events::application_lifetime_operation);
                }
                next_check = now + lifetime_check_interval;
            }
            std::uint64_t first = 0, callback_position = 0, callback_host_ns = 0;
            std::uint32_t frames = 0;
            if (buffer.size() >= std::size_t{frames_per_read} * 2) {
                frames = tdv_tap_read_frames_timed(tap.get(), buffer.data(), frames_per_read, &first,
                                                   &callback_position, &callback_host_ns);
            }
            // Read on every pass, even when no frames arrived, so drops are also counted while the
            // ring is empty. The shim's figure is a running total, so only its growth is added: a
            // move from 5 to 8 adds 3 and makes 8 the new baseline.
            const std::uint64_t drops = tdv_tap_drop_count(tap.get());
            if (drops > drop_baseline) {
                util::atomic_saturating_add(observations->capture_dispatch_queue_full_total, drops - drop_baseline,
                                            std::memory_order_seq_cst);
                drop_baseline = drops;
            }
            if (frames == 0) {
                // There is no wake-up from the tap, so the loop polls. The short sleep avoids
                // spinning, and going back to the loop head keeps stop requests and the lifetime
                // check working during silence.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            CaptureBackendObservations::increment(observations->callback_buffers_total);
            const auto timestamp = place(first, callback_position, callback_host_ns);
            // Without a time the chunk cannot be put on the session's timeline, so the reader
            // reports the failure and ends instead of sending frames with an invented stamp.
            if (!timestamp) {
                CaptureBackendObservations::increment(observations->capture_stream_errors_total);
                return send(events::source_runtime_event_capture_failed, "native-host-timeline-unavailable",
                            events::process_tap_reader_operation);
            }
            // The shim counts frames while the span below counts single samples: 480 stereo frames
            // make 960 samples.
            const std::size_t samples = std::size_t{frames} * channels;
            if (samples > buffer.size()) {
                CaptureBackendObservations::increment(observations->capture_oversized_buffer_total);
                continue;
            }
            const frame_normalizer::CaptureFrameDelivery delivery{sequence_number, *pool, *observations, source_id,
                                                                  channels, sample_rate_hz, sender};
            // A refused chunk is only counted; the next one carries its own timestamp from
            // place(), so reading can continue.
            if (!normalizer.push(std::span<const float>(buffer.data(), samples), *timestamp, delivery)) {
                CaptureBackendObservations::increment(observations->capture_invalid_buffer_total);
            }
        }
    }
};

}  // namespace

// Leaves the source with a null handle, so that one tap is destroyed by one owner.
ProcessTap::ProcessTap(ProcessTap&& other) noexcept : tap_(std::exchange(other.tap_, nullptr)) {}

// Also runs with a null handle after a move or a failed creation, so tdv_destroy_process_tap has
// to accept null.
ProcessTap::~ProcessTap() { tdv_destroy_process_tap(tap_); }

TapIoBuffer ProcessTap::io_buffer() const noexcept {
    return TapIoBuffer{
        .before_frames = tdv_tap_io_buffer_before_frames(tap_),
        .requested_frames = tdv_tap_io_buffer_requested_frames(tap_),
        .applied_frames = tdv_tap_io_buffer_applied_frames(tap_),
        .min_frames = tdv_tap_io_buffer_min_frames(tap_),
        .max_frames = tdv_tap_io_buffer_max_frames(tap_),
        .input_device_latency_frames = tdv_tap_input_device_latency_frames(tap_),
        .input_safety_offset_frames = tdv_tap_input_safety_offset_frames(tap_),
        .input_stream_latency_frames = tdv_tap_input_stream_latency_frames(tap_),
        .input_safety_offset_settable = tdv_tap_input_safety_offset_settable(tap_) != 0,
    };
}

bool audited_application_alive(std::span<const ExactApplicationOpenAudit> audits) {
    // One surviving process is enough. With audits (640, start 100) and (812, start 200), pid 640
    // may quit and be reused with start 900; the result stays true while 812 still reports 200. An
    // empty list gives false, so callers test for that first.
    return std::ranges::any_of(audits, [](const ExactApplicationOpenAudit& audit) {
        return tdv_process_start_time_ns(audit.process_id) == audit.process_start_time_ns;
    });
}

util::Result<ApplicationCaptureSelection, CaptureError> select_application(
    std::string_view text, std::span<const AuditedCaptureSource> sources) {
    // Points into `sources` and fixes the identity that later matches must share; it is copied
    // into the result before returning.
    const StableSourceId* first = nullptr;
    std::vector<std::int32_t> ids;
    for (const auto& audited : sources) {
        const auto& source = audited.source;
        if (source.identity.kind != SourceKind::Application) continue;
        const bool matches = equals_ignoring_ascii_case(source.name, text) ||
                             (source.application_id && equals_ignoring_ascii_case(*source.application_id, text));
        if (!matches) continue;
        if (first == nullptr) {
            first = &source.identity;
        } else if (source.identity != *first) {
            // Several processes of one application are fine, but two identities under one name are
            // refused, since picking the first would make the choice depend on discovery order.
            return util::fail(backend_error(fmt::format(
                "application '{}' matches multiple running audio sources; select one from source discovery", text)));
        }
        // A match without a process id still counts for the identity check but adds nothing to
        // tap, which is why an empty id list has its own error below.
        if (source.process_id) ids.push_back(static_cast<std::int32_t>(*source.process_id));
    }
    if (first == nullptr) return util::fail(backend_error(fmt::format("no running audio source found for application '{}'", text)));
    sort_unique(ids);
    if (ids.empty()) {
        return util::fail(backend_error(fmt::format("audio source for application '{}' has no process identity", text)));
    }
    if (tap_diag_enabled()) {
        std::fputs(fmt::format("tap_diag: application={} sources={} process_ids={}\n", text, sources.size(),
                               bracketed(ids)).c_str(), stderr);
    }
    return ApplicationCaptureSelection{*first, std::move(ids)};
}

util::Result<std::vector<ExactApplicationOpenAudit>, CaptureError> capture_application_open_audits(
    const ApplicationCaptureSelection& selection) {
    // Looks again instead of reusing the caller's list, so a process that quit since the selection
    // is noticed here.
    const auto sources = discovery::discover_sources_native_with_audit();
    std::vector<ExactApplicationOpenAudit> audits;
    for (const std::int32_t pid : selection.process_ids) {
        const AuditedCaptureSource* found = nullptr;
        if (pid >= 0 && selection.stable_id.kind == SourceKind::Application) {
            found = find_process(sources, pid, &selection.stable_id);
        }
        // All or nothing: one process that is gone, or whose identity no longer matches, fails the
        // whole selection. On success there is one audit per process id, in the same order.
        if (found == nullptr) return util::fail(source_unavailable(selection.stable_id.stable_key));
        audits.push_back(ExactApplicationOpenAudit{selection.stable_id, found->process_start_time_ns, pid});
    }
    return audits;
}

util::Result<TapTarget, CaptureError> resolve_tap_target(const CaptureMode& mode) {
    using Result = util::Result<TapTarget, CaptureError>;
    return std::visit(
        [&](const auto& m) -> Result {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CaptureMode::SystemMix>) {
                // Empty process ids stand for the whole system, and empty audits switch off the
                // lifetime checks at open and in the reader.
                return TapTarget{system_mix_identity(), {}, {}};
            } else if constexpr (std::is_same_v<M, CaptureMode::Application>) {
                const auto sources = discovery::discover_sources_native_with_audit();
                auto selection = select_application(m.name_or_id, sources);
                if (!selection) return util::fail(std::move(selection.error()));
                auto audits = capture_application_open_audits(*selection);
                if (!audits) return util::fail(std::move(audits.error()));
                return TapTarget{selection->stable_id, selection->process_ids, std::move(*audits)};
            } else if constexpr (std::is_same_v<M, CaptureMode::Process>) {
                const auto sources = discovery::discover_sources_native_with_audit();
                // No identity is known in this mode, so the one found with the pid becomes the
                // identity of the capture.
                const auto* found = find_process(sources, m.process_id, nullptr);
                if (found == nullptr) return util::fail(source_unavailable(fmt::format("pid:{}", m.process_id)));
                const auto pid = static_cast<std::int32_t>(m.process_id);
                return TapTarget{found->source.identity, {pid},
                                 {{found->source.identity, found->process_start_time_ns, pid}}};
            } else if constexpr (std::is_same_v<M, CaptureMode::ExactApplication>) {
                // find_process compares platform and key but not the kind of the requested
                // identity, so that has to be checked here.
                if (m.stable_id.kind != SourceKind::Application) return util::fail(source_unavailable(m.stable_id.stable_key));
                const auto sources = discovery::discover_sources_native_with_audit();
                const auto* found = find_process(sources, m.process_id, &m.stable_id);
                if (found == nullptr) return util::fail(source_unavailable(m.stable_id.stable_key));
                const auto pid = static_cast<std::int32_t>(m.process_id);
                return TapTarget{m.stable_id, {pid}, {{m.stable_id, found->process_start_time_ns, pid}}};
            } else if constexpr (std::is_same_v<M, CaptureMode::ExactApplicationStable>) {
                // Refused before the discovery, as this backend can serve only applications
                // identified on macOS.
                if (m.stable_id.kind != SourceKind::Application || m.stable_id.platform != identity::Platform::Macos) {
                    return util::fail(source_unavailable(m.stable_id.stable_key));
                }
                const auto sources = discovery::discover_sources_native_with_audit();
                std::vector<std::int32_t> ids;
                for (const auto& audited : sources) {
                    // Here the full identity is compared and each process that carries it is
                    // collected, so an application with several processes is tapped as a whole.
                    if (audited.source.identity == m.stable_id && audited.source.process_id) {
                        ids.push_back(static_cast<std::int32_t>(*audited.source.process_id));
                    }
                }
                // Keeps the promise of ApplicationCaptureSelection that ids are ascending and
                // without duplicates.
                sort_unique(ids);
                if (ids.empty()) return util::fail(source_unavailable(m.stable_id.stable_key));
                ApplicationCaptureSelection selection{m.stable_id, std::move(ids)};
                auto audits = capture_application_open_audits(selection);
                if (!audits) return util::fail(std::move(audits.error()));
                return TapTarget{m.stable_id, std::move(selection.process_ids), std::move(*audits)};
            } else {
                return util::fail(CaptureError{CaptureError::ModeNotSupported{mode}});
            }
        },
        mode.variant());
}

util::Result<TapLoopbackSource, CaptureError> TapLoopbackSource::capture_mode_with_runtime_event_sender(
    const CaptureMode& mode, bool frame_duration_20ms, frame_stream::CapturedFrameSender frame_sender,
    std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline) {
    // Must come before the other tap calls and spares a pointless discovery on systems without
    // process taps.
    if (tdv_process_tap_available() == 0) {
        return util::fail(backend_error("CoreAudio process tap requires macOS 14.4 or later"));
    }
    auto target = resolve_tap_target(mode);
    if (!target) return util::fail(std::move(target.error()));

    std::int32_t status = 0;
    std::uint8_t stage = 0;
    // The handle gets its owner at once, so each early return below also destroys the tap. No
    // process ids means a null pointer with count 0, the request for the system mix.
    ProcessTap tap(tdv_create_process_tap(target->process_ids.empty() ? nullptr : target->process_ids.data(),
                                          static_cast<std::uint32_t>(target->process_ids.size()), &status, &stage));
    if (tap.get() == nullptr) return util::fail(tap_failure(status, stage));
    if (tdv_tap_start(tap.get(), tap_io_buffer_ms, &status, &stage) != 0) return util::fail(tap_failure(status, stage));

    // A process may have quit between its audit and the start of the tap, and its pid may have
    // been reused. Checking again here makes the open fail instead of handing back a capture that
    // ends at once.
    if (!target->audits.empty() && !audited_application_alive(target->audits)) {
        return util::fail(source_unavailable(target->audits.front().stable_id.stable_key));
    }
    const std::uint32_t rate = tdv_tap_sample_rate(tap.get());
    if (rate == 0) return util::fail(backend_error("tap reported a zero sample rate"));
    if (auto refused = unsupported_sample_rate("tap", rate)) return util::fail(std::move(*refused));
    // Checked before the count is narrowed to eight bits and used to size the pool slots and the
    // read buffer.
    const std::uint32_t channels = tdv_tap_channels(tap.get());
    if (channels < 1 || channels > max_capture_channels) {
        return util::fail(backend_error("tap reported an invalid channel count"));
    }

    if (tap_diag_enabled()) {
        const TapIoBuffer io = tap.io_buffer();
        std::fputs(fmt::format("tap_diag: io_buffer_before_frames={} io_buffer_requested_frames={} "
                               "io_buffer_applied_frames={} io_buffer_min_frames={} io_buffer_max_frames={} "
                               "input_device_latency_frames={} input_safety_offset_frames={} "
                               "input_safety_offset_settable={} input_stream_latency_frames={}\n",
                               io.before_frames, io.requested_frames, io.applied_frames, io.min_frames, io.max_frames,
                               io.input_device_latency_frames, io.input_safety_offset_frames,
                               io.input_safety_offset_settable, io.input_stream_latency_frames)
                       .c_str(),
                   stderr);
    }

    // The capture clock is read between two host clock reads and paired with their midpoint. With
    // h1 = 1000 and h2 = 1400 the host anchor is 1200, at most 200 ns from the true moment. Moving
    // other work between these reads would widen that error.
    const std::uint64_t h1 = tdv_tap_current_host_time_ns();
    const std::uint64_t capture_now = timeline.monotonic_timestamp_ns();
    const std::uint64_t h2 = tdv_tap_current_host_time_ns();
    // Must precede the midpoint calculation, where h2 - h1 is unsigned and would wrap if the clock
    // had gone backwards.
    if (h1 == 0 || h2 < h1) return util::fail(backend_error("CoreAudio host-time mapping is unavailable"));

    const std::uint64_t duration_ms = frame_duration_20ms ? 20 : 10;
    // At 48000 Hz this gives 480 frames for 10 ms and 960 for 20 ms. The division rounds down, and
    // the minimum of 1 keeps the buffers from having no size. The multiplication is done in 64
    // bits so it cannot overflow.
    const auto frames_per_read = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{rate} * duration_ms / 1000));
    auto observations = std::make_shared<CaptureBackendObservations>();
    // Computed before the identity is moved into the reader; both the frames and the returned
    // source use this value.
    const std::uint64_t source_id = target->identity.source_id();
    // Held on the heap so the reader keeps one address while the lambda that owns it is moved to
    // the thread.
    auto reader = std::make_unique<TapReader>(TapReader{
        .tap = std::move(tap),
        .normalizer = frame_normalizer::CaptureFrameNormalizer(frames_per_read, static_cast<std::uint8_t>(channels), rate),
        .pool = frame::AudioBufferPool::create(frame_pool_slots, frames_per_read * channels),
        .pool_lease = {},
        .sender = std::move(frame_sender),
        .events = std::move(event_sender),
        .observations = observations,
        .identity = std::move(target->identity),
        .source_id = source_id,
        .audits = std::move(target->audits),
        .anchor_host_ns = h1 + (h2 - h1) / 2,
        .anchor_capture_ns = capture_now,
        .frames_per_read = frames_per_read,
        .sample_rate_hz = rate,
        .channels = static_cast<std::uint8_t>(channels),
        .buffer = std::vector<float>(std::size_t{frames_per_read} * channels, 0.0f),
    });
    // Has to follow the construction, because the lease is taken from the pool created there, and
    // precede the spawn, after which the reader belongs to the thread.
    reader->pool_lease = reader->pool->lease();
    auto worker = CaptureReaderWorker::spawn(selection::process_tap_reader_thread, observations,
                                             [reader = std::move(reader)](StopSignal& stop) mutable { reader->run(stop); });
    if (!worker) return util::fail(backend_error(fmt::format("thread spawn: {}", worker.error())));
    return TapLoopbackSource(std::move(*worker), source_id);
}

}  // namespace tindervox::capture::platform::macos::macos_tap
