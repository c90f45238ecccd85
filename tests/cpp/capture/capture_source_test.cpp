// Capture sources: scope classifications, queries (with full Unicode lower-casing), authorization
// snapshots and the capture timeline.
#include "engine/capture/source/capture_source.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/capture/authorization/authorization_snapshot.h"
#include "engine/capture/source/source_query.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/timing/monotonic_clock.h"
#include "platform/virtual/virtual_host.h"

namespace tindervox::capture::identity {
namespace {

using authorization::ApplicationPolicy;
using authorization::CaptureAuthorizationSnapshot;
using authorization::CaptureCapability;
using authorization::CaptureScope;
using authorization::CaptureScopeKind;
using authorization::IdentityStrength;
using authorization::OpenOutcome;
using authorization::OsPermission;
using authorization::SessionGrant;
using query::SourceQuery;

// Builds a source from the fields the tests vary. The process id comes before the device uid here
// but after it in CaptureSource, so the two are swapped in the initialiser. A `{}` passed for an
// optional parameter means absent.
CaptureSource source(std::string key, SourceKind kind, Platform platform, std::string name = "",
                     std::optional<std::string> application_id = std::nullopt,
                     std::optional<std::uint32_t> process_id = std::nullopt,
                     std::optional<std::string> device_uid = std::nullopt,
                     SourceState state = SourceState::Available) {
    return CaptureSource{{std::move(key), kind, platform}, std::move(name), std::move(application_id),
                         std::move(device_uid), process_id, 48000, 2, state};
}

// Pins the number itself, not just its stability within one run. The id is asked of the identity,
// which holds key, kind and platform, so the display name has no part in it.
TEST(CaptureSourceIdentity, SystemMixOnMacosHasTheFixedSourceId) {
    const CaptureSource mix = source("system:mix", SourceKind::SystemMix, Platform::Macos, "System audio");
    EXPECT_EQ(mix.identity.source_id(), 0x604bdcc46e36b575u);
}

TEST(CaptureSourceScopes, ProcessTreeAndSelectorPersistence) {
    using P = ProcessTreeScope;
    using S = SelectorPersistenceScope;
    // An empty optional is an expected answer, not a skipped check: it means that the source
    // reports no such scope.
    struct Case {
        const char* what;
        CaptureSource source;
        std::optional<P> process_tree;
        std::optional<S> persistence;
    };
    // The rows show an order of precedence for applications. An application id wins even when a
    // process id is present ("app:m" with 42). A process id alone gives process lifetime, and the
    // platform decides about descendants: macOS covers the selected process, Windows its children
    // too. On Linux the key prefix counts, colon included, and nothing need follow it.
    const Case cases[] = {
        {"macOS app by process only", source("pid:42", SourceKind::Application, Platform::Macos, "x", {}, 42),
         P::SelectedProcessOnly, S::ProcessLifetime},
        {"Windows app by process only", source("pid:42", SourceKind::Application, Platform::Windows, "x", {}, 42),
         P::SelectedProcessAndDescendants, S::ProcessLifetime},
        {"app with bundle id", source("app:m", SourceKind::Application, Platform::Macos, "x", "com.m", 42),
         P::ApplicationIdentity, S::ApplicationIdentity},
        {"Linux pw-node key", source("pw-node:17", SourceKind::Application, Platform::Linux),
         P::ApplicationIdentity, S::ApplicationIdentity},
        {"Linux bare pw-node: key", source("pw-node:", SourceKind::Application, Platform::Linux),
         P::ApplicationIdentity, S::ApplicationIdentity},
        {"Linux pw-app key", source("pw-app:", SourceKind::Application, Platform::Linux),
         P::ApplicationIdentity, S::ApplicationIdentity},
        {"Linux key without the colon", source("pw-node", SourceKind::Application, Platform::Linux),
         std::nullopt, std::nullopt},
        {"pw-node key on macOS", source("pw-node:17", SourceKind::Application, Platform::Macos), std::nullopt,
         std::nullopt},
        {"anonymous app", source("x", SourceKind::Application, Platform::Macos), std::nullopt, std::nullopt},
        {"input device with uid", source("mic", SourceKind::InputDevice, Platform::Macos, "", {}, {}, "uid-1"),
         P::NotApplicable, S::DeviceIdentity},
        {"default input device", source("mic", SourceKind::InputDevice, Platform::Macos), P::NotApplicable,
         S::SessionDefaultDevice},
        {"output device", source("out", SourceKind::OutputDevice, Platform::Macos, "", {}, {}, "uid-2"),
         P::NotApplicable, std::nullopt},
        {"system mix", source("system:mix", SourceKind::SystemMix, Platform::Macos), P::NotApplicable,
         S::PlatformIdentity},
    };
    // Both scopes are checked for every row, because they are separate answers that can differ: an
    // output device has a process-tree answer, NotApplicable, but no persistence scope.
    for (const Case& c : cases) {
        EXPECT_EQ(c.source.process_tree_scope(), c.process_tree) << c.what;
        EXPECT_EQ(c.source.selector_persistence_scope(), c.persistence) << c.what;
    }
    // These spellings are compared literally, so renaming an enumerator must not change its text.
    EXPECT_EQ(to_text(P::SelectedProcessAndDescendants), "selected-process-and-descendants");
    EXPECT_EQ(to_text(S::SessionDefaultDevice), "session-default-device");
    EXPECT_EQ(to_text(SourceState::PermissionBlocked), "permission-blocked");
}

TEST(CaptureSourceQuery, MatchesByApplicationTextKindKeyAndState) {
    // Each source is there for one way of matching: app:1 has the word in its name, app:2 has it
    // in its application id alone and in capitals, app:3 and app:4 need more than ASCII case
    // rules, and the last two are not applications.
    const CaptureSource sources[] = {
        source("app:1", SourceKind::Application, Platform::Macos, "Spotify Music", std::nullopt, 10),
        source("app:2", SourceKind::Application, Platform::Macos, "Player", "com.SPOTIFY.client", 11, {},
               SourceState::Playing),
        source("app:3", SourceKind::Application, Platform::Macos, "ÉCOUTE", std::nullopt, 12),
        source("app:4", SourceKind::Application, Platform::Macos, "Straße İstanbul"),
        source("mic", SourceKind::InputDevice, Platform::Macos, "Built-in Microphone", {}, {}, "uid"),
        source("system:mix", SourceKind::SystemMix, Platform::Macos, "System audio", {}, {}, {},
               SourceState::Playing),
    };
    struct Case {
        SourceQuery query;
        std::vector<std::string> keys;
    };
    // Application text is searched as a substring of name or application id, ignoring case:
    // "client" finds "com.SPOTIFY.client". Empty text is contained in every name, so it matches
    // the microphone and the system mix too. Lower-casing leaves ß alone, so "STRASSE" becomes
    // "strasse" and misses "straße". Stable keys are compared exactly, case included.
    const Case cases[] = {
        {SourceQuery::Any{}, {"app:1", "app:2", "app:3", "app:4", "mic", "system:mix"}},
        {SourceQuery::Application{"spotify"}, {"app:1", "app:2"}},
        {SourceQuery::Application{"SPOTIFY"}, {"app:1", "app:2"}},
        {SourceQuery::Application{"client"}, {"app:2"}},
        {SourceQuery::Application{"écoute"}, {"app:3"}},
        // Full lower-casing maps İ to i + combining dot above, so the plain word does not match
        // but the fully lower-cased one does.
        {SourceQuery::Application{"i̇stanbul"}, {"app:4"}},
        {SourceQuery::Application{"STRASSE"}, {}},
        {SourceQuery::Application{""}, {"app:1", "app:2", "app:3", "app:4", "mic", "system:mix"}},
        {SourceQuery::Kind{SourceKind::InputDevice}, {"mic"}},
        {SourceQuery::StableKey{"system:mix"}, {"system:mix"}},
        {SourceQuery::StableKey{"SYSTEM:MIX"}, {}},
        {SourceQuery::Playing{}, {"app:2", "system:mix"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> keys;
        // The keys are collected in the order returned, so the comparison also requires that
        // matches keep the order of the input sources.
        for (const CaptureSource& s : query::resolve_query(c.query, sources)) keys.push_back(s.identity.stable_key);
        // The index tells which kind of query failed. Some rows expect no keys, and reading
        // keys[0] of an empty vector would be undefined, hence the check in the message.
        EXPECT_EQ(keys, c.keys) << c.query.variant().index() << " " << (c.keys.empty() ? "" : c.keys[0]);
    }
}

TEST(CaptureSourceQuery, LowerCasingIsFullUnicode) {
    // Lower-casing depends on context here: the first Σ becomes σ, but the one that ends the word
    // becomes ς. A table that maps one character at a time would give "σασ".
    EXPECT_EQ(query::unicode_lowercase("ÀÉÎ ΣΑΣ"), "àéî σας") << "final sigma";
    // One code point becomes two, i followed by U+0307, so the result can be longer than the input
    // and must not be written over it in place.
    EXPECT_EQ(query::unicode_lowercase("İ"), "i̇");
    // The byte 0xff cannot occur in UTF-8. It is replaced by the three bytes ef bf bd, and the
    // text before it is still lower-cased.
    EXPECT_EQ(query::unicode_lowercase("ABC\xff"), "abc\xef\xbf\xbd") << "ill-formed bytes become U+FFFD";
}

// Checks what a snapshot derives from the source alone, when the caller supplies no observations
// about the system's permission or the application policy.
TEST(CaptureAuthorization, SnapshotFollowsTheSourceKindAndIdentity) {
    struct Case {
        const char* what;
        CaptureSource source;
        CaptureScope scope;
        ApplicationPolicy policy;
        IdentityStrength strength;
        CaptureCapability capability;
    };
    // The strength names the best identity available: application id with process id, then
    // application id, then process id, then the platform's key. Devices use their uid if they have
    // one. The scope carries the stable key except for the system mix, which has none. Of the
    // states used here, Unavailable is the one that lowers the capability; a permission-blocked
    // source still counts as available.
    const Case cases[] = {
        {"app with id and pid", source("app:m", SourceKind::Application, Platform::Macos, "M", "com.m", 5),
         {CaptureScopeKind::ExactApplication, "app:m"}, ApplicationPolicy::NotObservable,
         IdentityStrength::ApplicationIdAndProcessId, CaptureCapability::Available},
        {"app with id only", source("app:m", SourceKind::Application, Platform::Macos, "M", "com.m"),
         {CaptureScopeKind::ExactApplication, "app:m"}, ApplicationPolicy::NotObservable,
         IdentityStrength::StableApplicationId, CaptureCapability::Available},
        {"app with pid only", source("pid:5", SourceKind::Application, Platform::Macos, "M", {}, 5),
         {CaptureScopeKind::ExactApplication, "pid:5"}, ApplicationPolicy::NotObservable, IdentityStrength::ProcessId,
         CaptureCapability::Available},
        {"anonymous app, unavailable",
         source("x", SourceKind::Application, Platform::Macos, "M", {}, {}, {}, SourceState::Unavailable),
         {CaptureScopeKind::ExactApplication, "x"}, ApplicationPolicy::NotObservable,
         IdentityStrength::PlatformStableId, CaptureCapability::Unavailable},
        {"input device with uid", source("mic", SourceKind::InputDevice, Platform::Macos, "", {}, {}, "uid"),
         {CaptureScopeKind::ExactInputDevice, "mic"}, ApplicationPolicy::NotApplicable,
         IdentityStrength::StableDeviceUid, CaptureCapability::Available},
        {"output device without uid", source("out", SourceKind::OutputDevice, Platform::Macos),
         {CaptureScopeKind::ExactOutputDevice, "out"}, ApplicationPolicy::NotApplicable,
         IdentityStrength::PlatformStableId, CaptureCapability::Available},
        {"system mix, permission blocked",
         source("system:mix", SourceKind::SystemMix, Platform::Macos, "", {}, {}, {}, SourceState::PermissionBlocked),
         {CaptureScopeKind::SystemMix, std::nullopt}, ApplicationPolicy::NotApplicable,
         IdentityStrength::PlatformStableId, CaptureCapability::Available},
    };
    for (const Case& c : cases) {
        // Taken before the snapshot is built; together with the second reading in the last check
        // it brackets observed_at_ns, so the time can be tested without knowing its exact value.
        const std::uint64_t before = timing::monotonic_timestamp_ns();
        const auto snapshot = CaptureAuthorizationSnapshot::from_open_outcome(
            c.source, SessionGrant::GrantedByExplicitSelection, 3, OpenOutcome::Succeeded);
        EXPECT_EQ(snapshot.capture_scope, c.scope) << c.what;
        EXPECT_EQ(snapshot.application_policy, c.policy) << c.what;
        EXPECT_EQ(snapshot.identity_strength, c.strength) << c.what;
        EXPECT_EQ(snapshot.capability, c.capability) << c.what;
        // from_open_outcome is not told the permission, so the snapshot must say NotObservable
        // even though the open succeeded. Success is not turned into a granted permission.
        EXPECT_EQ(snapshot.os_permission, OsPermission::NotObservable) << c.what;
        EXPECT_EQ(snapshot.session_grant, SessionGrant::GrantedByExplicitSelection) << c.what;
        EXPECT_EQ(snapshot.permission_epoch, 3u) << c.what;
        EXPECT_EQ(snapshot.open_outcome, OpenOutcome::Succeeded) << c.what;
        EXPECT_GE(snapshot.observed_at_ns, before) << c.what;
        EXPECT_LE(snapshot.observed_at_ns, timing::monotonic_timestamp_ns()) << c.what;
    }
}

TEST(CaptureAuthorization, ObservationsReplacePermissionAndPolicy) {
    const CaptureSource app = source("app:m", SourceKind::Application, Platform::Macos, "M", "com.m", 5);
    // The same application as in the first row above, now with observed values passed in.
    // Permission and policy take the given values instead of NotObservable.
    const auto snapshot = CaptureAuthorizationSnapshot::from_open_observations(
        app, SessionGrant::Denied, 9, OsPermission::Revoked, ApplicationPolicy::Denied, OpenOutcome::PermissionDenied);
    EXPECT_EQ(snapshot.os_permission, OsPermission::Revoked);
    EXPECT_EQ(snapshot.application_policy, ApplicationPolicy::Denied);
    // Still worked out from the source's ids: a denied open does not weaken the identity.
    EXPECT_EQ(snapshot.identity_strength, IdentityStrength::ApplicationIdAndProcessId);
    EXPECT_EQ(snapshot.open_outcome, OpenOutcome::PermissionDenied);
    EXPECT_EQ(to_text(snapshot.open_outcome), "permission-denied");
    EXPECT_EQ(to_text(SessionGrant::GrantedByExplicitSelection), "granted-by-explicit-selection");
    EXPECT_EQ(to_text(IdentityStrength::ApplicationIdAndProcessId), "application-id-and-process-id");
}

// With the platform's clock running freely no exact reading can be predicted, so this test checks
// bounds and order. Exact values are left to the manual-clock tests below.
TEST(CaptureTimeline, ReadingsStartAtTheSessionsStartAndNeverDecrease) {
    const std::uint64_t session_before = timing::monotonic_timestamp_ns();
    const auto timeline = timeline::CaptureTimeline::initialize_monotonic_timestamp_domain();
    // The start lies between two readings of the session clock, which shows that a timeline begins
    // on that clock's scale and not at zero.
    EXPECT_GE(timeline.started_at_ns(), session_before);
    EXPECT_LE(timeline.started_at_ns(), timing::monotonic_timestamp_ns());
    std::uint64_t previous = timeline.monotonic_timestamp_ns();
    EXPECT_GE(previous, timeline.started_at_ns());
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = timeline.monotonic_timestamp_ns();
        // Equal neighbours are allowed, because two quick readings can fall on the same tick.
        // ASSERT ends the test at the first step backwards instead of reporting up to a thousand
        // of them.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(CaptureTimeline, RunsOnThePlatformsHostClock) {
    auto& host = ::tindervox::platform::vhost::virtual_host();
    ::tindervox::platform::HostClock& clock = host.platform().host_clock;
    // The virtual host is shared by the tests in this process, so its clock may have been changed
    // by an earlier one. Reset comes first, then the manual clock, which a later reset would undo.
    ASSERT_TRUE(host.reset());
    // From here on host time moves when advance_clock is called, which makes exact comparisons
    // possible. The timeline must begin after this line so that its start is tied to the manual
    // clock.
    ASSERT_TRUE(host.use_manual_clock(3'000'000'000));
    const auto timeline = timeline::CaptureTimeline::initialize_monotonic_timestamp_domain();
    const std::uint64_t start = timeline.monotonic_timestamp_ns();
    EXPECT_EQ(start, timeline.started_at_ns()) << "a stopped clock reads the session's start";
    // A clock anchor taken as a tap capture takes one: host time on both sides of a timeline reading.
    const std::uint64_t anchor_host = clock.host_time();
    // The clock stands still, so both anchor readings belong to the same instant and this one
    // equals `start`.
    const std::uint64_t anchor_timeline = timeline.monotonic_timestamp_ns();
    ASSERT_TRUE(host.advance_clock(1'234'567));
    EXPECT_EQ(timeline.monotonic_timestamp_ns(), start + 1'234'567) << "exactly the host clock's advance";
    // Host time has moved 1,234,567 since the anchor, so the left side is start + 1,234,567, the
    // same as the direct reading. The mapping adds a difference, so the two clocks need not share
    // a zero point.
    EXPECT_EQ(anchor_timeline + (clock.host_time() - anchor_host), timeline.monotonic_timestamp_ns())
        << "device times map onto the timeline through an anchor exactly";
    ASSERT_TRUE(host.reset());
    // A lower bound instead of an exact value: the reset takes the clock out of the test's
    // control, but the last reading handed out still has to hold as a floor.
    EXPECT_GE(timeline.monotonic_timestamp_ns(), start + 1'234'567) << "the timeline never goes back";
}

// While the host clock stands still the session clock moves on: a timeline begun earlier falls
// behind it, one begun now starts where the session clock stands.
TEST(CaptureTimeline, EachSessionsTimelineBeginsAtItsOwnStart) {
    auto& host = ::tindervox::platform::vhost::virtual_host();
    ASSERT_TRUE(host.reset());
    ASSERT_TRUE(host.use_manual_clock(3'000'000'000));
    const auto first = timeline::CaptureTimeline::initialize_monotonic_timestamp_domain();
    // Real time passes while the host clock is frozen. sleep_for waits at least the time asked, so
    // the session clock moves on by 20 ms or more and `first` by nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t session_before = timing::monotonic_timestamp_ns();
    const auto second = timeline::CaptureTimeline::initialize_monotonic_timestamp_domain();
    // `second` starts from the session clock as it stands now. Had it continued from the frozen
    // host clock, it would begin some 20 ms earlier, where `first` still is.
    EXPECT_GE(second.monotonic_timestamp_ns(), session_before);
    EXPECT_EQ(second.monotonic_timestamp_ns(), second.started_at_ns());
    // `first` still reads its own start, which was taken before the sleep. Adding the 20 ms slept
    // can therefore reach session_before at most, never pass it.
    EXPECT_LE(first.monotonic_timestamp_ns() + 20'000'000, session_before);
    ASSERT_TRUE(host.advance_clock(5'000'000));
    // Both timelines gain the same 5 ms, each counted from its own start, so the distance between
    // them stays as it was.
    EXPECT_EQ(second.monotonic_timestamp_ns(), second.started_at_ns() + 5'000'000);
    EXPECT_EQ(first.monotonic_timestamp_ns(), first.started_at_ns() + 5'000'000);
    // Leaves the shared host without the manual clock, so that later tests in the same process do
    // not run on frozen time.
    ASSERT_TRUE(host.reset());
}

}  // namespace
}  // namespace tindervox::capture::identity
