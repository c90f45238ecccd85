// Manifest entries, the order of the manifest checks, the entry lists' limits, and the readiness
// policy's bounds.
#include "engine/connector/manifest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tindervox::connector::manifest {
namespace {

using namespace std::chrono_literals;
using readiness::ConnectorReadinessPolicy;
using readiness::ConnectorReadinessPolicyError;

// The result is dereferenced unchecked, so the fixed arguments must stay ones that
// PortSpec::create accepts. The port is named "audio" in both directions, which is why a caller
// that wants several in one direction has to rename the extras.
graph::PortSpec audio_port(graph::PortDirection direction) {
    return *graph::PortSpec::create("audio", direction, graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                    graph::MediaCaps::audio(graph::AudioCaps{}), graph::PortMultiplicity::One, true);
}

// The port counts and the partition are what the manifest cases vary. The result is dereferenced
// here too, so a partition must come with a safety value that NodeDescriptor::create accepts. The
// cases that change one therefore pass both, such as RealtimeCpu with RealtimeSafe.
graph::NodeDescriptor descriptor(int inputs, int outputs,
                                 graph::ExecutionPartition partition = graph::ExecutionPartition::AsyncWorker,
                                 graph::ExecutionSafety safety = graph::ExecutionSafety::NetworkAllowed) {
    // Filling a vector copies one port, so at this point all inputs share the name "audio".
    std::vector<graph::PortSpec> in(inputs, audio_port(graph::PortDirection::Input));
    std::vector<graph::PortSpec> out(outputs, audio_port(graph::PortDirection::Output));
    // Port names must differ within a direction.
    for (int i = 1; i < inputs; ++i) {
        // Index 0 keeps "audio", so descriptor(2, 1) gives inputs "audio" and "audio1" and one
        // output "audio". Outputs are not renamed, so the callers keep that count at 0 or 1.
        in[i] = *graph::PortSpec::create(fmt::format("audio{}", i), graph::PortDirection::Input,
                                         graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                         graph::MediaCaps::audio(graph::AudioCaps{}), graph::PortMultiplicity::One,
                                         true);
    }
    return *graph::NodeDescriptor::create(graph::NodeTypeId("acme.upload.node"), "Acme upload", std::move(in),
                                          std::move(out), partition, safety, true);
}

// The same values as the "defaults" row of the Bounds test below, so the policy is never the
// reason a manifest is rejected.
ConnectorReadinessPolicy policy() { return *ConnectorReadinessPolicy::create(5s, 100ms, 1, 1); }

configuration::ConnectorConfigurationSchema empty_schema() {
    return *configuration::ConnectorConfigurationSchema::create(1, {});
}

// The defaults together make a valid manifest. A case overrides just the fields it is about, so an
// error can be traced to them. Designated initializers must follow the declaration order, so
// reordering these fields breaks the case tables.
struct ManifestArgs {
    std::uint32_t revision = 1;
    std::string operator_id = "acme.upload";
    std::string package_version = "1.0.0";
    // One input and no output is the smallest shape that passes both port checks.
    graph::NodeDescriptor node = descriptor(1, 0);
};

// Takes its argument by value and moves out of that copy, so a const table row can be passed in
// and stays intact.
util::Result<ConnectorManifest, ConnectorManifestError> build(ManifestArgs args) {
    return ConnectorManifest::create(args.revision, std::move(args.operator_id), std::move(args.package_version),
                                     std::move(args.node), empty_schema(), policy());
}

// Order is proved by rows that break two rules at once, with the earlier check's message expected.
// Revision 0 with a blank operator id must report the revision, and descriptor(0, 1), which lacks
// an input and has an output, must report the missing input. The 4096 and 4097 byte rows sit on
// either side of the package version limit.
TEST(ConnectorManifest, ChecksInOrder) {
    const struct {
        const char* name;
        ManifestArgs args;
        const char* error;  // null: accepted
    } cases[] = {
        {"valid", {}, nullptr},
        {"revision 0 before a blank operator id", {.revision = 0, .operator_id = " "},
         "connector manifest revision must be non-zero"},
        {"blank operator id", {.operator_id = "\t"}, "connector operator id cannot be empty"},
        {"operator id without length limit", {.operator_id = std::string(10'000, 'o')}, nullptr},
        {"blank package version", {.package_version = ""},
         "connector package version cannot be empty or exceed the byte limit"},
        {"4096-byte package version", {.package_version = std::string(4096, '1')}, nullptr},
        {"4097-byte package version", {.package_version = std::string(4097, '1')},
         "connector package version cannot be empty or exceed the byte limit"},
        {"no input port before an output port", {.node = descriptor(0, 1)},
         "connector manifest requires at least one input port"},
        {"output port", {.node = descriptor(2, 1)},
         "endpoint connectors cannot declare output ports in connector API revision 1"},
        {"realtime CPU",
         {.node = descriptor(1, 0, graph::ExecutionPartition::RealtimeCpu, graph::ExecutionSafety::RealtimeSafe)},
         "connector execution cannot run on a realtime partition"},
        {"audio callback",
         {.node = descriptor(1, 0, graph::ExecutionPartition::AudioCallback, graph::ExecutionSafety::RealtimeSafe)},
         "connector execution cannot run on a realtime partition"},
        {"blocking worker",
         {.node = descriptor(1, 0, graph::ExecutionPartition::BlockingWorker, graph::ExecutionSafety::BlockingAllowed)},
         nullptr},
        {"external",
         {.node = descriptor(1, 0, graph::ExecutionPartition::External, graph::ExecutionSafety::ExternalService)},
         nullptr},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const auto manifest = build(c.args);
        if (c.error == nullptr) {
            // ASSERT is needed because the next lines dereference the result. It leaves the whole
            // test, so later rows do not run after such a failure. The streamed error() is
            // evaluated only when the assertion fails, so it is not called on a success value.
            ASSERT_TRUE(manifest) << manifest.error().to_string();
            EXPECT_EQ(manifest->api_revision(), 1U);
            // ConnectorManifest::create takes no entry lists, so both start empty and are filled
            // through with_capability and with_requirement.
            EXPECT_TRUE(manifest->capabilities().empty());
            EXPECT_TRUE(manifest->requirements().empty());
            continue;
        }
        ASSERT_FALSE(manifest);
        // The whole text is compared, so rewording a message in the manifest code means changing
        // the table as well.
        EXPECT_EQ(manifest.error().to_string(), c.error);
    }
}

// Each row goes through both entry types with the same id and documentation, which holds
// capabilities and requirements to the same rules. The limit applies to each text separately: 4096
// bytes in both at once is accepted, 4097 in either one is not.
TEST(ConnectorManifest, EntryTexts) {
    const std::string long_text(4097, 'd');
    const struct {
        const char* name;
        std::string id;
        std::string documentation;
        const char* error;
    } cases[] = {
        {"valid", "audio.upload", "Uploads audio.", nullptr},
        {"4096 bytes each", std::string(4096, 'i'), std::string(4096, 'd'), nullptr},
        {"blank id", " ", "Uploads audio.", "connector manifest entry requires a non-empty id and documentation"},
        {"blank documentation", "audio.upload", "", "connector manifest entry requires a non-empty id and documentation"},
        // Both blank tests come before either length test.
        {"long id, blank documentation", std::string(4097, 'i'), " ",
         "connector manifest entry requires a non-empty id and documentation"},
        {"long id", std::string(4097, 'i'), "Uploads audio.", "connector manifest entry exceeds the byte limit"},
        {"long documentation", "audio.upload", long_text, "connector manifest entry exceeds the byte limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto capability = ConnectorCapability::create(c.id, c.documentation);
        // The flag is true here so that required() below has a value to show, as the requirement
        // helper further down passes false.
        const auto requirement = ConnectorRequirement::create(c.id, true, c.documentation);
        if (c.error == nullptr) {
            ASSERT_TRUE(capability);
            ASSERT_TRUE(requirement);
            EXPECT_EQ(capability->id(), c.id);
            EXPECT_TRUE(requirement->required());
            continue;
        }
        ASSERT_FALSE(capability);
        ASSERT_FALSE(requirement);
        EXPECT_EQ(capability.error().to_string(), c.error);
        // Comparing the two errors with each other extends the text check above to the requirement
        // without repeating it.
        EXPECT_EQ(capability.error(), requirement.error());
    }
}

// The id has to be valid by itself, because the result is dereferenced. Faults between entries,
// such as a repeated id, are left for validate() to find.
ConnectorCapability capability(std::string id) { return *ConnectorCapability::create(std::move(id), "Does a thing."); }
ConnectorRequirement requirement(std::string id) {
    return *ConnectorRequirement::create(std::move(id), false, "Needs a thing.");
}

// Adding an entry returns a manifest and not a result, so a list that is too long or has
// duplicates can be built without an error. It comes to light when validate() is called.
TEST(ConnectorManifest, EntryListsAreCheckedByValidate) {
    // Builds a manifest with ids cap.0, cap.1 and so on, and req.0 onwards. A duplicate index must
    // be below the matching count, otherwise it names a new entry: with(3, 0, 1, ...) adds cap.0,
    // cap.1, cap.2 and then cap.1 again.
    const auto with = [](int capabilities, int requirements, std::optional<int> duplicate_capability,
                         std::optional<int> duplicate_requirement, bool shared_id) {
        auto manifest = *build({});
        for (int i = 0; i < capabilities; ++i) {
            // The manifest is moved into the call and the returned one assigned back, so the
            // moved-from value is never read.
            manifest = std::move(manifest).with_capability(capability(fmt::format("cap.{}", i)));
        }
        // The duplicate comes on top of the count. With 128 capabilities and duplicate 5 the list
        // holds 129 entries and breaks both rules. The expected limit error shows that the size is
        // checked before the ids are compared.
        if (duplicate_capability) {
            manifest = std::move(manifest).with_capability(capability(fmt::format("cap.{}", *duplicate_capability)));
        }
        for (int i = 0; i < requirements; ++i) {
            manifest = std::move(manifest).with_requirement(requirement(fmt::format("req.{}", i)));
        }
        if (duplicate_requirement) {
            manifest = std::move(manifest).with_requirement(requirement(fmt::format("req.{}", *duplicate_requirement)));
        }
        // Puts one id in both lists. The row that uses it is accepted, so ids must be unique
        // within a list but not across the two.
        if (shared_id) {
            manifest = std::move(manifest).with_capability(capability("shared.id"));
            manifest = std::move(manifest).with_requirement(requirement("shared.id"));
        }
        return manifest;
    };
    // In "capabilities before requirements" the capabilities are cap.0, cap.1, cap.0 while the
    // requirements number 129. Getting the duplicate error and not the limit error shows that the
    // capabilities are checked in full before the requirements are looked at.
    const struct {
        const char* name;
        ConnectorManifest manifest;
        const char* error;
    } cases[] = {
        {"128 of each", with(128, 128, std::nullopt, std::nullopt, false), nullptr},
        {"129 capabilities, two sharing an id", with(128, 0, 5, std::nullopt, false),
         "connector manifest exceeds the entry limit"},
        {"duplicate capability", with(3, 0, 1, std::nullopt, false), "connector manifest contains duplicate entry 'cap.1'"},
        {"duplicate requirement", with(0, 3, std::nullopt, 2, false),
         "connector manifest contains duplicate entry 'req.2'"},
        {"capabilities before requirements", with(2, 129, 0, std::nullopt, false),
         "connector manifest contains duplicate entry 'cap.0'"},
        {"one id as capability and requirement", with(1, 1, std::nullopt, std::nullopt, true), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto valid = c.manifest.validate();
        if (c.error == nullptr) {
            // EXPECT is enough here, as nothing later in the row reads the result.
            EXPECT_TRUE(valid) << valid.error().to_string();
            continue;
        }
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().to_string(), c.error);
    }
    // The duplicate carries its id.
    const auto duplicate = with(2, 0, 0, std::nullopt, false).validate();
    ASSERT_FALSE(duplicate);
    // Compares the error as a value, so the id is checked as a field and not just as part of the
    // message.
    EXPECT_EQ(duplicate.error(), ConnectorManifestError(manifest_error::DuplicateEntry{"cap.0"}));
}

TEST(ConnectorManifest, CopiesAreDeepAndEqual) {
    auto manifest = std::move(*build({})).with_capability(capability("cap.a"));
    // Taken while the manifest has one capability. If the copy shared its list with the original,
    // adding cap.b below would make its size 2.
    const auto copy = manifest;
    manifest = std::move(manifest).with_capability(capability("cap.b"));
    EXPECT_EQ(copy.capabilities().size(), 1U);
    // The two differ just in cap.b, so comparison has to take the entry lists into account.
    EXPECT_NE(copy, manifest);
}

// Both ends of the ranges are covered. The timeout may be exactly 24 hours, 86,400 s, but not 1 ms
// more, and the probe interval may equal the timeout but not exceed it. Thresholds run from 1 to
// 1,000,000 inclusive. The last row breaks timing and thresholds together and must report the
// timing.
TEST(ConnectorReadinessPolicy, Bounds) {
    using Error = ConnectorReadinessPolicyError;
    using std::chrono::nanoseconds;
    const struct {
        const char* name;
        // Seconds and milliseconds convert to nanoseconds implicitly and without loss, so the rows
        // can mix units. 24 hours is 8.64e13 ns, well within 64 bits.
        nanoseconds timeout;
        nanoseconds probe;
        std::uint32_t success;
        std::uint32_t failure;
        std::optional<Error> error;
    } cases[] = {
        {"defaults", 5s, 100ms, 1, 1, std::nullopt},
        {"24 hours", 86'400s, 100ms, 1, 1, std::nullopt},
        {"24 hours and 1 ms", 86'400s + 1ms, 100ms, 1, 1, Error::InvalidTiming},
        {"probe longer than timeout", 100ms, 200ms, 1, 1, Error::InvalidTiming},
        {"probe equal to timeout", 100ms, 100ms, 1, 1, std::nullopt},
        {"zero timeout", 0s, 0s, 1, 1, Error::InvalidTiming},
        {"zero probe", 1s, 0s, 1, 1, Error::InvalidTiming},
        {"negative probe", 1s, -1ms, 1, 1, Error::InvalidTiming},
        {"failure threshold 0", 1s, 1ms, 1, 0, Error::InvalidThreshold},
        {"success threshold 0", 1s, 1ms, 0, 1, Error::InvalidThreshold},
        {"thresholds of a million", 1s, 1ms, 1'000'000, 1'000'000, std::nullopt},
        {"threshold over a million", 1s, 1ms, 1'000'001, 1, Error::InvalidThreshold},
        {"timing before thresholds", 0s, 1ms, 0, 0, Error::InvalidTiming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This local hides the policy() helper inside the loop. The row's values go straight to
        // create, because the helper would dereference an error.
        const auto policy = ConnectorReadinessPolicy::create(c.timeout, c.probe, c.success, c.failure);
        if (!c.error) {
            ASSERT_TRUE(policy);
            EXPECT_EQ(policy->startup_timeout(), c.timeout);
            continue;
        }
        ASSERT_FALSE(policy);
        EXPECT_EQ(policy.error(), *c.error);
    }
    // The rows compare enum values, so the message texts are checked once here, through the fmt
    // formatter.
    EXPECT_EQ(fmt::format("{}", Error::InvalidTiming),
              "connector readiness timeout and probe interval must be finite and non-zero");
    EXPECT_EQ(fmt::format("{}", Error::InvalidThreshold), "connector readiness thresholds must be finite and non-zero");
}

}  // namespace
}  // namespace tindervox::connector::manifest
