// Source discovery records from the simulated host: the capacity, the catalogue's microphones and
// the audio devices that stand in for them before 14.0, the process records with their name chain,
// texts that do not fit, and records zero-filled around what they hold.
#include "platform/shim/source_discovery.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/shim/process_tap.h"
#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

// Fills the records with 0xAB before the call, so that a byte the shim leaves unwritten cannot
// pass for a zero. The result is cut to the returned count, so its size is the number of sources
// reported. A negative capacity is passed on as it is but allocates nothing.
std::vector<tdv_source_record> discover(int capacity = 64) {
    std::vector<tdv_source_record> records(static_cast<std::size_t>(std::max(capacity, 0)));
    std::memset(records.data(), 0xAB, records.size() * sizeof(tdv_source_record));
    const int count = tdv_discover_sources(records.data(), capacity);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, std::max(capacity, 0));
    // EXPECT does not end the function, so a negative count is clamped here before it could turn
    // into a huge size.
    records.resize(static_cast<std::size_t>(std::max(count, 0)));
    return records;
}

// Reads up to the first zero or the end of the field, so a text without a terminator is still read
// within its 256 bytes.
std::string text(const char (&field)[256]) { return std::string(field, strnlen(field, sizeof field)); }

MicrophoneConfig microphone(std::string uid, std::string name, std::vector<MicrophoneFormat> formats = {{48000, 1}}) {
    MicrophoneConfig config;
    config.uid = std::move(uid);
    config.name = std::move(name);
    config.formats = std::move(formats);
    return config;
}

using SourceDiscoveryTest = VirtualHostTest;

TEST_F(SourceDiscoveryTest, NoRoomNoRecords) {
    ASSERT_TRUE(host().add_microphone(microphone("mic-a", "Mic A")));
    tdv_source_record record;
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(tdv_discover_sources(&record, 0), 0);
    EXPECT_EQ(tdv_discover_sources(&record, -1), 0);
    // A null buffer yields no records even when the capacity claims room for four.
    EXPECT_EQ(tdv_discover_sources(nullptr, 4), 0);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&record)[0], 0xAB) << "nothing written";
}

// Microphones come before processes, so a capacity of 3 holds the microphone and the first two of
// the ten processes. With room for 64 the result is all 1 + 10 = 11 records.
TEST_F(SourceDiscoveryTest, RecordsFillInOrderUntilTheCapacity) {
    ASSERT_TRUE(host().add_microphone(microphone("mic-a", "Mic A")));
    std::vector<std::int32_t> pids;
    for (int i = 0; i < 10; ++i) {
        ProcessConfig process;
        process.name = "proc" + std::to_string(i);
        pids.push_back(*host().add_process(process));
    }
    const auto three = discover(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].kind, 1);
    EXPECT_EQ(text(three[0].identifier), "mic-a");
    EXPECT_EQ(three[1].process_id, pids[0]);
    EXPECT_EQ(three[2].process_id, pids[1]);
    EXPECT_EQ(discover(64).size(), 11u);
}

TEST_F(SourceDiscoveryTest, TheCatalogueListsMicrophonesFrom14AndTheAudioDevicesBefore) {
    // The first format has no rate, so mic-a must be described by its second one, while mic-c has
    // no other format to fall back on.
    ASSERT_TRUE(host().add_microphone(microphone("mic-a", "Mic A", {{0, 1}, {44100, 2}})));
    ASSERT_TRUE(host().add_microphone(microphone("mic-b", "", {{96000, 4}})));
    ASSERT_TRUE(host().add_microphone(microphone("mic-c", "Mic C", {{0, 1}})));

    host().set_os_version({14, 0, 0});
    const auto catalogue = discover();
    ASSERT_EQ(catalogue.size(), 2u) << "a microphone without a usable format is left out";
    EXPECT_EQ(catalogue[0].object_id, 0u) << "catalogue devices have no audio object";
    EXPECT_EQ(text(catalogue[0].name), "Mic A");
    EXPECT_EQ(catalogue[0].sample_rate_hz, 44100u) << "the first format with a rate and channels";
    EXPECT_EQ(catalogue[0].channels, 2);
    EXPECT_EQ(catalogue[0].state, 0);
    EXPECT_EQ(text(catalogue[1].name), "mic-b") << "no name: the uid";
    EXPECT_EQ(catalogue[1].sample_rate_hz, 96000u);

    ASSERT_TRUE(host().unplug_microphone("mic-b"));
    const auto unplugged = discover();
    ASSERT_EQ(unplugged.size(), 2u);
    EXPECT_EQ(unplugged[1].state, 3) << "the catalogue still lists it, unavailable";

    // From here the same host is read through its audio devices. An unplugged microphone has no
    // audio device, so mic-b is plugged in again before the next discovery.
    host().set_os_version({13, 9, 0});
    ASSERT_TRUE(host().replug_microphone("mic-b"));
    // Both faults name mic-a alone: its record has to survive on fallback values, while mic-b
    // still reports its own 96 kHz.
    host().fail_property(PropertySelector::nominal_sample_rate, audio_status::unknown_property, DeviceWithUid{"mic-a"});
    host().fail_property(PropertySelector::name, audio_status::unknown_property, DeviceWithUid{"mic-a"});
    const auto devices = discover();
    ASSERT_EQ(devices.size(), 2u) << "the device without input is left out";
    EXPECT_NE(devices[0].object_id, 0u);
    EXPECT_EQ(text(devices[0].identifier), "mic-a");
    EXPECT_EQ(text(devices[0].name), "mic-a") << "name unreadable: the uid";
    EXPECT_EQ(devices[0].sample_rate_hz, 48000u) << "rate unreadable: 48 kHz";
    EXPECT_EQ(devices[0].channels, 2) << "the input channels of the nominal format";
    EXPECT_EQ(devices[1].sample_rate_hz, 96000u);
    EXPECT_EQ(devices[1].channels, 4);
    EXPECT_EQ(devices[1].kind, 1);
    EXPECT_EQ(devices[1].state, 0);
}

TEST_F(SourceDiscoveryTest, ADeviceWhoseUidDoesNotFitIsSkipped) {
    // The identifier field has 256 bytes including the terminating zero, so 255 characters just
    // fit and 300 do not. The long uid is not cut short, because its record is left out as a
    // whole.
    ASSERT_TRUE(host().add_microphone(microphone(std::string(300, 'u'), "Long")));
    ASSERT_TRUE(host().add_microphone(microphone(std::string(255, 'v'), "Longest that fits")));
    // One version reads the catalogue and the other the audio devices, so the length rule is
    // checked on both paths.
    for (const OsVersion version : {OsVersion{15, 0, 0}, OsVersion{13, 0, 0}}) {
        host().set_os_version(version);
        const auto records = discover();
        ASSERT_EQ(records.size(), 1u) << version.major;
        EXPECT_EQ(text(records[0].identifier), std::string(255, 'v'));
    }
}

TEST_F(SourceDiscoveryTest, AProcessIsNamedByTheFirstNameItHas) {
    // One character more than a 256-byte field can hold with its terminating zero.
    const std::string too_long(256, 'n');
    struct Case {
        const char* what;
        ProcessConfig process;
        std::string name;
    };
    // A missing `name` or `app` leaves that step of the name chain without a value, so each case
    // shows which step comes next. An empty bundle id counts as having none.
    const auto config = [](std::string bundle, std::optional<std::string> name, std::optional<std::string> app) {
        ProcessConfig process;
        process.bundle_id = std::move(bundle);
        process.name = std::move(name);
        if (app) process.application = ApplicationRecord{std::move(*app)};
        return process;
    };
    std::vector<Case> cases = {
        {"its application's name", config("com.example.a", "a-proc", "Example A"), "Example A"},
        {"an application with its bundle id", config("com.example.shared", "helper", std::nullopt), "Shared App"},
        {"its process name", config("", "daemon", std::nullopt), "daemon"},
        {"its bundle id", config("com.example.bare", std::nullopt, std::nullopt), "com.example.bare"},
        {"nothing", config("", std::nullopt, std::nullopt), "unknown"},
        {"an application name that does not fit", config("", "fits", too_long), "fits"},
        {"nothing that fits", config(too_long, too_long, too_long), "unknown"},
    };
    // Added first, this process takes record 0 and moves the record of case i to i + 1. It also
    // supplies the application name for the second case, which has the same bundle id but no
    // application record of its own.
    ASSERT_TRUE(host().add_process(config("com.example.shared", "shared-app", "Shared App")));
    std::vector<std::int32_t> pids;
    for (const Case& c : cases) pids.push_back(*host().add_process(c.process));

    const auto records = discover();
    ASSERT_EQ(records.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const tdv_source_record& record = records[i + 1];
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(record.process_id, pids[i]);
        EXPECT_EQ(text(record.name), cases[i].name);
        const std::string& bundle = cases[i].process.bundle_id;
        // A bundle id that does not fit leaves the identifier empty, yet the process stays listed,
        // unlike a device whose uid does not fit.
        EXPECT_EQ(text(record.identifier), bundle.size() < 256 ? bundle : "");
    }
}

TEST_F(SourceDiscoveryTest, AProcessPlaysWhileItsOutputRuns) {
    ProcessConfig player;
    player.name = "player";
    player.running_output = false;
    const std::int32_t pid = *host().add_process(player);
    EXPECT_EQ(discover().at(0).state, 2) << "silent";
    ASSERT_TRUE(host().set_process_running_output(pid, true));
    EXPECT_EQ(discover().at(0).state, 1) << "playing";
    ASSERT_TRUE(host().set_process_running_output(pid, false));
    EXPECT_EQ(discover().at(0).state, 2) << "silent again";
    // The host holds a single process, so the next pid belongs to none.
    EXPECT_FALSE(host().set_process_running_output(pid + 1, true)) << "no such process";
}

TEST_F(SourceDiscoveryTest, AProcessRecordCarriesItsObjectStateAndStartTime) {
    ProcessConfig silent;
    silent.name = "quiet";
    silent.running_output = false;
    const std::int32_t silent_pid = *host().add_process(silent);
    const platform::test::ChildProcess child("tdv-discovered");
    ProcessConfig bound;
    // The simulated process is bound to a real child and given no name, so its name must come from
    // the running process.
    bound.real_pid = child.pid();
    ASSERT_TRUE(host().add_process(bound));
    // The fault names the child's pid, so the other process still reports its own state.
    host().fail_property(PropertySelector::process_is_running_output, audio_status::unknown_property,
                         ProcessWithPid{child.pid()});

    const auto records = discover();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].process_id, silent_pid);
    EXPECT_NE(records[0].object_id, 0u);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[0].state, 2) << "silent";
    EXPECT_EQ(records[0].sample_rate_hz, 48000u);
    EXPECT_EQ(records[0].channels, 2);
    // The record must carry the same start time that the separate call gives for this pid, so the
    // two can be compared to recognise a process.
    EXPECT_EQ(records[0].start_time_ns, tdv_process_start_time_ns(silent_pid));
    EXPECT_NE(records[0].start_time_ns, 0u);

    EXPECT_EQ(records[1].process_id, child.pid());
    EXPECT_EQ(text(records[1].name), "tdv-discovered") << "the real process's own name";
    EXPECT_EQ(records[1].state, 2) << "playing unreadable: silent";
    EXPECT_EQ(records[1].start_time_ns, tdv_process_start_time_ns(child.pid()));

    // Without a readable pid the first process drops out, which leaves only the child's record.
    host().fail_property(PropertySelector::process_pid, audio_status::unknown_property, ProcessWithPid{silent_pid});
    EXPECT_EQ(discover().size(), 1u) << "a process whose pid cannot be read is skipped";
}

TEST_F(SourceDiscoveryTest, RecordsAreZeroAroundWhatTheyHold) {
    ASSERT_TRUE(host().add_microphone(microphone("mic-a", "Mic A")));
    ProcessConfig process;
    process.name = "p";
    ASSERT_TRUE(host().add_process(process));
    const auto records = discover();
    ASSERT_EQ(records.size(), 2u);
    for (const tdv_source_record& record : records) {
        const std::string identifier = text(record.identifier);
        const std::string name = text(record.name);
        // Starting at the text's length checks the terminator and every byte behind it. The 0xAB
        // fill from discover makes a byte that was skipped show up as nonzero.
        for (std::size_t i = identifier.size(); i < sizeof record.identifier; ++i) ASSERT_EQ(record.identifier[i], 0);
        for (std::size_t i = name.size(); i < sizeof record.name; ++i) ASSERT_EQ(record.name[i], 0);
        // The OR of the two bytes is zero only when both are.
        EXPECT_EQ(record.reserved_0[0] | record.reserved_0[1], 0);
        for (const std::uint8_t byte : record.reserved_1) EXPECT_EQ(byte, 0);
    }
    EXPECT_EQ(records[0].process_id, 0) << "devices have no process";
    EXPECT_EQ(records[0].start_time_ns, 0u);
}

TEST_F(SourceDiscoveryTest, TheAuthorizationStatusIsThePlatformsCode) {
    // The status is cast from a number and must come back as the same number. The 7 checks that a
    // code outside the run from 0 to 3 is passed through unchanged as well.
    for (const std::int32_t status : {0, 1, 2, 3, 7}) {
        host().set_microphone_authorization(static_cast<MicrophoneAuthorization>(status));
        EXPECT_EQ(tdv_microphone_authorization_status(), status);
    }
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
