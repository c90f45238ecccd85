// Polls an extension makes into its own engine while the host starts or stops the session: from a
// prepare during the start, from a stop or a finish during the stop, and from every call of a
// worker while the host stops. Each poll answers promptly, and the start or the stop it was made
// in succeeds, every item the source wrote consumed (see `stopped_with_everything_consumed`). A
// start or a stop that hangs ends the process, so that a hang fails the run instead of blocking it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "tests/cpp/abi/session_support.h"

namespace tindervox::abi::extension::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A poll that waited for the start or the stop it was made in would wait for a call that waits for
// it: until the engine gave up on the callback, after 1000 ms at the least (the stop's drain
// deadline, an extension operator's process timeout, these engines' ready timeout), if ever. A
// poll that answers at once can still take a few hundred milliseconds on a machine too busy to run
// its thread (349 ms seen on two cores with two busy loops on each).
constexpr auto prompt_poll = 1000ms;
// A start or a stop still running after this hangs.
constexpr auto hung_call = 30s;

struct PollKind {
    const char* name;
    TdvSessionStatus (*poll)(TdvHandle engine, TdvHandle session);
    // The answer while a start or a stop has the session.
    TdvSessionStatus busy;
};

const PollKind poll_kinds[] = {
    {"event poll",
     [](TdvHandle engine, TdvHandle session) {
         TdvSessionEvent out{};
         return tdv_session_event_poll(&out, engine, session);
     },
     TDV_STATUS_INVALID_STATE},
    {"metrics poll",
     [](TdvHandle engine, TdvHandle session) {
         TdvSessionMetrics out{};
         return tdv_session_metrics_poll(&out, engine, session);
     },
     TDV_STATUS_INVALID_STATE},
    {"extension metrics poll",
     [](TdvHandle engine, TdvHandle session) {
         TdvExtensionMetrics out{};
         return tdv_session_extension_metrics_poll(&out, engine, session);
     },
     TDV_STATUS_INVALID_STATE},
    {"route metrics count",
     [](TdvHandle engine, TdvHandle session) {
         std::uint32_t out = 0;
         return tdv_session_route_metrics_count(&out, engine, session);
     },
     TDV_STATUS_INVALID_STATE},
    {"audio poll",
     [](TdvHandle engine, TdvHandle session) {
         TdvAudioBatch out{};
         return tdv_session_audio_poll(&out, engine, session);
     },
     TDV_STATUS_INVALID_STATE},
    // Not a poll, but as quick: the engine's one session exists already.
    {"pipeline creation",
     [](TdvHandle engine, TdvHandle) {
         const TdvPipelineConfig config = pipeline_config();
         TdvHandle out{};
         return tdv_session_create_extension_pipeline(&config, &out, engine);
     },
     TDV_STATUS_HANDLE_TABLE_FULL},
};
constexpr std::size_t poll_kind_count = std::size(poll_kinds);

// Every poll kind, made from inside a callback each time it runs: the last answer of each and the
// longest any call took.
class PollProbe {
public:
    void poll_all(TdvHandle engine, TdvHandle session) {
        for (std::size_t i = 0; i < poll_kind_count; ++i) {
            const auto began = Clock::now();
            last_[i].store(poll_kinds[i].poll(engine, session));
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
            std::int64_t seen = longest_ns_[i].load();
            while (took > seen && !longest_ns_[i].compare_exchange_weak(seen, took)) {
            }
        }
        rounds_.fetch_add(1);
    }

    // Polled at least once, each poll promptly; with `busy`, each answered as while the session is
    // out with a start or a stop.
    void expect_prompt(const std::string& what, bool busy) const {
        EXPECT_GT(rounds_.load(), 0U) << what << ": the callback never ran";
        for (std::size_t i = 0; i < poll_kind_count; ++i) {
            EXPECT_LT(std::chrono::nanoseconds(longest_ns_[i].load()), prompt_poll)
                << what << ": " << poll_kinds[i].name;
            if (busy) {
                EXPECT_EQ(last_[i].load(), poll_kinds[i].busy) << what << ": " << poll_kinds[i].name;
            }
        }
    }

private:
    std::atomic<TdvSessionStatus> last_[poll_kind_count]{};
    std::atomic<std::int64_t> longest_ns_[poll_kind_count]{};
    std::atomic<unsigned> rounds_{0};
};

// Runs `call` on a thread of its own and returns its status; one still running after `hung_call`
// ends the process, as nothing after it could end.
TdvSessionStatus unless_hung(const std::string& what, const std::function<TdvSessionStatus()>& call) {
    std::promise<TdvSessionStatus> status;
    auto answer = status.get_future();
    std::thread caller([&] { status.set_value(call()); });
    if (answer.wait_for(hung_call) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the call has not returned after %lld s\n", what.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(hung_call).count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    caller.join();
    return answer.get();
}

template <class Done>
bool within_ten_seconds(Done&& done) {
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct CallbackCase {
    std::uint32_t kind;
    const char* call;
};

// A pipeline whose registration of `c.kind` makes every poll from inside `c.call`, each time it
// runs; the host's calls on it run under the watchdog.
class ProbedPipeline {
public:
    ProbedPipeline(const CallbackCase& c, std::string_view when) {
        const char* kind = c.kind == TDV_EXTENSION_KIND_SOURCE     ? "source "
                           : c.kind == TDV_EXTENSION_KIND_OPERATOR ? "operator "
                                                                   : "endpoint ";
        what = std::string(kind) + c.call + std::string(when);
        Script& script = c.kind == TDV_EXTENSION_KIND_SOURCE     ? p.source
                         : c.kind == TDV_EXTENSION_KIND_OPERATOR ? p.op
                                                                 : p.endpoint;
        script.during = [this, call = std::string_view(c.call)](std::string_view name) {
            if (name == call) probe.poll_all(p.engine, p.session);
        };
    }

    TdvSessionStatus start() {
        return unless_hung(what + " (start)", [&] { return tdv_session_start(p.engine, p.session); });
    }
    TdvSessionStatus stop() {
        return unless_hung(what + " (stop)", [&] { return tdv_session_stop(p.engine, p.session); });
    }
    TdvSessionStatus destroy() {
        return unless_hung(what + " (destroy)", [&] { return tdv_session_destroy(p.engine, p.session); });
    }
    // Compiled and started, with items reaching the endpoint.
    bool running() {
        return p.compiled() && start() == TDV_STATUS_OK &&
               within_ten_seconds([&] { return p.endpoint.consumed.load() > 0; });
    }

    std::string what;
    PollProbe probe;
    ScriptedPipeline p;
};

TEST(CSessionCallbackPolls, PollsFromAPrepareAnswerAtOnceAndTheStartSucceeds) {
    const CallbackCase cases[] = {
        {TDV_EXTENSION_KIND_SOURCE, "prepare"},
        {TDV_EXTENSION_KIND_OPERATOR, "prepare"},
        {TDV_EXTENSION_KIND_ENDPOINT, "prepare"},
    };
    for (const CallbackCase& c : cases) {
        ProbedPipeline t(c, "");
        ASSERT_TRUE(t.p.compiled()) << t.what;
        EXPECT_EQ(t.start(), TDV_STATUS_OK) << t.what;
        t.probe.expect_prompt(t.what, true);
        EXPECT_EQ(t.p.state(), TDV_SESSION_STATE_RUNNING) << t.what;
        EXPECT_TRUE(stopped_with_everything_consumed([&] { return t.stop(); }, t.p)) << t.what;
    }
}

// The host ends the session with a stop, or with a destroy that stops it first (the session's
// handle is stale from the destroy's beginning, so its polls answer so).
TEST(CSessionCallbackPolls, PollsFromAStopOrAFinishAnswerAtOnceAndTheStopSucceeds) {
    const CallbackCase cases[] = {
        {TDV_EXTENSION_KIND_SOURCE, "stop"},   {TDV_EXTENSION_KIND_SOURCE, "finish"},
        {TDV_EXTENSION_KIND_OPERATOR, "stop"}, {TDV_EXTENSION_KIND_OPERATOR, "finish"},
        {TDV_EXTENSION_KIND_ENDPOINT, "stop"}, {TDV_EXTENSION_KIND_ENDPOINT, "finish"},
    };
    for (const bool destroys : {false, true}) {
        for (const CallbackCase& c : cases) {
            ProbedPipeline t(c, destroys ? " during a destroy" : " during a stop");
            ASSERT_TRUE(t.running()) << t.what;
            EXPECT_TRUE(stopped_with_everything_consumed([&] { return destroys ? t.destroy() : t.stop(); }, t.p, destroys)) << t.what;
            t.probe.expect_prompt(t.what, !destroys);
        }
    }
}

TEST(CSessionCallbackPolls, PollingOnEveryCallOfAWorkerNeverHoldsUpTheStop) {
    const CallbackCase cases[] = {
        {TDV_EXTENSION_KIND_SOURCE, "next"},
        {TDV_EXTENSION_KIND_OPERATOR, "process"},
        {TDV_EXTENSION_KIND_ENDPOINT, "consume"},
    };
    for (const CallbackCase& c : cases) {
        ProbedPipeline t(c, "");
        ASSERT_TRUE(t.running()) << t.what;
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(stopped_with_everything_consumed([&] { return t.stop(); }, t.p)) << t.what;
        // While the session ran, the polls answered as usual; the stop's only promptly.
        t.probe.expect_prompt(t.what, false);
    }
}

}  // namespace
}  // namespace tindervox::abi::extension::testing
