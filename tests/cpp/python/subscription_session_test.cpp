// A bus subscription on a running engine session: the test extension library's counting source
// feeds a subscription declared here, read through its receipt while the session runs and after a
// graceful stop, with the route's queue metrics.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/abi/extension/library.h"
#include "engine/model/graph/compile/route_presets.h"
#include "engine/session_engine/session.h"
#include "python/signals/subscription.h"
#include "tests/cpp/abi/fixture/extension_fixture.h"

// The test extension library counts its calls and the items its endpoint consumed here. Its source
// keeps at most four items ahead of `consumed`, which this test raises as it reads.
extern "C" {
// C linkage keeps the name unmangled and default visibility exports it, so that the library loaded
// at run time can bind to this one object by name.
__attribute__((visibility("default"))) FixtureCounts tdv_extension_fixture_counts{};
}

namespace tindervox::python::signals::session_testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view source_type = "org.tindervox.fixture.source.counter.v1";
// Chosen by the test: the subscription is declared under this id, and its receipt is later looked
// up with it.
constexpr std::uint64_t subscription_id = 1;

// Resolves the library relative to the running executable, so the working directory does not
// matter. The /proc link makes this Linux-specific, and read_symlink throws if it cannot be read.
std::filesystem::path good_library() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "extension_fixtures" /
           "libtdv_fixture_good.so";
}

// The library's source reads this counter while the test raises it, so the increment has to be
// atomic.
void consumed_one() { __atomic_add_fetch(&tdv_extension_fixture_counts.consumed, 1, __ATOMIC_RELEASE); }

// std::get throws if the payload holds another alternative, which fails the test instead of
// reading wrong data.
std::string payload_text(const OwnedSignalEnvelope& envelope) {
    const auto& bytes = std::get<OwnedSignalBytes>(envelope.payload).bytes;
    return std::string(bytes.begin(), bytes.end());
}

// The next read that is not empty, waiting up to ten seconds.
SignalRead next(SignalReceipt& receipt) {
    // Ten waits of one second each. Any status other than Empty, including Closed, is returned at
    // once.
    for (int i = 0; i < 10; ++i) {
        SignalRead read = wait_receipt(receipt, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (read.status != SignalRead::Status::Empty) return read;
    }
    // Giving up with Empty lets the caller's status check fail rather than hang the test.
    return SignalRead::empty();
}

// Items 1 to 5 are read while the session runs, the source then fills the queue up to item 9, and
// the session is stopped with those items unread. They must still come out in sequence before the
// receipt reports Closed.
TEST(SubscriptionSession, TheSourcesEnvelopesArriveInOrderAndWhatIsQueuedAtAGracefulStopStillArrives) {
    // The counters are global to the process, so they are zeroed before the library is loaded; the
    // source's lead is measured from `consumed`.
    tdv_extension_fixture_counts = {};
    // Declared before the session so that it is destroyed after it, and after the receipts and the
    // running session too.
    std::optional<abi::extension::NativeExtensionLibrary> library;
    Session session = SessionBuilder{}.build();
    auto loaded = abi::extension::load_native_extension_library(session, good_library());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    library = std::move(*loaded);

    auto source = session.source(std::string(source_type), {});
    ASSERT_TRUE(source) << source.error().to_string();
    auto output = source->output("out");
    ASSERT_TRUE(output) << output.error().to_string();

    graph::SignalSpec signal{graph::SignalClass::custom("org.tindervox.fixture.item"), std::nullopt,
                             graph::SchemaRef("item.v1")};
    graph::RouteSettings settings = graph::compile::bounded_async_route_preset();
    settings.media = graph::MediaCaps::binary(graph::BinaryFormat::Raw);
    auto receipts = new_signal_receipts();
    // The subscription has to be declared before the start below, which consumes the session.
    auto declared = subscribe_source_output(session, *output, signal, settings, subscription_id, *receipts);
    ASSERT_TRUE(declared) << declared.error().text();
    EXPECT_EQ(declared->id, subscription_id);
    EXPECT_EQ(declared->session_id, session.session_id());
    EXPECT_EQ(declared->signal, signal);
    EXPECT_EQ(declared->route_settings, settings);

    // Saved now because `session` is moved from on the next line.
    const std::uint64_t session_id = session.session_id();
    auto running = std::move(session).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();
    auto receipt = signals::receipt(*receipts, running->session_id(), session_id, subscription_id);
    ASSERT_TRUE(receipt) << receipt.error().text();

    std::optional<OwnedSignalTiming> last_timing;
    // Sequence numbers start at 1 and match the payload, so the first read must be "item-1" with
    // sequence number 1.
    for (std::uint64_t i = 1; i <= 5; ++i) {
        SignalRead read = next(**receipt);
        ASSERT_EQ(read.status, SignalRead::Status::Item) << i << " " << read.fault;
        const OwnedSignalEnvelope& envelope = *read.envelope;
        EXPECT_EQ(payload_text(envelope), fmt::format("item-{}", i));
        EXPECT_EQ(envelope.signal.signal_class, signal.signal_class);
        ASSERT_TRUE(envelope.lineage);
        EXPECT_EQ(envelope.lineage->sequence_number, i);
        EXPECT_EQ(envelope.lineage->source_id, output->source_id());
        EXPECT_EQ(envelope.lineage->stream_id, output->stream_id());
        EXPECT_EQ(envelope.lineage->session_id, session_id);
        EXPECT_GT(envelope.timing.observed_timestamp_ns, 0U);
        // Equal timestamps are accepted; only a step backwards fails.
        if (last_timing) {
            EXPECT_GE(envelope.timing.observed_timestamp_ns, last_timing->observed_timestamp_ns);
        }
        last_timing = envelope.timing;
        // Each increment lets the source produce one more item. Without it the source would stop
        // at item 4 and the fifth read would run out of time.
        consumed_one();
    }

    // The source runs four items ahead of what was read, then waits.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<OwnedSignalSubscriptionMetrics> queued;
    // The queue fills while this thread polls, so the metrics are sampled until the total reaches
    // 9: five items read plus four ahead. The total is cumulative and does not shrink when items
    // are read.
    while (std::chrono::steady_clock::now() < deadline) {
        auto metrics = copy_signal_metrics(*running, declared->route_id);
        ASSERT_TRUE(metrics) << metrics.error();
        queued = *metrics;
        if (queued->enqueued_total >= 9) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(queued->enqueued_total, 9U);
    // Only the five reads count as received, although nine items were enqueued.
    EXPECT_EQ(queued->received_total, 5U);
    EXPECT_EQ(queued->dropped_total, 0U);
    EXPECT_GE(queued->capacity_signals, 4U);

    // The waiting source is let go while the stop runs, so that it sees the cancellation.
    std::thread release([] {
        std::this_thread::sleep_for(100ms);
        // Raising `consumed` from 5 to 6 leaves room for a tenth item, which is why the check
        // after the stop asks for at least four items rather than exactly four.
        consumed_one();
    });
    running->stop();
    // A std::thread that is still joinable when destroyed terminates the program, so it is joined
    // before any assertion can leave the test.
    release.join();

    std::vector<std::uint64_t> after_stop;
    SignalRead read = next(**receipt);
    // Ends on any status other than Item, so a timeout or a fault also leaves the loop and is
    // caught by the check for Closed.
    while (read.status == SignalRead::Status::Item) {
        after_stop.push_back(read.envelope->lineage->sequence_number);
        read = next(**receipt);
    }
    EXPECT_EQ(read.status, SignalRead::Status::Closed) << read.fault;
    ASSERT_GE(after_stop.size(), 4U);
    // Continues directly after the five earlier reads: index 0 must be 6 and index 3 must be 9,
    // with no gap or repeat.
    for (std::size_t i = 0; i < after_stop.size(); ++i) EXPECT_EQ(after_stop[i], 6 + i);
    // Closed is lasting: a further read reports it again.
    EXPECT_EQ(next(**receipt).status, SignalRead::Status::Closed);
    EXPECT_EQ((*receipt)->received_count(), 5 + after_stop.size());

    // Metrics remain readable after the stop. With the queue drained, received and enqueued must
    // agree; four late items would make both 9.
    auto final_metrics = copy_signal_metrics(*running, declared->route_id);
    ASSERT_TRUE(final_metrics) << final_metrics.error();
    EXPECT_EQ(final_metrics->received_total, 5 + after_stop.size());
    EXPECT_EQ(final_metrics->enqueued_total, 5 + after_stop.size());
    // No route with this id was declared here, so the lookup must return an error that names the
    // id.
    auto unknown = copy_signal_metrics(*running, 99);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "typed signal metrics are unavailable for route 99");
}

}  // namespace
}  // namespace tindervox::python::signals::session_testing
