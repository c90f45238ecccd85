// Polls an extension makes into its own engine while the host starts or stops the session: from a
// prepare during the start, from a stop or a finish during the stop, and from every call of a
// worker while the host stops. Each poll answers promptly, and the start or the stop it was made
// in succeeds. A start or a stop that hangs ends the process, so that a hang fails the run instead
// of blocking it.
#include <gtest/gtest.h>

#include <algorithm>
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

// A poll that took longer waited for the start or the stop it was made in.
constexpr auto prompt_poll = 250ms;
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
            if (busy) EXPECT_EQ(last_[i].load(), poll_kinds[i].busy) << what << ": " << poll_kinds[i].name;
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

Script& script_of(ScriptedPipeline& p, std::uint32_t kind) {
    return kind == TDV_EXTENSION_KIND_SOURCE ? p.source : kind == TDV_EXTENSION_KIND_OPERATOR ? p.op : p.endpoint;
}

std::string name_of(const CallbackCase& c) {
    const char* kind = c.kind == TDV_EXTENSION_KIND_SOURCE     ? "source"
                       : c.kind == TDV_EXTENSION_KIND_OPERATOR ? "operator"
                                                               : "endpoint";
    return std::string(kind) + " " + c.call;
}

// Makes every poll from inside `c.call`, each time it runs.
void probe_in(ScriptedPipeline& p, const CallbackCase& c, PollProbe& probe) {
    script_of(p, c.kind).during = [&p, &probe, call = std::string_view(c.call)](std::string_view name) {
        if (name == call) probe.poll_all(p.engine, p.session);
    };
}

// Started, with items reaching the endpoint.
bool running(ScriptedPipeline& p, const std::string& what) {
    if (unless_hung(what + " (start)", [&] { return tdv_session_start(p.engine, p.session); }) != TDV_STATUS_OK) {
        return false;
    }
    return within_ten_seconds([&] { return p.endpoint.consumed.load() > 0; });
}

TEST(CSessionCallbackPolls, PollsFromAPrepareAnswerAtOnceAndTheStartSucceeds) {
    const CallbackCase cases[] = {
        {TDV_EXTENSION_KIND_SOURCE, "prepare"},
        {TDV_EXTENSION_KIND_OPERATOR, "prepare"},
        {TDV_EXTENSION_KIND_ENDPOINT, "prepare"},
    };
    for (const CallbackCase& c : cases) {
        const std::string what = name_of(c);
        ScriptedPipeline p;
        PollProbe probe;
        probe_in(p, c, probe);
        ASSERT_TRUE(p.compiled()) << what;
        EXPECT_EQ(unless_hung(what, [&] { return tdv_session_start(p.engine, p.session); }), TDV_STATUS_OK) << what;
        probe.expect_prompt(what, true);
        EXPECT_EQ(p.state(), TDV_SESSION_STATE_RUNNING) << what;
        EXPECT_EQ(unless_hung(what + " (stop)", [&] { return tdv_session_stop(p.engine, p.session); }), TDV_STATUS_OK)
            << what;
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
            const std::string what = name_of(c) + (destroys ? " during a destroy" : " during a stop");
            ScriptedPipeline p;
            PollProbe probe;
            probe_in(p, c, probe);
            ASSERT_TRUE(p.compiled()) << what;
            ASSERT_TRUE(running(p, what)) << what;
            const TdvSessionStatus ended = unless_hung(what, [&] {
                return destroys ? tdv_session_destroy(p.engine, p.session) : tdv_session_stop(p.engine, p.session);
            });
            EXPECT_EQ(ended, TDV_STATUS_OK) << what;
            probe.expect_prompt(what, !destroys);
            if (!destroys) EXPECT_EQ(p.state(), TDV_SESSION_STATE_STOPPED) << what;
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
        const std::string what = name_of(c);
        ScriptedPipeline p;
        PollProbe probe;
        probe_in(p, c, probe);
        ASSERT_TRUE(p.compiled()) << what;
        ASSERT_TRUE(running(p, what)) << what;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(unless_hung(what, [&] { return tdv_session_stop(p.engine, p.session); }), TDV_STATUS_OK) << what;
        // While the session ran, the polls answered as usual; the stop's only promptly.
        probe.expect_prompt(what, false);
        EXPECT_EQ(p.state(), TDV_SESSION_STATE_STOPPED) << what;
    }
}

}  // namespace
}  // namespace tindervox::abi::extension::testing
