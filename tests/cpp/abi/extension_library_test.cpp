// Native extension libraries from disk: path checks, each faulty library refused with its code and
// nothing left loaded, and a good library run from its source through its operator to its endpoint on a
// Session.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/ranges.h>

#include "engine/abi/extension/library.h"
#include "engine/session_engine/session.h"
#include "tests/cpp/abi/fixture/extension_fixture.h"
#include "tests/cpp/support/beside_executable.h"
#include "tests/cpp/support/scratch_directory.h"

// The test extension library (its sources are .c and .cc, kept out of the test program) counts its calls here, so the counts outlive its unloading.
extern "C" {
// Loads fixture libraries through `load_native_extension_library`, alone or into a Session, and
// judges each load by its error, by whether the dynamic loader still has the file, and by the
// calls counted here. The counts are one global shared by every test, so they are zeroed before
// each test and before each faulty library. Release counts show who still holds a registration:
// they stay at zero while the library record or a session keeps it, and rise when the last holder
// goes.
__attribute__((visibility("default"))) FixtureCounts tdv_extension_fixture_counts{};
}

namespace tindervox::abi::extension::library_testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Code = NativeExtensionLibraryErrorCode;

// The ids expected from the good library, one for each kind. They are also the keys by which the
// last test finds the source, operator and endpoint in its session.
constexpr std::string_view source_id = "org.tindervox.fixture.source.counter.v1";
constexpr std::string_view operator_id = "org.tindervox.fixture.operator.upper.v1";
constexpr std::string_view endpoint_id = "org.tindervox.fixture.endpoint.collect.v1";

// The path is built from the executable's own place, so it does not depend on the working
// directory. The tests also compare it with the path an error reports.
fs::path fixture(std::string_view name) {
    return fs::path(tindervox::testing::beside_executable(TDV_EXTENSION_FIXTURE_DIR)) / fmt::format("lib{}.so", name);
}

// With RTLD_NOLOAD, dlopen loads nothing and gives a handle only if the library is already in the
// process. That handle still adds a reference, so it is closed again; otherwise asking would
// itself keep the library loaded and later checks would see it.
bool is_loaded(const fs::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::uint64_t calls(int registration, int call) { return tdv_extension_fixture_counts.calls[registration][call]; }

// How often each registration was released, in kind order.
std::vector<std::uint64_t> releases() {
    return {calls(FIXTURE_SOURCE, FIXTURE_RELEASE), calls(FIXTURE_OPERATOR, FIXTURE_RELEASE),
            calls(FIXTURE_ENDPOINT, FIXTURE_RELEASE)};
}

// Gives each test zeroed counts and a scratch directory for the links and files it makes.
class ExtensionLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&tdv_extension_fixture_counts, 0, sizeof tdv_extension_fixture_counts); }

    ::tindervox::test::ScratchDirectory scratch_{"tdv-extension-library"};
};

// Loads without a session, so the returned record is the only holder, and the inner scope decides
// when it goes.
TEST_F(ExtensionLibraryTest, TheGoodLibraryGivesItsSummariesThroughACanonicalPathAndUnloadsWhenReleased) {
    const fs::path link = scratch_.path() / "linked.so";
    fs::create_symlink(fixture("tdv_fixture_good"), link);
    {
        auto library = load_native_extension_library(link);
        ASSERT_TRUE(library) << library.error().to_string();
        // The load went through a link with another name and directory, yet the record holds the
        // path of the real file.
        EXPECT_EQ(library->canonical_path, fs::canonical(fixture("tdv_fixture_good")));
        EXPECT_THAT(library->summaries,
                    ElementsAre(NativeExtensionRegistration{std::string(source_id), 0, 3, 4},
                                NativeExtensionRegistration{std::string(operator_id), 1, 3, 5},
                                NativeExtensionRegistration{std::string(endpoint_id), 2, 3, 6}));
        EXPECT_TRUE(is_loaded(library->canonical_path));
        // Nothing is released while the record lives; this gives the counts after the scope their
        // meaning.
        EXPECT_THAT(releases(), ElementsAre(0U, 0U, 0U));
    }
    // The record went out of scope, and with it the last reference to the library.
    EXPECT_FALSE(is_loaded(fixture("tdv_fixture_good")));
    EXPECT_THAT(releases(), ElementsAre(1U, 1U, 1U));
    // Loading alone, with no session run, opens and creates each registration once, and each
    // creation is matched by one destruction.
    for (int r = 0; r < FIXTURE_REGISTRATIONS; ++r) {
        EXPECT_EQ(calls(r, FIXTURE_OPEN), 1U);
        EXPECT_EQ(calls(r, FIXTURE_CREATE), 1U);
        EXPECT_EQ(calls(r, FIXTURE_DESTROY), 1U);
    }
}

// The cases get further one by one: refused as written, not found, found but a directory, a file
// the loader rejects, and a library without the entry point.
TEST_F(ExtensionLibraryTest, PathsAreCheckedBeforeAnythingIsLoaded) {
    const fs::path text = scratch_.path() / "notes.so";
    // A regular file with the right suffix passes the path checks, so the refusal has to come from
    // the loader itself.
    std::ofstream(text) << "not a library";
    struct Case {
        fs::path path;
        Code code;
        std::string text_prefix;
        // The path the error must carry: as given when no canonical form was reached, canonical
        // from then on.
        fs::path reported;
    };
    const std::vector<Case> cases{
        {"relative/libx.so", Code::PathNotAbsolute,
         "NATIVE_EXTENSION_PATH_NOT_ABSOLUTE: native extension libraries require an absolute path", "relative/libx.so"},
        {scratch_.path() / "missing.so", Code::PathCanonicalizationFailed,
         "NATIVE_EXTENSION_PATH_CANONICALIZATION_FAILED: failed to canonicalize native extension path: ",
         scratch_.path() / "missing.so"},
        {scratch_.path(), Code::PathNotFile,
         "NATIVE_EXTENSION_PATH_NOT_FILE: native extension path is not a regular file", fs::canonical(scratch_.path())},
        {text, Code::LibraryLoadFailed, "NATIVE_EXTENSION_LIBRARY_LOAD_FAILED: failed to load native extension library: ",
         fs::canonical(text)},
        {fixture("tdv_fixture_no_entry"), Code::EntrypointMissing,
         "NATIVE_EXTENSION_ENTRYPOINT_MISSING: required entrypoint \"tdv_extension_library_v1\" is missing: ",
         fixture("tdv_fixture_no_entry")},
        // Bound at load: the unresolved function never gets its first call.
        {fixture("tdv_fixture_unresolved"), Code::LibraryLoadFailed,
         "NATIVE_EXTENSION_LIBRARY_LOAD_FAILED: failed to load native extension library: ",
         fixture("tdv_fixture_unresolved")},
    };
    for (const auto& c : cases) {
        auto refused = load_native_extension_library(c.path);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().code(), c.code) << c.path;
        // Only the beginning is compared, because some of these messages go on with a detail that
        // the test does not fix.
        EXPECT_THAT(refused.error().to_string(), StartsWith(c.text_prefix)) << c.path;
        EXPECT_EQ(refused.error().path(), c.reported) << c.path;
        EXPECT_FALSE(is_loaded(c.path)) << c.path;
    }
}

// Each library has one fault, and the cases follow the load from the entry point through the
// descriptor to the single registrations.
TEST_F(ExtensionLibraryTest, FaultyLibrariesAreRefusedAndLeaveNothingLoadedOrHeld) {
    struct Case {
        std::string_view library;
        std::uint32_t code;
        std::string message;
        // Released registrations, in kind order: what was acquired before the fault.
        std::vector<std::uint64_t> released;
    };
    // The released counts tell how far a load came. A fault in the entry point or the descriptor
    // comes before any acquisition, so nothing is released. When acquisition 1 fails, registration
    // 0 is already held and must be given back: {1, 0, 0}. A duplicate id shows only once the
    // second registration has been acquired, so both go back: {1, 1, 0}.
    const std::vector<Case> cases{
        {"tdv_fixture_entry_status", 6, "native extension entrypoint failed: status=7 detail=2", {0, 0, 0}},
        {"tdv_fixture_minor_1", 8, "unsupported Extension ABI minor 1", {0, 0, 0}},
        {"tdv_fixture_count_0", 9, "native extension library descriptor is malformed or exceeds bounded capacity",
         {0, 0, 0}},
        {"tdv_fixture_count_65", 9, "native extension library descriptor is malformed or exceeds bounded capacity",
         {0, 0, 0}},
        {"tdv_fixture_reserved", 9, "native extension library descriptor is malformed or exceeds bounded capacity",
         {0, 0, 0}},
        {"tdv_fixture_acquire_status", 11, "registration acquisition 1 failed: status=5 detail=4", {1, 0, 0}},
        {"tdv_fixture_seventy_ports", 12, "registration 0 returned an invalid port array", {1, 0, 0}},
        {"tdv_fixture_reserved_signal", 12, "registration 0 is invalid: INVALID_ARGUMENT", {1, 0, 0}},
        {"tdv_fixture_duplicate_id", 13, fmt::format("library returned duplicate registration id \"{}\"", source_id),
         {1, 1, 0}},
        {"tdv_fixture_throw_in_entry", 5, "native extension entrypoint unwound across the host boundary", {0, 0, 0}},
        {"tdv_fixture_throw_in_acquire", 10, "registration acquisition 1 unwound", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        // The good library loaded at the end of the previous round has counted its calls here too,
        // so the fixture's reset for the whole test is not enough.
        std::memset(&tdv_extension_fixture_counts, 0, sizeof tdv_extension_fixture_counts);
        Session session = SessionBuilder{}.build();
        auto refused = load_native_extension_library(session, fixture(c.library));
        ASSERT_FALSE(refused) << c.library;
        EXPECT_EQ(refused.error().code_number(), c.code) << c.library;
        EXPECT_EQ(refused.error().message(), c.message) << c.library;
        EXPECT_EQ(refused.error().path(), fixture(c.library)) << c.library;
        // Read before the good library is loaded below, which uses the same counts.
        EXPECT_EQ(releases(), c.released) << c.library;
        // Only what had been opened is destroyed.
        EXPECT_EQ(calls(FIXTURE_SOURCE, FIXTURE_DESTROY), calls(FIXTURE_SOURCE, FIXTURE_CREATE)) << c.library;
        EXPECT_FALSE(is_loaded(fixture(c.library))) << c.library;
        // Nothing was added: the same library loads cleanly afterwards.
        auto good = load_native_extension_library(session, fixture("tdv_fixture_good"));
        EXPECT_TRUE(good) << c.library << ": " << good.error().to_string();
    }
}

// The second load acquires its own registrations from the same file, and the session refuses them
// because it already has those ids.
TEST_F(ExtensionLibraryTest, LoadingTwiceIntoOneSessionRefusesTheSecondAndChangesNothing) {
    Session session = SessionBuilder{}.build();
    auto first = load_native_extension_library(session, fixture("tdv_fixture_good"));
    ASSERT_TRUE(first) << first.error().to_string();
    auto second = load_native_extension_library(session, fixture("tdv_fixture_good"));
    ASSERT_FALSE(second);
    // All three ids collide; the error names the source's.
    EXPECT_EQ(second.error().to_string(),
              fmt::format("NATIVE_EXTENSION_DUPLICATE_REGISTRATION: registration id \"{}\" already exists in this Session",
                          source_id));
    // The second load's registrations are gone; the first's are held by the record and the session.
    EXPECT_THAT(releases(), ElementsAre(1U, 1U, 1U));
    *first = NativeExtensionLibrary{};
    // With the first record gone the counts have not moved, so the session alone keeps its
    // registrations and the library's code alive.
    EXPECT_THAT(releases(), ElementsAre(1U, 1U, 1U));
    EXPECT_TRUE(is_loaded(fixture("tdv_fixture_good")));
}

// One list at a time is made unavailable, each in a new session, and the error must name that
// list.
TEST_F(ExtensionLibraryTest, APoisonedListRefusesTheLibraryByName) {
    struct Case {
        SessionRegistrationList list;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{SessionRegistrationList::Sources, "source"},
                                           {SessionRegistrationList::Operators, "operator"},
                                           {SessionRegistrationList::Endpoints, "endpoint extension"}}) {
        Session session = SessionBuilder{}.build();
        ::tindervox::testing::poison_registration_list(session, c.list);
        auto refused = load_native_extension_library(session, fixture("tdv_fixture_good"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  fmt::format("NATIVE_EXTENSION_REGISTRATION_STATE_UNAVAILABLE: {} registration state is unavailable",
                              c.text));
    }
    // Checked after the loop, when the refused loads and their sessions are gone.
    EXPECT_FALSE(is_loaded(fixture("tdv_fixture_good")));
}

TEST_F(ExtensionLibraryTest, AHundredItemsRunFromTheLibrarysSourceThroughItsOperatorToItsEndpointOnASession) {
    {
        // Declared before the session so that it is destroyed after it: the record taken from
        // `loaded` outlives the session and the running graph.
        std::optional<NativeExtensionLibrary> library;
        Session session = SessionBuilder{}.build();
        auto loaded = load_native_extension_library(session, fixture("tdv_fixture_good"));
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        library = std::move(*loaded);

        auto source = session.source(std::string(source_id), {});
        ASSERT_TRUE(source) << source.error().to_string();
        auto endpoint = session.endpoint(
            {graph::NodeTypeId(endpoint_id), std::string(endpoint_id), graph::NodeConfig(), std::nullopt});
        ASSERT_TRUE(endpoint) << endpoint.error().to_string();
        auto upper = session.add_operator({std::string(operator_id), graph::NodeConfig()});
        ASSERT_TRUE(upper) << upper.error().to_string();
        auto into_operator = source->output("out").value().connect(upper->input("in").value());
        ASSERT_TRUE(into_operator) << into_operator.error().to_string();
        auto into_endpoint = upper->output("out").value().send(*endpoint);
        ASSERT_TRUE(into_endpoint) << into_endpoint.error().to_string();

        // Starting consumes the session; from here on the graph is controlled through `running`.
        auto running = std::move(session).start_cancellable({});
        ASSERT_TRUE(running) << running.error().message();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends when all items have arrived or after 30 seconds. A timeout is not reported here but
        // by the count check after the stop.
        while (tdv_extension_fixture_counts.consumed < FIXTURE_ITEMS && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Stopped before the counts are examined, so that the stop and finish calls are included
        // in them.
        const auto stopped = running->stop();
        EXPECT_EQ(stopped.outcome.endpoint_finalization_failures_total, 0U);
        EXPECT_EQ(stopped.outcome.operator_finalization_failures_total, 0U);
        // An assertion, since the loop below reads one recorded entry for each expected item. On
        // failure it prints the calls of each registration, which shows where the items got stuck.
        ASSERT_EQ(tdv_extension_fixture_counts.consumed, FIXTURE_ITEMS) << fmt::format(
            "source {}, operator {}, endpoint {}", fmt::join(tdv_extension_fixture_counts.calls[0], " "),
            fmt::join(tdv_extension_fixture_counts.calls[1], " "), fmt::join(tdv_extension_fixture_counts.calls[2], " "));
        for (std::uint64_t i = 0; i < FIXTURE_ITEMS; ++i) {
            // Sequences start at 1 and keep their order: entry 0 holds sequence 1 and "ITEM-1",
            // entry 4 holds sequence 5 and "ITEM-5".
            EXPECT_EQ(tdv_extension_fixture_counts.consumed_sequence[i], i + 1);
            EXPECT_EQ(std::string(tdv_extension_fixture_counts.consumed_text[i]), fmt::format("ITEM-{}", i + 1));
        }
        // One process call for each item: none was skipped or processed twice.
        EXPECT_EQ(calls(FIXTURE_OPERATOR, FIXTURE_PROCESS), FIXTURE_ITEMS);
        for (int r : {FIXTURE_SOURCE, FIXTURE_OPERATOR, FIXTURE_ENDPOINT}) {
            EXPECT_EQ(calls(r, FIXTURE_PREPARE), 1U) << r;
            EXPECT_EQ(calls(r, FIXTURE_STOP), 1U) << r;
            EXPECT_EQ(calls(r, FIXTURE_FINISH), 1U) << r;
        }
        // Stopping does not unload: the record and the stopped run are still in scope.
        EXPECT_TRUE(is_loaded(fixture("tdv_fixture_good")));
    }
    EXPECT_FALSE(is_loaded(fixture("tdv_fixture_good")));
    EXPECT_THAT(releases(), ElementsAre(1U, 1U, 1U));
}

}  // namespace
}  // namespace tindervox::abi::extension::library_testing
