// SessionTraceRecorder: writes every event a session publishes into a trace file on its own writer
// thread ("tdv-session-trace"). Offering a record never blocks and never touches the file; a full
// queue drops the record and counts it, so the footer tells whether the trace is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/trace/trace_format.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle::trace {

namespace session_trace_recorder_start_error {
struct ZeroCapacity {
    friend bool operator==(const ZeroCapacity&, const ZeroCapacity&) = default;
};
struct AlreadyExists {
    std::filesystem::path path;
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
};
struct Io {
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
};
}  // namespace session_trace_recorder_start_error

class SessionTraceRecorderStartError
    : public util::VariantValue<session_trace_recorder_start_error::ZeroCapacity,
                                session_trace_recorder_start_error::AlreadyExists,
                                session_trace_recorder_start_error::Io> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

namespace session_trace_recorder_finish_error {
struct ChannelClosed {
    friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
struct WorkerPanicked {
    friend bool operator==(const WorkerPanicked&, const WorkerPanicked&) = default;
};
struct Io {
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
};
}  // namespace session_trace_recorder_finish_error

class SessionTraceRecorderFinishError
    : public util::VariantValue<session_trace_recorder_finish_error::ChannelClosed,
                                session_trace_recorder_finish_error::WorkerPanicked,
                                session_trace_recorder_finish_error::Io> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

enum class SessionTraceRecordResult : std::uint8_t {
    Queued,
    // The queue was full; the record is lost and counted as dropped.
    Full,
    // The recorder has finished (nothing counted) or its writer has ended (counted as dropped).
    NotRecording,
};

[[nodiscard]] std::string_view to_string(SessionTraceRecordResult result) noexcept;

struct SessionTraceRecorderOutcome {
    std::filesystem::path path;
    std::uint64_t records_attempted_total = 0;
    std::uint64_t records_enqueued_total = 0;
    std::uint64_t records_dropped_total = 0;
    std::uint64_t records_written_total = 0;
    std::uint64_t rolling_hash = 0;

    friend bool operator==(const SessionTraceRecorderOutcome&, const SessionTraceRecorderOutcome&) = default;
};

// What travels to the writer: one record, or the request to write the footer and end.
struct RecorderFinishRequest {};
using RecorderCommand = std::variant<TraceRecordFields, RecorderFinishRequest>;

// Shared by the recorder, its handles and the writer.
struct RecorderShared {
    std::atomic<std::uint64_t> records_attempted_total{0};
    std::atomic<std::uint64_t> records_enqueued_total{0};
    std::atomic<std::uint64_t> records_dropped_total{0};
    // Set while offers are recorded.
    std::atomic<bool> open{true};
    // Held while a record takes its sequence index and time and enters the queue, so that records
    // reach the file in index order whichever threads offer them; finish takes it to close the
    // recorder between two offers.
    std::mutex order;
};

// What the writer thread ends with.
struct WriterOutcome {
    std::uint64_t records_written_total = 0;
    std::uint64_t rolling_hash = 0;
};

// Held by the session's event senders. Copies share the queue and the counters; any thread.
class SessionTraceRecorderHandle {
public:
    // Never blocks on the file or on a full queue. The event is only read.
    SessionTraceRecordResult try_record_event(const events::SessionEvent& event);

private:
    friend class SessionTraceRecorder;
    SessionTraceRecorderHandle(util::Sender<RecorderCommand> commands, std::shared_ptr<RecorderShared> shared)
        : commands_(std::move(commands)), shared_(std::move(shared)) {}

    util::Sender<RecorderCommand> commands_;
    std::shared_ptr<RecorderShared> shared_;
};

// Owned by the thread that starts and finishes the session. Dropping a recorder that was not
// finished finishes it and discards the result.
class SessionTraceRecorder {
public:
    // Creates the trace file, which must not exist yet (a symbolic link there counts as existing),
    // writes its header and starts the writer. A capacity of 0 is refused before anything is created.
    [[nodiscard]] static util::Result<SessionTraceRecorder, SessionTraceRecorderStartError> start(
        std::filesystem::path path, std::uint64_t session_id, std::uint64_t capacity_records);

    SessionTraceRecorder(SessionTraceRecorder&&) noexcept = default;
    SessionTraceRecorder& operator=(SessionTraceRecorder&&) = delete;
    SessionTraceRecorder(const SessionTraceRecorder&) = delete;
    SessionTraceRecorder& operator=(const SessionTraceRecorder&) = delete;
    ~SessionTraceRecorder();

    [[nodiscard]] SessionTraceRecorderHandle handle() const;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // Stops recording, has the writer write the footer, and joins it, whatever state the writer is
    // in. Later calls return the first call's result.
    [[nodiscard]] util::Result<SessionTraceRecorderOutcome, SessionTraceRecorderFinishError> finish();

private:
    struct WriterSlot {
        std::optional<util::Result<WriterOutcome, std::string>> result;
    };

    SessionTraceRecorder(util::Sender<RecorderCommand> commands, std::shared_ptr<RecorderShared> shared,
                         std::filesystem::path path, util::NamedThread writer, std::shared_ptr<WriterSlot> slot);

    util::Sender<RecorderCommand> commands_;
    std::shared_ptr<RecorderShared> shared_;
    std::filesystem::path path_;
    util::NamedThread writer_;
    std::shared_ptr<WriterSlot> writer_slot_;
    std::optional<util::Result<SessionTraceRecorderOutcome, SessionTraceRecorderFinishError>> finished_;
};

}  // namespace tindervox::session::lifecycle::trace

template <>
struct fmt::formatter<tindervox::session::lifecycle::trace::SessionTraceRecorderStartError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::trace::SessionTraceRecorderStartError> {};
template <>
struct fmt::formatter<tindervox::session::lifecycle::trace::SessionTraceRecorderFinishError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::trace::SessionTraceRecorderFinishError> {};
