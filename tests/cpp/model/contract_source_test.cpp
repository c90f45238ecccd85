// The source contract: manifest rules and the partition x safety matrix, the source registry, the
// node definition that stands for a source type, and the small shared source types.
#include "engine/model/contract/source/source_node_definition.h"
#include "engine/model/contract/source/source_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tindervox::session::extensions::source {
namespace {

using graph::ExecutionPartition;
using graph::ExecutionSafety;
using graph::MediaCaps;
using graph::PortDirection;
using graph::PortSpec;
using graph::SignalClass;

// Builds a port that carries UTF-8 text; just the name and direction vary, the two port properties
// that the manifest rules below turn on. The result is unwrapped unchecked, so the arguments must
// be ones that PortSpec accepts, which includes "out " with its trailing blank.
PortSpec port(std::string name, PortDirection direction = PortDirection::Output) {
    return PortSpec::create(std::move(name), direction, {SignalClass::text(graph::TextFormat::Utf8)},
                            MediaCaps::text(), graph::PortMultiplicity::One, false)
        .value();
}

// Unwraps the id without a check, so the text must be a valid source type id. The default is the
// same text that make_manifest and TestSourceFactory use, which is how two default factories come
// to collide in the registry test.
SourceTypeId type_id(std::string_view text = "io.tindervox.source.pcm.v1") { return SourceTypeId::create(text).value(); }

// The defaults together make an accepted manifest, so a test case names just the fields it wants
// to break, and {} is the valid case. Designated initializers must follow the order of the members
// here, so moving a member means reordering the cases.
struct ManifestArgs {
    std::uint32_t revision = 1;
    std::uint32_t generation = 1;
    std::vector<PortSpec> outputs = {port("out")};
    // The default partition and safety must stay an accepted pair; otherwise the cases on versions
    // and outputs would be refused for their partition instead of the rule they test.
    ExecutionPartition partition = ExecutionPartition::BlockingWorker;
    ExecutionSafety safety = ExecutionSafety::BlockingAllowed;
};

// Hands back the result still wrapped, so a test can look at the refusal; callers that need the
// manifest itself unwrap it.
util::Result<SourceManifest, SourceManifestError> make_manifest(const ManifestArgs& a,
                                                                std::string_view id = "io.tindervox.source.pcm.v1") {
    return SourceManifest::create(type_id(id), a.revision, a.generation, a.outputs, a.partition, a.safety);
}

// Tries each listed partition with each safety level and sorts the pair into one of three
// outcomes: incompatible, compatible but not BlockingWorker, or accepted. The expected text tells
// the two refusals apart.
TEST(SourceManifest, PartitionAndSafetyMatrix) {
    // Written out independently of the model: what each partition admits at all.
    const std::map<ExecutionPartition, std::vector<ExecutionSafety>> admitted = {
        {ExecutionPartition::AudioCallback, {ExecutionSafety::RealtimeSafe}},
        {ExecutionPartition::RealtimeCpu, {ExecutionSafety::RealtimeSafe}},
        {ExecutionPartition::AsyncWorker,
         {ExecutionSafety::AllocationAllowed, ExecutionSafety::NetworkAllowed, ExecutionSafety::ExternalService}},
        {ExecutionPartition::BlockingWorker, {ExecutionSafety::AllocationAllowed, ExecutionSafety::BlockingAllowed}},
        {ExecutionPartition::External, {ExecutionSafety::ExternalService}},
    };
    // Counts the accepted pairs, so that the test cannot pass without having reached the accepting
    // branch.
    int accepted = 0;
    for (const auto& [partition, admits] : admitted) {
        // Walks the enumerators by number, which relies on them running without gaps from zero and
        // on ExternalService being the last. One added after it would not be visited until this
        // bound is changed.
        for (int s = 0; s <= static_cast<int>(ExecutionSafety::ExternalService); ++s) {
            const auto safety = static_cast<ExecutionSafety>(s);
            SCOPED_TRACE(fmt::format("{} / {}", graph::debug_form(partition), graph::debug_form(safety)));
            const bool is_admitted = std::find(admits.begin(), admits.end(), safety) != admits.end();
            const auto manifest = make_manifest({.partition = partition, .safety = safety});
            // Compatibility is judged before the BlockingWorker rule. AudioCallback with
            // BlockingAllowed breaks both, yet the message expected here is the one about safety.
            if (!is_admitted) {
                ASSERT_FALSE(manifest.has_value());
                EXPECT_EQ(to_string(manifest.error()),
                          "source execution safety is incompatible with its execution partition");
            } else if (partition != ExecutionPartition::BlockingWorker) {
                // The pair is compatible in itself, such as AudioCallback with RealtimeSafe, but
                // the partition is still not one that in-process drivers may use.
                ASSERT_FALSE(manifest.has_value());
                EXPECT_EQ(to_string(manifest.error()),
                          "in-process source drivers currently require the BlockingWorker partition");
            } else {
                EXPECT_TRUE(manifest.has_value());
                ++accepted;
            }
        }
    }
    // The two pairs are BlockingWorker with AllocationAllowed and BlockingWorker with
    // BlockingAllowed.
    EXPECT_EQ(accepted, 2);
}

// Cases that break two rules at once pin the order: versions come before the partition, the
// partition before the empty output list, and a non-output port before a duplicate name. Swapping
// two of these checks changes the message a caller sees, and the matching case fails.
TEST(SourceManifest, RulesInCheckOrder) {
    // Names are compared byte for byte: "a" and "A" are distinct, and so are "out" and "out ",
    // because neither case nor blanks are normalised.
    const struct {
        const char* name;
        ManifestArgs args;
        const char* message;  // null: accepted
    } cases[] = {
        {"valid", {}, nullptr},
        {"several distinct outputs", {.outputs = {port("a"), port("b"), port("A")}}, nullptr},
        {"zero revision", {.revision = 0}, "source manifest revision and implementation generation must be non-zero"},
        {"zero generation", {.generation = 0},
         "source manifest revision and implementation generation must be non-zero"},
        {"zero revision before a wrong partition",
         {.revision = 0, .partition = ExecutionPartition::AsyncWorker, .safety = ExecutionSafety::BlockingAllowed},
         "source manifest revision and implementation generation must be non-zero"},
        {"no outputs", {.outputs = {}}, "source manifest requires at least one output"},
        {"wrong partition before no outputs",
         {.outputs = {}, .partition = ExecutionPartition::AudioCallback, .safety = ExecutionSafety::RealtimeSafe},
         "in-process source drivers currently require the BlockingWorker partition"},
        {"an input port", {.outputs = {port("out"), port("in", PortDirection::Input)}},
         "source manifest contains a non-output port"},
        {"duplicate names", {.outputs = {port("out"), port("out")}}, "source output names must be unique"},
        {"names differing by a blank are distinct", {.outputs = {port("out"), port("out ")}}, nullptr},
        {"input port before a later duplicate",
         {.outputs = {port("in", PortDirection::Input), port("x"), port("x")}},
         "source manifest contains a non-output port"},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures inside this pass of the loop. An ASSERT that fails ends
        // the whole test, so later cases are not run after it.
        SCOPED_TRACE(c.name);
        const auto manifest = make_manifest(c.args);
        if (!c.message) {
            ASSERT_TRUE(manifest.has_value()) << to_string(manifest.error());
            // A manifest that create() accepted must also pass its own validate(), so the two
            // cannot drift apart in what they allow.
            EXPECT_TRUE(manifest->validate().has_value());
        } else {
            ASSERT_FALSE(manifest.has_value());
            EXPECT_EQ(to_string(manifest.error()), c.message);
        }
    }
}

// Records every configuration it is asked about; refuses one without a "device" key.
class TestSourceFactory final : public SourceFactory {
public:
    // Declares two outputs, "audio" and "level", so that tests can see whether order and number
    // survive. The id is a parameter because the registry tells factories apart by it.
    explicit TestSourceFactory(std::string_view id = "io.tindervox.source.pcm.v1")
        : manifest_(make_manifest({.outputs = {port("audio"), port("level")}}, id).value()) {}

    // Mutable because validate_config() is const in the interface, yet has to record its calls
    // here.
    mutable int validate_calls = 0;
    // Holds plain copies of the values from the latest call, so a test can still compare them
    // after the secrets they came from are gone.
    mutable std::map<std::string, std::string> last_seen;

    const SourceManifest& manifest() const override { return manifest_; }
    // Records the call before deciding on it, so refused configurations are counted and kept as
    // well.
    util::Result<void, graph::ConfigError> validate_config(const SourceConfig& config) const override {
        ++validate_calls;
        last_seen.clear();
        for (const auto& [key, value] : config) last_seen.emplace(key, std::string(value.expose()));
        // Checks just that the key is present; its value plays no part.
        if (!config.contains("device")) return util::fail(graph::ConfigError::missing_key("device"));
        return {};
    }
    // Answers with an error instead of a null driver, so a caller can't mistake the result for a
    // usable one.
    util::Result<std::unique_ptr<SourceDriver>, std::string> create(const SourceConfig&) const override {
        return util::fail(std::string("not needed here"));
    }

private:
    // Built once in the constructor. manifest() returns a reference to it, so that reference is
    // good for as long as the factory lives.
    SourceManifest manifest_;
};

// Wraps each value in a SecretString, the form in which a factory receives its configuration; an
// empty list gives a configuration without keys.
SourceConfig config_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    SourceConfig config;
    for (const auto& [key, value] : entries) config.emplace(key, util::SecretString(value));
    return config;
}

TEST(SourceRegistry, RefusesASecondFactoryForOneTypeAndKeepsTheFirst) {
    SourceRegistry registry;
    const auto first = std::make_shared<TestSourceFactory>();
    ASSERT_TRUE(registry.register_factory(first).has_value());
    ASSERT_TRUE(registry.register_factory(std::make_shared<TestSourceFactory>("io.tindervox.source.mic.v1")).has_value());

    // This is a different object with the same type id, so the refusal shows that duplicates are
    // judged by id and not by pointer.
    const auto second = registry.register_factory(std::make_shared<TestSourceFactory>());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "source type io.tindervox.source.pcm.v1 is already registered");
    // Comparing pointers proves that the refused call did not replace the first factory.
    EXPECT_EQ(registry.factory("io.tindervox.source.pcm.v1"), first);

    // Ordered by type id.
    ASSERT_EQ(registry.factories().size(), 2u);
    // The mic factory was registered second but is listed first, because "mic" sorts before "pcm".
    EXPECT_EQ(registry.factories().begin()->first.text(), "io.tindervox.source.mic.v1");
}

TEST(SourceRegistry, ValidateConfigReportsUnknownTypesWithoutAskingAnyFactory) {
    SourceRegistry registry;
    const auto factory = std::make_shared<TestSourceFactory>();
    ASSERT_TRUE(registry.register_factory(factory).has_value());

    // Text that is not a well-formed id gets the same NotRegistered answer as a well-formed id
    // nobody registered, with the given text repeated in the message.
    for (const char* unknown : {"io.tindervox.source.other.v1", "not a source type id", ""}) {
        SCOPED_TRACE(unknown);
        // The configuration has the "device" key, so the factory would have accepted it; the
        // refusal can come from the lookup alone.
        const auto result = registry.validate_config(unknown, config_of({{"device", "x"}}));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<source_runtime_error::NotRegistered>());
        EXPECT_EQ(result.error().to_string(), fmt::format("source type {} is not registered", unknown));
    }
    EXPECT_EQ(factory->validate_calls, 0);
    EXPECT_EQ(registry.factory("io.tindervox.source.other.v1"), nullptr);

    // Now the type is known, so the refusal is the factory's own error, with the registry's
    // "invalid source configuration: " put in front.
    const auto refused = registry.validate_config("io.tindervox.source.pcm.v1", config_of({}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "invalid source configuration: missing required config key: device");
    EXPECT_TRUE(registry.validate_config("io.tindervox.source.pcm.v1", config_of({{"device", "x"}})).has_value());
    // One call was refused and one accepted; the three unknown types added none.
    EXPECT_EQ(factory->validate_calls, 2);
}

// The node definition takes its type id, outputs, partition and safety from the factory's
// manifest; a source has no inputs, since it starts the signal.
TEST(SourceNodeDefinition, DescribesTheSourceTypeAsAGraphNode) {
    const auto factory = std::make_shared<TestSourceFactory>();
    const auto definition = SourceNodeDefinition::create(factory).value();
    const auto descriptor = definition->descriptor();
    EXPECT_EQ(descriptor.type_id().text(), "io.tindervox.source.pcm.v1");
    EXPECT_EQ(descriptor.display_name(), "External source");
    EXPECT_TRUE(descriptor.inputs().empty());
    ASSERT_EQ(descriptor.outputs().size(), 2u);
    // The four-iterator form compares lengths too, and it compares in order, so outputs that were
    // reordered would fail here.
    EXPECT_TRUE(std::equal(descriptor.outputs().begin(), descriptor.outputs().end(),
                           factory->manifest().outputs().begin(), factory->manifest().outputs().end()));
    EXPECT_EQ(descriptor.partition(), ExecutionPartition::BlockingWorker);
    EXPECT_EQ(descriptor.safety(), ExecutionSafety::BlockingAllowed);
    EXPECT_TRUE(descriptor.configurable());
    EXPECT_EQ(definition->factory(), factory);
}

// Every buffer the secret type frees, and whether it was zero by then.
struct WipeLog {
    // Static because the observer is a plain function pointer and has no object to write to. The
    // list is shared by the whole test program, so a test must clear it before use.
    static inline std::vector<std::pair<std::size_t, bool>> freed;
    // Has to look at the bytes during the call, while the buffer can still be read; just the size
    // and the verdict are kept, never the pointer.
    static void observe(const char* data, std::size_t size) {
        freed.emplace_back(size, std::all_of(data, data + size, [](char c) { return c == 0; }));
    }
};

TEST(SourceNodeDefinition, HandsSensitiveValuesOnWithoutLeavingPlainCopies) {
    const auto factory = std::make_shared<TestSourceFactory>();
    const auto definition = SourceNodeDefinition::create(factory).value();
    // One plain and one sensitive value, to show that the factory receives both as secrets.
    const auto config = graph::NodeConfig{}
                            .with("device", "usb-1")
                            .with_sensitive("token", util::SecretString("s3cret-token-value"));

    WipeLog::freed.clear();
    // The observer is installed around this single call. The token held by config itself outlives
    // it and so is not counted, and removing the observer before the first assertion keeps an
    // early exit from leaving it in place.
    util::set_secret_wipe_observer(&WipeLog::observe);
    const auto accepted = definition->validate_config(config);
    util::set_secret_wipe_observer(nullptr);

    EXPECT_TRUE(accepted.has_value());
    // Wiping must not damage what the factory reads: it saw both values in full, the token
    // included.
    EXPECT_EQ(factory->last_seen, (std::map<std::string, std::string>{{"device", "usb-1"}, {"token", "s3cret-token-value"}}));
    // Both values the factory saw lived in wiped storage that is gone by now.
    ASSERT_EQ(WipeLog::freed.size(), 2u);
    for (const auto& [size, zeroed] : WipeLog::freed) EXPECT_TRUE(zeroed) << size;

    // The factory's refusal comes back unchanged.
    const auto refused = definition->validate_config(graph::NodeConfig{}.with("other", "1"));
    ASSERT_FALSE(refused.has_value());
    // Here the error equals the factory's own ConfigError, unlike in the registry, which wraps it
    // in a source error.
    EXPECT_EQ(refused.error(), graph::ConfigError::missing_key("device"));
}

TEST(SourceContract, CancellationIsSharedByCopies) {
    // The objects are const and cancel() can still be called on them: the flag is state that
    // copies share, not part of the object's own value. A newly constructed one starts with a flag
    // of its own.
    const SourceCancellation cancellation;
    const SourceCancellation copy = cancellation;
    const SourceCancellation unrelated;
    EXPECT_FALSE(copy.is_cancelled());
    cancellation.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_FALSE(unrelated.is_cancelled());
}

TEST(SourceContract, SessionContextFindsOutputsByExactName) {
    // The two names differ in case alone and have different stream ids, so a lookup that ignored
    // case would return the wrong stream for one of them.
    const SourceSessionContext context{.session_id = 4, .source_id = 9, .outputs = {{"audio", 11}, {"Audio", 12}}};
    ASSERT_NE(context.output("audio"), nullptr);
    EXPECT_EQ(context.output("audio")->stream_id, 11u);
    EXPECT_EQ(context.output("Audio")->stream_id, 12u);
    EXPECT_EQ(context.output("audio "), nullptr);

    const auto manifest = make_manifest({}).value();
    // The manifest has the single output "out" while the session context lists "audio" and
    // "Audio". A count of one therefore shows that the prepare context takes its outputs from the
    // manifest, and the session context is carried along unchanged.
    const auto prepare = SourcePrepareContext::from_manifest(manifest, context);
    EXPECT_EQ(prepare.source_type_id, manifest.source_type_id());
    EXPECT_EQ(prepare.outputs.size(), 1u);
    EXPECT_EQ(prepare.session, context);
}

TEST(SourceErrors, DisplayTexts) {
    namespace e = source_runtime_error;
    // Errors that wrap another error add a prefix and then show the inner text. The continuity
    // case formats its fault instead of spelling it out, so it checks the prefix and leaves the
    // wording of the fault to the tracker's own tests.
    const struct {
        SourceRuntimeError error;
        std::string text;
    } cases[] = {
        {e::InvalidManifest{SourceManifestError::NoOutputs},
         "invalid source manifest: source manifest requires at least one output"},
        {e::InvalidConfiguration{graph::ConfigError::invalid_value("rate", "must be positive")},
         "invalid source configuration: invalid config 'rate': must be positive"},
        {e::DriverFailure{"device lost"}, "source driver failure: device lost"},
        {e::FanoutBuildFailed{"no branches"}, "typed edge build failed: no branches"},
        {e::NothingRouted{}, "source runtime requires at least one routed output"},
        {e::UnknownOutput{"x"}, "source emitted unknown output x"},
        {e::UnroutedOutput{"level"}, "source emitted unrouted output level"},
        {e::OutputMismatch{}, "source output does not match its manifest"},
        {e::LineageMissing{}, "Session-owned source output is missing signal lineage"},
        {e::IdentityMismatch{}, "source output identity does not match the Session prepare context"},
        {e::ContinuityFailed{{graph::SignalContinuityFault::SequenceGap}},
         fmt::format("source continuity validation failed: {}", graph::SignalContinuityFault::SequenceGap)},
        {e::PublishFailed{"required typed edge branch 0 is full"},
         "typed source publish failed: required typed edge branch 0 is full"},
        {e::SpawnFailed{"Resource temporarily unavailable"},
         "source worker could not spawn: Resource temporarily unavailable"},
        {e::WorkerPanicked{}, "source worker panicked"},
        {e::AlreadyJoined{}, "source worker has already been joined"},
        {e::AlreadyConsumed{}, "prepared source state has already been consumed"},
        {e::NotRegistered{"io.x.source.y.v1"}, "source type io.x.source.y.v1 is not registered"},
    };
    // EXPECT rather than ASSERT, so one wrong text does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);

    const SourceRegistrationError conflict =
        source_registration_error::ConflictsWithNodeType{type_id("io.tindervox.source.pcm.v1")};
    EXPECT_EQ(conflict.to_string(), "source type io.tindervox.source.pcm.v1 conflicts with an existing graph node type");
    // The registration error is a separate type from the runtime error, yet shows the same text
    // for the same manifest fault.
    const SourceRegistrationError invalid = source_registration_error::InvalidManifest{SourceManifestError::NoOutputs};
    EXPECT_EQ(invalid.to_string(), "invalid source manifest: source manifest requires at least one output");
}

}  // namespace
}  // namespace tindervox::session::extensions::source
