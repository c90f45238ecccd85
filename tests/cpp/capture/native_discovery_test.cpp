// Capture sources from native discovery: how a record maps to a source, the input devices as the
// audio-input layer lists them, the joined list hosts see, the record cap, and the two platform
// observations.
#include "engine/capture/source/native_discovery.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/capture/source/source_discovery.h"
#include "platform/shim/process_tap.h"
#include "platform/virtual/virtual_host.h"

namespace tindervox::capture::platform::macos::discovery {
namespace {

namespace vhost = ::tindervox::platform::vhost;
using identity::CaptureSource;
using identity::SourceKind;
using identity::SourceState;
using identity::StableSourceId;

constexpr auto macos = identity::Platform::Macos;

// The virtual host is reached through one shared accessor, so devices, processes and injected
// failures would carry over between tests; each test therefore starts from a reset host and leaves
// a reset one behind.
class NativeDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host().reset()); }
    void TearDown() override { EXPECT_TRUE(host().reset()); }
    static vhost::VirtualHost& host() { return vhost::virtual_host(); }

    // Without explicit formats the microphone offers 48 kHz mono. A failed ASSERT_TRUE in here
    // returns from this helper only; the failure is recorded, but the calling test goes on.
    static void add_microphone(std::string uid, std::string name, std::vector<vhost::MicrophoneFormat> formats = {{48000, 1}}) {
        vhost::MicrophoneConfig config;
        config.uid = std::move(uid);
        config.name = std::move(name);
        config.formats = std::move(formats);
        ASSERT_TRUE(host().add_microphone(std::move(config)));
    }
};

// Builds a record with a fixed rate, channel count and start time, which the expected sources
// repeat. State stays 0 and is set by the mapping test.
tdv_source_record record(std::uint8_t kind, std::uint32_t object_id, std::int32_t pid, std::string_view identifier,
                         std::string_view name) {
    tdv_source_record r;
    // Zeroing first gives shorter strings their terminator and clears the fields not set below.
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.object_id = object_id;
    r.process_id = pid;
    // The copy is capped at the field's size and adds no terminator, so a 256-byte identifier
    // fills the field to its last byte.
    std::memcpy(r.identifier, identifier.data(), std::min(identifier.size(), sizeof r.identifier));
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    r.sample_rate_hz = 44100;
    r.channels = 2;
    r.start_time_ns = 123;
    return r;
}

// Each case pairs a record with the whole source expected from it. An empty identifier gives the
// key "coreaudio-object:" plus the object id for input and output devices, and "pid:" plus the
// process id for the other kinds; an empty name also becomes "pid:" plus the process id. Only an
// input device with an identifier gets a device uid.
TEST(NativeDiscoveryMapping, ARecordBecomesAMacosSourceWithFallbackKeysAndNames) {
    struct Case {
        const char* what;
        tdv_source_record record;
        // Kept beside the record because record() has no state parameter; the loop writes it in
        // before mapping.
        std::uint8_t state;
        CaptureSource source;
    };
    // The 44100 and 2 are the rate and channel count that record() writes, so a case spells out
    // only what varies.
    const auto source = [](std::string key, SourceKind kind, std::string name, std::optional<std::string> app,
                           std::optional<std::string> uid, std::optional<std::uint32_t> pid, SourceState state) {
        return CaptureSource{StableSourceId{std::move(key), kind, macos}, std::move(name), std::move(app),
                             std::move(uid), pid, 44100, 2, state};
    };
    // Unknown numbers fall back instead of failing: kind 9 maps like kind 0, state 7 like state 0.
    // The key for pid -4 is still "pid:-4", but the source has no process id. In the UTF-8 case
    // the bytes ff and fe each become a replacement character of their own, and so does the
    // cut-off c3 in the name.
    const Case cases[] = {
        {"an application", record(0, 40, 301, "com.example.player", "Player"), 1,
         source("com.example.player", SourceKind::Application, "Player", "com.example.player", std::nullopt, 301,
                SourceState::Playing)},
        {"a process without bundle id", record(0, 41, 302, "", "daemon"), 2,
         source("pid:302", SourceKind::Application, "daemon", std::nullopt, std::nullopt, 302, SourceState::Silent)},
        {"a process without a name", record(0, 42, 303, "com.example.x", ""), 0,
         source("com.example.x", SourceKind::Application, "pid:303", "com.example.x", std::nullopt, 303,
                SourceState::Available)},
        {"an input device", record(1, 0, 0, "mic-uid", "Mic"), 3,
         source("mic-uid", SourceKind::InputDevice, "Mic", std::nullopt, "mic-uid", std::nullopt,
                SourceState::Unavailable)},
        {"a device without identifier", record(1, 17, 0, "", "Mic"), 0,
         source("coreaudio-object:17", SourceKind::InputDevice, "Mic", std::nullopt, std::nullopt, std::nullopt,
                SourceState::Available)},
        {"an output device", record(2, 18, 0, "", ""), 0,
         source("coreaudio-object:18", SourceKind::OutputDevice, "pid:0", std::nullopt, std::nullopt, std::nullopt,
                SourceState::Available)},
        {"the system mix", record(3, 0, 0, "", "Mix"), 0,
         source("pid:0", SourceKind::SystemMix, "Mix", std::nullopt, std::nullopt, std::nullopt,
                SourceState::Available)},
        {"kind 9 is an application, state 7 available", record(9, 5, 304, "", "x"), 7,
         source("pid:304", SourceKind::Application, "x", std::nullopt, std::nullopt, 304, SourceState::Available)},
        {"a negative pid is no process", record(0, 5, -4, "", "y"), 0,
         source("pid:-4", SourceKind::Application, "y", std::nullopt, std::nullopt, std::nullopt,
                SourceState::Available)},
        {"invalid UTF-8 is replaced", record(0, 5, 305, "com.\xff\xfe", "N\xc3"), 0,
         source("com.\xEF\xBF\xBD\xEF\xBF\xBD", SourceKind::Application, "N\xEF\xBF\xBD",
                "com.\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt, 305, SourceState::Available)},
        {"an identifier filling all 256 bytes", record(0, 5, 306, std::string(256, 'i'), "z"), 0,
         source(std::string(256, 'i'), SourceKind::Application, "z", std::string(256, 'i'), std::nullopt, 306,
                SourceState::Available)},
    };
    // Copied by value, since the table is const and the state still has to be written into the
    // record.
    for (Case c : cases) {
        c.record.state = c.state;
        const AuditedCaptureSource audited = audited_source_from_record(c.record);
        EXPECT_EQ(audited.source, c.source) << c.what << ": " << identity::debug_form(audited.source.identity);
        EXPECT_EQ(audited.process_start_time_ns, 123u) << c.what;
    }
}

// With nothing added to the host the list still has one entry, with its own fixed key, 48 kHz and
// two channels.
TEST_F(NativeDiscoveryTest, AnEmptyHostOffersOnlyTheSystemMix) {
    const std::vector<CaptureSource> sources = query::discover_sources();
    const CaptureSource system_mix{StableSourceId{"system:mix", SourceKind::SystemMix, macos},
                                   "System Mix", std::nullopt, std::nullopt, std::nullopt, 48000, 2,
                                   SourceState::Available};
    EXPECT_EQ(sources, std::vector<CaptureSource>{system_mix});
}

// "zeta" comes last by bytes yet leads the list because it is the default until set_default_input
// picks another. The rest follow by byte value, where upper case sorts before lower case: "Alpha",
// "Beta", "alpha".
TEST_F(NativeDiscoveryTest, InputDevicesComeDefaultFirstThenByNameBytes) {
    add_microphone("uid-zeta", "zeta");
    add_microphone("uid-beta", "Beta", {{44100, 2}});
    add_microphone("uid-alpha-lower", "alpha");
    // A range of 8000 to 96000 Hz instead of a single rate, to show which rate is reported when
    // several are possible.
    add_microphone("uid-alpha-upper", "Alpha",
                   {vhost::MicrophoneFormat{.sample_rate_hz = 8000, .channels = 1, .max_sample_rate_hz = 96000}});
    add_microphone("uid-broken", "Broken");
    vhost::MicrophoneConfig output_only;
    output_only.uid = "uid-output";
    output_only.name = "Speakers";
    output_only.formats = {{48000, 2}};
    // A device that cannot record must not appear among the inputs, even though it has a format.
    output_only.supports_input = false;
    ASSERT_TRUE(host().add_microphone(output_only));
    // The failure is tied to one uid, so only "Broken" drops out of the list and the other devices
    // are still reported.
    ASSERT_TRUE(host().fail_input_operation(vhost::InputOperation::supported_input_ranges,
                                            ::tindervox::platform::InputErrorKind::backend_error, "uid-broken"));

    const std::vector<CaptureSource> inputs = discover_input_sources_native();
    std::vector<std::string> names;
    for (const CaptureSource& source : inputs) names.push_back(source.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "Beta", "alpha"}));
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0].identity, (StableSourceId{"input:uid-zeta", SourceKind::InputDevice, macos}))
        << "keyed by the audio-input layer's device id";
    EXPECT_EQ(inputs[0].device_uid, "input:uid-zeta");
    EXPECT_EQ(inputs[1].sample_rate_hz, 48000u) << "a range around 48 kHz gives 48 kHz";
    EXPECT_EQ(inputs[2].sample_rate_hz, 44100u);
    EXPECT_EQ(inputs[2].channels, 2);
    EXPECT_FALSE(inputs[2].application_id.has_value());
    EXPECT_FALSE(inputs[2].process_id.has_value());

    // Moving the default reorders the list at the next call, so the order is worked out afresh on
    // each discovery.
    ASSERT_TRUE(host().set_default_input("uid-beta"));
    EXPECT_EQ(discover_input_sources_native().front().name, "Beta");

    // Without a uid the failure hits the device listing itself, and discovery answers with an
    // empty list instead of an error.
    ASSERT_TRUE(host().fail_input_operation(vhost::InputOperation::devices,
                                            ::tindervox::platform::InputErrorKind::backend_error));
    EXPECT_TRUE(discover_input_sources_native().empty()) << "no device list, no input devices";
}

TEST_F(NativeDiscoveryTest, TheListIsSystemMixThenInputsThenApplications) {
    add_microphone("mic-a", "Mic A");
    vhost::ProcessConfig player;
    player.bundle_id = "com.example.player";
    player.application = vhost::ApplicationRecord{"Player"};
    const std::int32_t player_pid = *host().add_process(player);
    vhost::ProcessConfig daemon;
    daemon.name = "daemon";
    // No running output makes the process Silent, while the player, left at the config's default,
    // is Playing. With no bundle id either, the daemon is keyed by its pid.
    daemon.running_output = false;
    const std::int32_t daemon_pid = *host().add_process(daemon);

    const std::vector<CaptureSource> sources = query::discover_sources();
    // One system mix, one microphone and two processes make four; a fifth entry would be the
    // microphone listed twice.
    ASSERT_EQ(sources.size(), 4u) << "the catalogue's own record of the microphone is not listed again";
    EXPECT_EQ(sources[0].identity.stable_key, "system:mix");
    EXPECT_EQ(sources[1].identity, (StableSourceId{"input:mic-a", SourceKind::InputDevice, macos}));
    EXPECT_EQ(sources[2].identity, (StableSourceId{"com.example.player", SourceKind::Application, macos}));
    EXPECT_EQ(sources[2].process_id, static_cast<std::uint32_t>(player_pid));
    EXPECT_EQ(sources[2].state, SourceState::Playing);
    EXPECT_EQ(sources[3].identity.stable_key, "pid:" + std::to_string(daemon_pid));
    EXPECT_EQ(sources[3].name, "daemon");
    EXPECT_EQ(sources[3].state, SourceState::Silent);

    const auto audited = discover_sources_native_with_audit();
    // The audited list carries no system mix, so it is one shorter and its indexes are shifted:
    // the player is entry 1 here and entry 2 above.
    ASSERT_EQ(audited.size(), 3u);
    EXPECT_EQ(audited[0].source.identity.kind, SourceKind::InputDevice);
    // The start time must match what the process-tap shim reports for the same pid; the nonzero
    // check below keeps two zeros from passing as a match.
    EXPECT_EQ(audited[1].process_start_time_ns, tdv_process_start_time_ns(player_pid));
    EXPECT_NE(audited[1].process_start_time_ns, 0u);
}

// Of 130 processes, p0 to p129, the first 128 are kept in the order they were added, so the last
// one listed is p127 and the final two are left out.
TEST_F(NativeDiscoveryTest, AtMost128RecordsAreMapped) {
    for (int i = 0; i < 130; ++i) {
        vhost::ProcessConfig process;
        process.name = "p" + std::to_string(i);
        ASSERT_TRUE(host().add_process(process));
    }
    const auto audited = discover_sources_native_with_audit();
    ASSERT_EQ(audited.size(), 128u);
    EXPECT_EQ(audited.back().source.name, "p127");
}

TEST_F(NativeDiscoveryTest, MicrophonePermissionCountsDownFromAllowed) {
    using authorization::OsPermission;
    const std::pair<std::int32_t, OsPermission> table[] = {
        {0, OsPermission::NotDetermined}, {1, OsPermission::Restricted}, {2, OsPermission::Denied},
        {3, OsPermission::Allowed},       {7, OsPermission::NotObservable}, {-1, OsPermission::NotObservable},
    };
    for (const auto& [status, permission] : table) {
        // The cast lets the table feed in 7 and -1 as well, statuses without a permission of their
        // own, which must come out as NotObservable rather than as a denial or a grant.
        host().set_microphone_authorization(static_cast<::tindervox::platform::MicrophoneAuthorization>(status));
        EXPECT_EQ(query::microphone_permission_observation(), permission) << status;
    }
}

// The host's version after a reset offers application capture; setting it to 14.1.0 takes it away,
// with nothing else changed.
TEST_F(NativeDiscoveryTest, ApplicationCaptureNeedsProcessTaps) {
    EXPECT_TRUE(query::application_capture_available());
    host().set_os_version({14, 1, 0});
    EXPECT_FALSE(query::application_capture_available());
}

}  // namespace
}  // namespace tindervox::capture::platform::macos::discovery
