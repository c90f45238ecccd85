// One native registration called from many threads at once: its functions never overlap, and its
// once-only calls stay once-only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/abi/extension/registration.h"
#include "tests/cpp/abi/extension_support.h"

namespace tindervox::abi::extension::testing {
namespace {

namespace src = session::extensions::source;

// Six threads each create a driver from one source registration and call next 400 times, while the
// scripted extension tracks how many of its functions run at once. Threads 0, 2 and 4 also close
// their driver halfway. Once the registration is gone, the script must show 2400 next calls, a
// peak of one call in progress and one of each lifecycle call.
TEST(ExtensionCallsStress, CallsOfOneRegistrationNeverOverlapAcrossThreads) {
    Script script;
    {
        auto registration = describe(TDV_EXTENSION_KIND_SOURCE, script).build();
        ASSERT_TRUE(registration);
        const auto context = src::SourcePrepareContext::from_manifest(
            registration->source_factory->manifest(), src::SourceSessionContext{1, 1, {{"out", 1}}});

        constexpr int threads = 6;
        constexpr int calls = 400;
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                auto driver = registration->source_factory->create({}).value();
                // Only the first preparation of the registration succeeds.
                (void)driver->prepare(context);
                // Holds every thread until all six have tried to prepare, so that the next loops
                // really run at the same time.
                ready.fetch_add(1);
                while (ready.load() < threads) std::this_thread::yield();
                for (int i = 0; i < calls; ++i) {
                    if (!driver->next({})) failures.fetch_add(1);
                    // At call 200 the even threads close, yet later next calls must still succeed,
                    // and three closes must give one stop and one finish.
                    if (i == calls / 2 && t % 2 == 0 && !driver->close()) failures.fetch_add(1);
                }
            });
        }
        for (auto& worker : workers) worker.join();
        EXPECT_EQ(failures.load(), 0);
    }
    EXPECT_EQ(script.most_in_progress.load(), 1);
    EXPECT_EQ(script.count("next"), 6U * 400U);
    for (const char* once : {"open", "create", "prepare", "stop", "finish", "destroy", "release"}) {
        EXPECT_EQ(script.count(once), 1U) << once;
    }
}

}  // namespace
}  // namespace tindervox::abi::extension::testing
