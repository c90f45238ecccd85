// The thread "tindervox-python-session" that owns a started engine session: Python threads send it
// commands, each with a one-slot reply channel, and it answers with copies that hold no engine and
// no Python reference, so it never takes the interpreter lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/relay/runtime/publish_runtime.h"
#include "engine/session_engine/session.h"
#include "engine/util/channel.h"
#include "python/observations/event_copy.h"
#include "python/observations/metrics.h"
#include "python/observations/recording.h"
#include "python/relay.h"
#include "python/sidecar/sidecar.h"
#include "python/signals/subscription.h"
#include "python/session.h"
#include "python/streams/audio_copy.h"

namespace tindervox_relay::connector {
class RelayConnector;
}  // namespace tindervox_relay::connector

namespace tindervox::python::running {

template <class T>
using Reply = util::Sender<T>;

// The relay state a start gathers: every published route, in publishing order, and the connector
// whose per-route results are collected at stop.
struct RelayRuntime {
    std::vector<session::RelayRouteRegistration> routes;
    std::shared_ptr<tindervox_relay::connector::RelayConnector> connector;
};

// What a stop or cancel leaves behind, copied on the worker.
struct OwnedStopResult {
    std::string_view disposition;
    std::vector<observations::OwnedSessionEvent> remaining_events;
    std::vector<relay::RelayPublishOutcomeValue> relay_outcomes;
    std::vector<sidecar::SidecarMetrics> sidecar_outcomes;
    std::optional<observations::OwnedRecordingOutcome> recording;
    std::optional<::tindervox::session::lifecycle::trace::SessionTraceRecorderOutcome> trace;
    std::optional<std::string> trace_error;
    std::optional<observations::OwnedSessionMetrics> metrics;
    std::optional<std::string> metrics_unavailable_reason;
    std::string_view session_state;
    SessionStopOutcome outcome;
    bool success = false;
    bool already_stopped = false;
};

namespace command {
struct PollAudio {
    Reply<streams::CopiedAudioBatch> reply;
};
struct PollEvent {
    Reply<observations::CopiedSessionEvent> reply;
};
struct Metrics {
    Reply<std::expected<observations::OwnedSessionMetrics, std::string>> reply;
};
// The replacement, or its coded refusal.
struct ReplaceMicrophone {
    Reply<std::expected<::tindervox::session::lifecycle::running::SessionSourceReplacement, std::string>> reply;
    std::uint64_t stem_id = 0;
    std::optional<std::string> device_id;
    bool reopen = false;
};
struct SignalMetrics {
    Reply<std::expected<signals::OwnedSignalSubscriptionMetrics, std::string>> reply;
    std::uint64_t route_id = 0;
};
// Sent: nothing; refused: the coded sidecar text.
struct SendSidecar {
    Reply<std::expected<void, std::string>> reply;
    std::uint64_t sidecar_id = 0;
    runtime::sidecar::SidecarMessage message;
};
struct PollSidecar {
    Reply<std::expected<sidecar::SidecarRead, std::string>> reply;
    std::uint64_t sidecar_id = 0;
};
struct SidecarSnapshot {
    Reply<std::expected<sidecar::SidecarMetrics, std::string>> reply;
    std::uint64_t sidecar_id = 0;
};
struct Stop {
    Reply<OwnedStopResult> reply;
};
// `remove_files`: the session's caller gave up on its start, so what it wrote goes too.
struct Cancel {
    Reply<OwnedStopResult> reply;
    bool remove_files = false;
};
struct Shutdown {};
}  // namespace command

// Every command but a replacement, a stop and a cancel is answered at once: reads that wait do so
// on their caller's thread, asleep between polls until what they read may have come, so the worker
// never holds one caller behind another.
using SessionCommand = std::variant<command::PollAudio, command::PollEvent, command::Metrics,
                                    command::ReplaceMicrophone, command::SignalMetrics,
                                    command::SendSidecar, command::PollSidecar, command::SidecarSnapshot,
                                    command::Stop, command::Cancel,
                                    command::Shutdown>;

inline constexpr std::size_t command_capacity = 8;
inline constexpr std::string_view worker_thread_name = "tindervox-python-session";

// A route's publishing counters as RelayPublishOutcome shows them; without a result, the route's
// "unavailable" outcome.
[[nodiscard]] relay::RelayPublishOutcomeValue relay_outcome(
    const session::RelayRouteRegistration& route,
    std::optional<tindervox_relay::runtime::RelayPublishResult> result);

// The body of the worker thread: serves commands in arrival order until a stop, a cancel, a
// shutdown or the last sender going away; every path stops the engine session before it ends.
// `stop_taken` is set as a stop, cancel or shutdown is taken up (and the session's arrivals rung,
// so that sleeping reads see it): every command queued before it has been answered by then, and
// none queued after it will be.
void session_worker(RunningSession session, std::optional<RelayRuntime> relay,
                    util::Receiver<SessionCommand> commands, std::shared_ptr<std::atomic<bool>> stop_taken);

}  // namespace tindervox::python::running
