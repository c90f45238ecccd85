// The trace recorder and its writer thread. The writer owns the file and the receiving end of the
// command queue: when it fails it returns at once, which closes the queue, so offers report the
// writer gone and finish does not wait on a queue nobody drains.
#include "engine/session_engine/trace/trace_recorder.h"

#include <system_error>
#include <utility>

#include "engine/model/graph/overloaded.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/recording/file_io.h"
#include "engine/util/fnv.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::trace {
namespace {

constexpr std::string_view kWriterThreadName = "tdv-session-trace";

// An I/O failure's text names the trace file: "<path>: <the system's message>".
std::string io_text(const std::filesystem::path& path, const std::error_code& error) {
    return fmt::format("{}: {}", path.string(), error.message());
}

// Handles commands in queue order until the finish request or the first failure. The receiver is
// taken by value so that it ends with this call on every return path.
util::Result<WriterOutcome, std::string> run_writer(util::Receiver<RecorderCommand> commands,
                                                    recording::BufferedFile& file, const RecorderShared& shared) {
    util::Fnv1a64 rolling;
    std::uint64_t written = 0;
    for (;;) {
        auto command = commands.recv();
        // recv fails only once the queue is empty and every sender is gone. No finish request
        // came, so no footer is written.
        if (!command) return util::fail(std::string("session trace command channel closed"));
        if (const auto* record = std::get_if<TraceRecordFields>(&*command)) {
            const TraceRecordBytes bytes = encode_trace_record(*record);
            if (auto wrote = file.write(bytes); !wrote) return util::fail(io_text(file.path(), wrote.error()));
            // Hash and count advance only after a successful write. The hash runs over the encoded
            // records, their checksums included, but not over the header or footer.
            rolling.update(bytes);
            written = util::saturating_add(written, std::uint64_t{1});
            continue;
        }
        // Anything that is not a record is the finish request. finish closes the recorder under
        // the order lock before sending it, so the counters no longer change here. With 10
        // attempts and 3 drops the footer holds attempted 10, enqueued 7, dropped 3 and written 7.
        const TraceFooterBytes footer = encode_trace_footer({
            .records_attempted_total = shared.records_attempted_total.load(),
            .records_enqueued_total = shared.records_enqueued_total.load(),
            .records_dropped_total = shared.records_dropped_total.load(),
            .records_written_total = written,
            .rolling_hash = rolling.value(),
        });
        if (auto wrote = file.write(footer); !wrote) return util::fail(io_text(file.path(), wrote.error()));
        if (auto flushed = file.flush(); !flushed) return util::fail(io_text(file.path(), flushed.error()));
        return WriterOutcome{written, rolling.value()};
    }
}

}  // namespace

std::string SessionTraceRecorderStartError::to_string() const {
    namespace e = session_trace_recorder_start_error;
    // The visitor has no catch-all, so a new error alternative does not compile until it gets a
    // text here.
    return std::visit(graph::detail::Overloaded{
                          [](const e::ZeroCapacity&) {
                              return std::string("session trace capacity must be greater than zero records");
                          },
                          [](const e::AlreadyExists& v) {
                              return fmt::format("session trace output already exists: {}", v.path.string());
                          },
                          [](const e::Io& v) { return fmt::format("session trace I/O failed: {}", v.message); },
                      },
                      value());
}

std::string SessionTraceRecorderFinishError::to_string() const {
    namespace e = session_trace_recorder_finish_error;
    return std::visit(graph::detail::Overloaded{
                          [](const e::ChannelClosed&) {
                              return std::string("session trace command channel closed before finalization");
                          },
                          [](const e::WorkerPanicked&) { return std::string("session trace worker panicked"); },
                          [](const e::Io& v) { return fmt::format("session trace I/O failed: {}", v.message); },
                      },
                      value());
}

std::string_view to_string(SessionTraceRecordResult result) noexcept {
    switch (result) {
        case SessionTraceRecordResult::Queued: return "queued";
        case SessionTraceRecordResult::Full: return "full";
        case SessionTraceRecordResult::NotRecording: return "not recording";
    }
    // Reached only by a value outside the enumerators.
    return "unknown trace record result";
}

SessionTraceRecordResult SessionTraceRecorderHandle::try_record_event(const events::SessionEvent& event) {
    RecorderShared& shared = *shared_;
    // An early exit without the lock, which spares a closed recorder the work of building the
    // fields.
    if (!shared.open.load(std::memory_order_acquire)) return SessionTraceRecordResult::NotRecording;
    // Done before locking to keep the section that serialises all offers short.
    TraceRecordFields fields = trace_record_fields(event);

    std::lock_guard order(shared.order);
    // finish may have closed the recorder since the first check. Without this second look a record
    // could be counted after the footer took its totals. Relaxed is enough because finish stores
    // the flag under the same mutex.
    if (!shared.open.load(std::memory_order_relaxed)) return SessionTraceRecordResult::NotRecording;
    // The index is the number of attempts before this one and is used up even if the record is
    // dropped, so losses show as gaps: if the second of three offers is dropped, the file holds 0
    // and 2.
    fields.sequence_index = shared.records_attempted_total.fetch_add(1);
    // Read under the lock, so that times follow the index order.
    fields.observed_ns = timing::monotonic_timestamp_ns();
    auto queued = commands_.try_send(RecorderCommand{fields});
    if (queued) {
        // The writer may already have taken the record by now; the total is still right for the
        // footer because finish cannot get past the order lock before this offer ends.
        util::atomic_saturating_add(shared.records_enqueued_total);
        return SessionTraceRecordResult::Queued;
    }
    util::atomic_saturating_add(shared.records_dropped_total);
    return queued.error().kind == util::TrySendErrorKind::Full ? SessionTraceRecordResult::Full
                                                               : SessionTraceRecordResult::NotRecording;
}

util::Result<SessionTraceRecorder, SessionTraceRecorderStartError> SessionTraceRecorder::start(
    std::filesystem::path path, std::uint64_t session_id, std::uint64_t capacity_records) {
    namespace e = session_trace_recorder_start_error;
    // Also keeps a zero away from the channel below, whose constructor throws on it.
    if (capacity_records == 0) return util::fail(SessionTraceRecorderStartError{e::ZeroCapacity{}});

    auto file = recording::BufferedFile::create_new(path);
    if (!file) {
        if (file.error() == std::errc::file_exists) {
            return util::fail(SessionTraceRecorderStartError{e::AlreadyExists{std::move(path)}});
        }
        return util::fail(SessionTraceRecorderStartError{e::Io{io_text(path, file.error())}});
    }
    // Written here, before the writer thread exists, so the header precedes every record without
    // any locking.
    if (auto wrote = file->write(encode_trace_header(session_id, capacity_records)); !wrote) {
        return util::fail(SessionTraceRecorderStartError{e::Io{io_text(path, wrote.error())}});
    }

    auto [commands, receiver] = util::make_bounded_channel<RecorderCommand>(capacity_records);
    auto shared = std::make_shared<RecorderShared>();
    // The result lives on the heap, apart from the recorder, so the recorder can be moved while
    // the thread runs.
    auto slot = std::make_shared<WriterSlot>();
    auto writer = util::NamedThread::spawn(
        std::string(kWriterThreadName),
        [receiver = std::move(receiver), file = std::move(*file), shared, slot]() mutable {
            // The slot stays empty unless run_writer returns; finish relies on that to tell a
            // missing result from a failed one.
            slot->result = run_writer(std::move(receiver), file, *shared);
        });
    if (!writer) {
        // Nothing was recorded: the half-made file would only block a retry on the same path.
        std::error_code ignored;
        // The error_code overload does not throw, and a failed removal is ignored in favour of the
        // spawn error.
        std::filesystem::remove(path, ignored);
        return util::fail(SessionTraceRecorderStartError{e::Io{std::move(writer.error())}});
    }
    return SessionTraceRecorder(std::move(commands), std::move(shared), std::move(path), std::move(*writer),
                                std::move(slot));
}

SessionTraceRecorder::SessionTraceRecorder(util::Sender<RecorderCommand> commands,
                                           std::shared_ptr<RecorderShared> shared, std::filesystem::path path,
                                           util::NamedThread writer, std::shared_ptr<WriterSlot> slot)
    : commands_(std::move(commands)),
      shared_(std::move(shared)),
      path_(std::move(path)),
      writer_(std::move(writer)),
      writer_slot_(std::move(slot)) {}

SessionTraceRecorder::~SessionTraceRecorder() {
    // A moved-from recorder has a null shared_ and must not finish; the recorder it was moved into
    // does that.
    if (shared_ && !finished_) (void)finish();
}

// Copying commands_ adds a sender, so a live handle keeps the channel connected. That is why
// finish sends an explicit request instead of just dropping its own sender.
SessionTraceRecorderHandle SessionTraceRecorder::handle() const { return {commands_, shared_}; }

util::Result<SessionTraceRecorderOutcome, SessionTraceRecorderFinishError> SessionTraceRecorder::finish() {
    namespace e = session_trace_recorder_finish_error;
    if (finished_) return *finished_;
    {
        // Waits for an offer in progress to end. Offers that lock later see the closed flag, so
        // the finish request is the last command in the queue.
        std::lock_guard order(shared_->order);
        shared_->open.store(false, std::memory_order_release);
    }
    // Fails only when the writer has already ended; it is joined either way and its own failure,
    // when it had one, is the one reported.
    const bool requested = commands_.send(RecorderCommand{RecorderFinishRequest{}}).has_value();
    // The slot has no lock of its own: the join is what makes reading it below well ordered.
    const auto joined = writer_.join();
    const auto& written = writer_slot_->result;
    if (!joined) {
        finished_ = util::fail(SessionTraceRecorderFinishError{e::WorkerPanicked{}});
    } else if (written && !*written) {
        // Tested before `requested`, because a failed writer also makes the send fail: after a
        // write error on the third record, the caller gets that I/O error and not ChannelClosed.
        finished_ = util::fail(SessionTraceRecorderFinishError{e::Io{written->error()}});
    } else if (!requested || !written) {
        finished_ = util::fail(SessionTraceRecorderFinishError{e::ChannelClosed{}});
    } else {
        // The counters were closed above and the writer has been joined, so these totals equal
        // those in the footer.
        finished_ = SessionTraceRecorderOutcome{
            .path = path_,
            .records_attempted_total = shared_->records_attempted_total.load(),
            .records_enqueued_total = shared_->records_enqueued_total.load(),
            .records_dropped_total = shared_->records_dropped_total.load(),
            .records_written_total = (*written)->records_written_total,
            .rolling_hash = (*written)->rolling_hash,
        };
    }
    return *finished_;
}

}  // namespace tindervox::session::lifecycle::trace
