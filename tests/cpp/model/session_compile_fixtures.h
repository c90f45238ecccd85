// Stand-ins for session compiler tests: the built-in node types as small definitions under their
// real ids, a polled-audio-like endpoint and a few test endpoints, operators and one typed source
// type, a fake endpoint operator catalog, and a builder of session specs with ids handed out the
// way the draft hands them out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model/contract/endpoint/endpoint_operator_catalog.h"
#include "engine/model/graph/compile/passes.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/model/session/compile/builtin_lowerers.h"
#include "engine/model/session/compile/session_compiler.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/contract/source/source_node_definition.h"
#include "engine/model/contract/source/source_registry.h"
#include "tests/cpp/model/graph_compile_fixtures.h"

namespace tindervox::session::compile::testing {

using namespace declaration::spec;
using graph::AudioCaps;
using graph::ChannelLayout;
using graph::EndpointId;
using graph::MediaCaps;
using graph::NodeConfig;
using graph::NodeId;
using graph::NodeTypeId;
using graph::OperatorInstanceId;
using graph::PortDirection;
using graph::PortMultiplicity;
using graph::PortSpec;
using graph::RouteId;
using graph::RouteSettings;
using graph::SignalClass;
using graph::SourceInstanceId;
using graph::StemId;
namespace selector = declaration::selector;
namespace endpoint_decl = declaration::endpoint;
namespace source = extensions::source;
namespace builtins = extensions::builtins;

// The session's audio: 48 kHz, 20 ms frames.
inline constexpr std::uint32_t rate_hz = 48000;
// 48000 samples per second times 20 ms is 960 samples. The rate, this value and the duration in
// session_frame describe the same frame, so a change to one needs a matching change to the others.
inline constexpr std::uint64_t frame_samples = 960;

// An empty rate or frame leaves that property open, and ChannelLayout::Any does the same for the
// layout. The endpoints and the loose operator below use this to declare ports that are not fully
// concrete.
inline AudioCaps caps(std::optional<std::uint32_t> rate, std::optional<std::uint64_t> frame, ChannelLayout layout) {
    return AudioCaps{.sample_rate_hz = rate, .frame_samples = frame, .channel_layout = layout};
}
// What these fixtures call concrete mono: 48000 Hz, 960 samples per frame and the Mono layout,
// with nothing left open.
inline AudioCaps session_mono() { return caps(rate_hz, frame_samples, ChannelLayout::Mono); }
// The same frame given as a duration, in the form the compiler takes; Registries::compiler passes
// it on.
inline constexpr graph::plan::FrameSpec session_frame{.sample_rate_hz = rate_hz, .channels = 1, .frame_duration_ms = 20};

// Builds a PCM port that is required and takes a single edge unless told otherwise. The result of
// create is unwrapped without a check, so the arguments must describe a valid port.
inline PortSpec pcm(std::string name, PortDirection direction, AudioCaps media,
                    PortMultiplicity multiplicity = PortMultiplicity::One, bool required = true) {
    return PortSpec::create(std::move(name), direction, {SignalClass::pcm_audio()}, MediaCaps::audio(media),
                            multiplicity, required)
        .value();
}
// The UTF-8 text counterpart of pcm, with the same defaults. The endpoint id ep::text has the same
// name but lives in its own namespace, so an unqualified text(...) here means this function.
inline PortSpec text(std::string name, PortDirection direction, PortMultiplicity multiplicity = PortMultiplicity::One,
                     bool required = true) {
    return PortSpec::create(std::move(name), direction, {SignalClass::text(graph::TextFormat::Utf8)}, MediaCaps::text(),
                            multiplicity, required)
        .value();
}

// Every input edge of a test operator: drops the newest when full and copies out of the branch pool.
inline RouteSettings operator_input_route() {
    // Leaves media unset, so the route itself asks for no particular format. The mono_in operator
    // is the one that adds a media, through with_media.
    return RouteSettings{.copy_policy = graph::CopyPolicy::CopyToBranchPool,
                         .backpressure = graph::BackpressurePolicy::DropNewest,
                         .loss = graph::LossPolicy::DropAllowed,
                         .clock = graph::ClockDomain::Capture,
                         .delivery = graph::DeliveryGuarantee::Ordered,
                         .observability = graph::ObservabilityLevel::Counters};
}
// Every output edge of a test operator.
inline RouteSettings operator_output_route() {
    // Stricter than the input side: edges queue up to a bound and must deliver or fail, where the
    // input route may drop. The payload is also capped, at 65536 bytes. FakeOperatorFactory gives
    // this same route to every test operator, so a test cannot vary it per operator.
    return RouteSettings{.copy_policy = graph::CopyPolicy::ShareReadOnly,
                         .backpressure = graph::BackpressurePolicy::BoundedQueue,
                         .loss = graph::LossPolicy::MustDeliverOrFail,
                         .clock = graph::ClockDomain::Inherited,
                         .delivery = graph::DeliveryGuarantee::Ordered,
                         .observability = graph::ObservabilityLevel::Full,
                         .max_payload_bytes = 65536};
}
// Settings an endpoint declares: recording-like, safe on a fanned-out stem.
inline RouteSettings endpoint_route() {
    // The media is audio with rate, frame and layout all left open, so the route adds no format
    // demand beyond what the endpoint's port declares.
    return RouteSettings{.media = MediaCaps::audio(caps(std::nullopt, std::nullopt, ChannelLayout::Any)),
                         .copy_policy = graph::CopyPolicy::CopyToBranchPool,
                         .backpressure = graph::BackpressurePolicy::DropNewest,
                         .loss = graph::LossPolicy::DropAllowed,
                         .clock = graph::ClockDomain::Capture,
                         .delivery = graph::DeliveryGuarantee::Ordered,
                         .observability = graph::ObservabilityLevel::Full,
                         .jitter_budget_ms = 400};
}
// Works on its own copy and returns it, so the settings passed in as an lvalue stay as they were.
inline RouteSettings with_media(RouteSettings settings, MediaCaps media) {
    settings.media = std::move(media);
    return settings;
}

// Test operators, by operator id, with the node type each registers.
namespace op {
// in (PCM, one) -> out (concrete mono PCM).
inline constexpr std::string_view gain = "io.test.op.gain.v1";
// in (concrete mono PCM, with an input route of that media) -> out (concrete mono PCM).
inline constexpr std::string_view mono_in = "io.test.op.mono_in.v1";
// in (PCM, many) -> out (concrete mono PCM).
inline constexpr std::string_view mix = "io.test.op.mix.v1";
// audio (PCM, required) + context (text, optional) -> text (text), audio (concrete mono PCM).
inline constexpr std::string_view transcribe = "io.test.op.transcribe.v1";
// in (PCM) -> outputs that cannot feed the bridge: any_rate, any_layout, no_frame, text.
inline constexpr std::string_view loose = "io.test.op.loose.v1";
}  // namespace op

// Test endpoints, by operator id.
namespace ep {
// The polled-audio endpoint's ids; one "audio" input of any layout.
inline constexpr std::string_view polled = "io.tindervox.endpoint.polled-audio.v1";
// SpecBuilder::polled pairs this type with the id above. The constructor of Registries must agree
// with the pair in two places: the node definition and the catalog entry.
inline constexpr std::string_view polled_type = "endpoint.connector.external";
// Inputs "audio" (any layout) and "aux" (concrete mono).
inline constexpr std::string_view multi = "io.test.endpoint.multi.v1";
// The one test endpoint type with two inputs, so which port a route names makes a difference here.
inline constexpr std::string_view multi_type = "endpoint.test.multi";
// One "audio" input of concrete mono.
inline constexpr std::string_view mono = "io.test.endpoint.mono.v1";
// Its port fixes the layout to Mono, so the stereo audio of the application and system sources
// does not fit it directly.
inline constexpr std::string_view mono_type = "endpoint.test.mono";
// One "text" input.
inline constexpr std::string_view text = "io.test.endpoint.text.v1";
inline constexpr std::string_view text_type = "endpoint.test.text";
// No input at all.
inline constexpr std::string_view deaf = "io.test.endpoint.deaf.v1";
// Registered as a node type with empty port lists and also present in the catalog, so both lookups
// succeed and the lack of an input is what a test meets.
inline constexpr std::string_view deaf_type = "endpoint.test.deaf";
// Known to the driver catalog, but its node type is not registered.
inline constexpr std::string_view ghost = "io.test.endpoint.ghost.v1";
// Listed in the catalog loop of Registries but passed to no define call. Defining it there would
// turn this case into an ordinary endpoint.
inline constexpr std::string_view ghost_type = "endpoint.test.ghost";
}  // namespace ep

// The typed source type: outputs "pcm" (concrete mono PCM) and "text".
inline constexpr std::string_view test_source_type = "io.tindervox.source.test.v1";
// In the source registry but not a node type.
inline constexpr std::string_view orphan_source_type = "io.tindervox.source.orphan.v1";

// An operator that can be declared but not run. It offers a manifest and a configuration check,
// while create returns a failure, so a test that uses it can go as far as compiling a session and
// no further.
class FakeOperatorFactory final : public graph::operators::AsyncOperatorFactory {
public:
    // Builds the manifest at once, so ports or routes that the manifest rejects throw from this
    // constructor.
    FakeOperatorFactory(std::string_view operator_id, std::string_view type_id, std::vector<PortSpec> inputs,
                        std::vector<PortSpec> outputs, RouteSettings input_route = operator_input_route())
        : manifest_(make_manifest(operator_id, type_id, std::move(inputs), std::move(outputs), std::move(input_route))) {}

    const graph::operators::AsyncOperatorManifest& manifest() const override { return manifest_; }
    // Refuses a configuration that has the key "bad", whatever its value, and accepts everything
    // else, including an empty one. This gives tests a simple way to provoke a configuration
    // error.
    util::Result<void, graph::ConfigError> validate_config(const NodeConfig& config) const override {
        if (config.get("bad")) return util::fail(graph::ConfigError::invalid_value("bad", "not accepted"));
        return {};
    }
    // In session_compile_fixtures.cpp, the one place these tests need the node's full contract.
    util::Result<std::unique_ptr<graph::operators::AsyncNode>, graph::NodeError> create(
        const NodeConfig&) const override;

private:
    // Static because it runs in the initializer list, before manifest_ exists.
    static graph::operators::AsyncOperatorManifest make_manifest(std::string_view operator_id, std::string_view type_id,
                                                                 std::vector<PortSpec> inputs,
                                                                 std::vector<PortSpec> outputs,
                                                                 RouteSettings input_route) {
        auto descriptor = graph::NodeDescriptor::create(NodeTypeId(type_id), "Test operator", std::move(inputs),
                                                        std::move(outputs), graph::ExecutionPartition::AsyncWorker,
                                                        graph::ExecutionSafety::AllocationAllowed, true);
        // The input route is the one setting a caller can choose here; queue size, timeout,
        // revision and output route are the same for each test operator.
        auto manifest = graph::operators::AsyncOperatorManifest::create({
            .operator_id = std::string(operator_id),
            .revision = 1,
            .implementation_generation = 1,
            .descriptor = std::move(descriptor).value(),
            .input_route = std::move(input_route),
            .output_route = operator_output_route(),
            .queue_capacity_signals = 8,
            .process_timeout_ms = 1000,
            .role_policy = {},
        });
        // Throws instead of passing the error on, so a mistake in the fixture stops the test at
        // setup and is not mistaken for a compile error under test.
        if (!manifest) throw std::logic_error(std::string(to_string(manifest.error())));
        return std::move(*manifest);
    }

    graph::operators::AsyncOperatorManifest manifest_;
};

// The source counterpart of FakeOperatorFactory. Registries creates two of these with the same
// ports and different type ids: one fully registered and one left without a node type.
class FakeSourceFactory final : public source::SourceFactory {
public:
    // Unwraps both the type id and the manifest without a check, so type_id must be a well-formed
    // source type id.
    explicit FakeSourceFactory(std::string_view type_id)
        : manifest_(source::SourceManifest::create(
                        source::SourceTypeId::create(type_id).value(), 1, 1,
                        {pcm("pcm", PortDirection::Output, session_mono()), text("text", PortDirection::Output)},
                        graph::ExecutionPartition::BlockingWorker, graph::ExecutionSafety::BlockingAllowed)
                        .value()) {}

    const source::SourceManifest& manifest() const override { return manifest_; }
    // Follows the same rule as the operators: the mere presence of "bad" is an error.
    util::Result<void, graph::ConfigError> validate_config(const source::SourceConfig& config) const override {
        if (config.contains("bad")) return util::fail(graph::ConfigError::invalid_value("bad", "not accepted"));
        return {};
    }
    // Fails with a plain string, since that is the error type of this interface, where the
    // operator factory returns a NodeError.
    util::Result<std::unique_ptr<source::SourceDriver>, std::string> create(
        const source::SourceConfig&) const override {
        return util::fail(std::string("test sources do not run"));
    }

private:
    source::SourceManifest manifest_;
};

// The endpoint driver registry as the compiler sees it; counts its lookups.
class FakeEndpointCatalog final : public endpoint::EndpointOperatorCatalog {
public:
    // Adding an operator id again replaces its node type, so a test can point a known id at
    // another type after Registries has filled the catalog.
    void add(std::string_view operator_id, std::string_view type_id) {
        types_.insert_or_assign(std::string(operator_id), NodeTypeId(type_id));
    }
    std::optional<NodeTypeId> node_type_for_operator(std::string_view operator_id) const override {
        // Counted before the search, so a lookup that finds nothing counts as well.
        ++lookups_total;
        // The map has the default comparator, which cannot search by string_view, so a temporary
        // string is made.
        const auto found = types_.find(std::string(operator_id));
        if (found == types_.end()) return std::nullopt;
        return found->second;
    }

    // Mutable because the lookup is const. Nothing here resets it, so the total runs on over
    // several compiles on one Registries; a test that wants the cost of one compile has to compare
    // the values before and after.
    mutable std::uint64_t lookups_total = 0;

private:
    std::map<std::string, NodeTypeId> types_;
};

// Every registry the engine would hand the compiler, filled with the test cast.
class Registries {
public:
    // Fills the three registries in one pass: built-in sources and the bridge, endpoint types and
    // their catalog entries, operators, then the typed sources. A registration that is refused
    // throws, so a test never starts with a partly filled set.
    Registries() {
        using graph::ExecutionPartition;
        // Defines a source-side node: no inputs and one "audio" output at the session's rate and
        // frame, where just the layout varies.
        const auto ingress = [&](std::string_view type, ChannelLayout layout) {
            define(type, ExecutionPartition::RealtimeCpu, {},
                   {pcm("audio", PortDirection::Output, caps(rate_hz, frame_samples, layout))});
        };
        ingress(builtins::microphone_source_node_type, ChannelLayout::Mono);
        // Application and system audio are stereo, the other ingress types mono. This is what
        // makes tests with a mono consumer depend on define_mono_mix.
        ingress(builtins::application_source_node_type, ChannelLayout::Stereo);
        ingress(builtins::system_audio_source_node_type, ChannelLayout::Stereo);
        ingress(builtins::external_audio_ingress_node_type, ChannelLayout::Mono);
        ingress(builtins::generated_audio_ingress_node_type, ChannelLayout::Mono);
        // The receiving end of generated audio: an input and no output. The layout is open but
        // rate and frame are fixed.
        define(builtins::generated_audio_bridge_node_type, ExecutionPartition::BlockingWorker,
               {pcm("audio", PortDirection::Input, caps(rate_hz, frame_samples, ChannelLayout::Any))}, {});

        // The rate is fixed but the frame size is left open, unlike the ports built from
        // session_mono.
        define(ep::polled_type, ExecutionPartition::AsyncWorker,
               {pcm("audio", PortDirection::Input, caps(rate_hz, std::nullopt, ChannelLayout::Any))}, {});
        define(ep::multi_type, ExecutionPartition::AsyncWorker,
               {pcm("audio", PortDirection::Input, caps(rate_hz, std::nullopt, ChannelLayout::Any)),
                pcm("aux", PortDirection::Input, session_mono())},
               {});
        define(ep::mono_type, ExecutionPartition::AsyncWorker, {pcm("audio", PortDirection::Input, session_mono())},
               {});
        define(ep::text_type, ExecutionPartition::AsyncWorker, {text("text", PortDirection::Input)}, {});
        define(ep::deaf_type, ExecutionPartition::AsyncWorker, {}, {});
        // Fills the catalog with all six endpoints. Five of the types were defined just above;
        // ghost was not, so its lookup here succeeds while the node registry does not know the
        // type.
        for (const auto& [operator_id, type] :
             {std::pair{ep::polled, ep::polled_type}, std::pair{ep::multi, ep::multi_type},
              std::pair{ep::mono, ep::mono_type},
              std::pair{ep::text, ep::text_type}, std::pair{ep::deaf, ep::deaf_type},
              std::pair{ep::ghost, ep::ghost_type}}) {
            catalog.add(operator_id, type);
        }

        const auto mono = session_mono();
        add_operator(op::gain, "operator.test.gain", {pcm("in", PortDirection::Input, mono)},
                     {pcm("out", PortDirection::Output, mono)});
        // Has the same ports as gain; the difference is that its input route also names the mono
        // media. Comparing the two shows the effect of a route's media apart from that of the
        // port.
        add_operator(op::mono_in, "operator.test.mono_in", {pcm("in", PortDirection::Input, mono)},
                     {pcm("out", PortDirection::Output, mono)},
                     with_media(operator_input_route(), MediaCaps::audio(mono)));
        // PortMultiplicity::Many is what lets several edges end at this one port; the inputs of
        // the other operators take one.
        add_operator(op::mix, "operator.test.mix", {pcm("in", PortDirection::Input, mono, PortMultiplicity::Many)},
                     {pcm("out", PortDirection::Output, mono)});
        // The final false makes context optional, so it may stay unconnected while audio may not.
        // Since "audio" names both an input and an output, a port must be looked up by direction
        // as well as name. With two outputs, an origin that names no port does not settle which
        // one is meant.
        add_operator(op::transcribe, "operator.test.transcribe",
                     {pcm("audio", PortDirection::Input, mono),
                      text("context", PortDirection::Input, PortMultiplicity::One, false)},
                     {text("text", PortDirection::Output), pcm("audio", PortDirection::Output, mono)});
        // Each PCM output leaves exactly one property open (rate, layout or frame) and keeps the
        // other two concrete, so each reason for not being concrete can be tested alone. The text
        // output is not PCM at all.
        add_operator(op::loose, "operator.test.loose", {pcm("in", PortDirection::Input, mono)},
                     {pcm("any_rate", PortDirection::Output, caps(std::nullopt, frame_samples, ChannelLayout::Mono)),
                      pcm("any_layout", PortDirection::Output, caps(rate_hz, frame_samples, ChannelLayout::Any)),
                      pcm("no_frame", PortDirection::Output, caps(rate_hz, std::nullopt, ChannelLayout::Mono)),
                      text("text", PortDirection::Output)});

        // The same factory goes into the source registry and, wrapped in a definition, into the
        // node registry, so both describe the same ports. The orphan source below gets the first
        // registration but not the second, which is what sets it apart.
        auto typed = std::make_shared<FakeSourceFactory>(test_source_type);
        check(sources.register_factory(typed));
        check(nodes.register_definition(source::SourceNodeDefinition::create(typed).value()));
        check(sources.register_factory(std::make_shared<FakeSourceFactory>(orphan_source_type)));
    }

    // Declaring the copy operations as deleted also suppresses the implicit moves, so a Registries
    // must be built where it is used.
    Registries(const Registries&) = delete;
    Registries& operator=(const Registries&) = delete;

    [[nodiscard]] Lowerers lowerers() const {
        return {std::make_shared<builtins::BuiltinSourceLowerer>(), std::make_shared<builtins::OperatorAudioLowerer>()};
    }
    // The compiler receives the address of sources, so this object has to outlive the compiler it
    // returns.
    [[nodiscard]] SessionCompiler compiler() const {
        return SessionCompiler(lowerers(), nodes, catalog, &sources, session_frame);
    }
    // Builds a new compiler for each call, so calls share the registries and the catalog's lookup
    // counter but no compiler object.
    [[nodiscard]] util::Result<CompiledSession, SessionCompileError> compile(SessionSpec spec) const {
        return compiler().compile(std::move(spec));
    }

    // Public so that a test can register further node types before compiling. Execution safety is
    // derived from the partition by usual_safety, so callers cannot create a mismatch of the two
    // through this function. It throws if the registry refuses the type.
    void define(std::string_view type, graph::ExecutionPartition partition, std::vector<PortSpec> inputs,
                std::vector<PortSpec> outputs) {
        auto descriptor =
            graph::NodeDescriptor::create(NodeTypeId(type), "Test node", std::move(inputs), std::move(outputs),
                                          partition, graph::testing::usual_safety(partition), true);
        check(
            nodes.register_definition(std::make_shared<graph::testing::TestDefinition>(std::move(descriptor).value())));
    }
    // Registers the operator under its node type through one factory. Without an explicit route
    // the operator gets operator_input_route, which names no media.
    void add_operator(std::string_view operator_id, std::string_view type, std::vector<PortSpec> inputs,
                      std::vector<PortSpec> outputs, RouteSettings input_route = operator_input_route()) {
        check(nodes.register_async(std::make_shared<FakeOperatorFactory>(operator_id, type, std::move(inputs),
                                                                         std::move(outputs), std::move(input_route))));
    }
    // The stereo-to-mono adapter, shaped like the engine's: an input of the session's rate and frame
    // in any layout, a mono output. Left out by default so that its absence can be shown.
    void define_mono_mix() {
        // A stereo application stream of 48000 Hz and 960 samples fits the open-layout input and
        // leaves as session_mono, the format the mono endpoint's port declares. Call this before
        // compiling the session that needs it.
        define(graph::compile::mono_mix_node_type, graph::ExecutionPartition::RealtimeCpu,
               {pcm("in", PortDirection::Input, caps(rate_hz, frame_samples, ChannelLayout::Any))},
               {pcm("out", PortDirection::Output, session_mono())});
    }

    graph::NodeRegistry nodes;
    source::SourceRegistry sources;
    FakeEndpointCatalog catalog;

private:
    // A template because the node and source registries may report different error types; it needs
    // nothing from them but to_string(). Throwing here turns a broken setup into a test failure at
    // once.
    template <class E>
    static void check(const util::Result<void, E>& result) {
        if (!result) throw std::logic_error(result.error().to_string());
    }
};

// Builds a session spec item by item, handing out ids from per-kind counters starting at 1 in the
// order of the calls, as a draft does.
class SpecBuilder {
public:
    // Starts with session id 1 and the current version; a test for another version changes it
    // through the mutable spec().
    SpecBuilder() {
        spec_.session_id = SessionId(1);
        spec_.version = current_spec_version;
    }

    // Increments before use, so the first stem is 1. The counter is shared with reenter: capture,
    // reenter, capture gives stems 1, 2 and 3.
    StemId capture(selector::Source source = selector::Microphone{}) {
        const StemId id(++stems_);
        spec_.stems.push_back({std::move(source), id});
        return id;
    }
    // The operator id and node type are stored as given and not checked against each other, so a
    // test can build a mismatch, for example ep::mono together with ep::text_type. The connector
    // id starts empty; polled fills it in.
    EndpointId endpoint(std::string_view operator_id, std::string_view type,
                        endpoint_decl::EndpointConfiguration config = {},
                        std::optional<RouteSettings> settings = std::nullopt) {
        const EndpointId id(++endpoints_);
        spec_.endpoints.push_back(
            {std::nullopt, NodeTypeId(type), std::string(operator_id), std::move(config), std::move(settings), id});
        return id;
    }
    // A polled-audio endpoint, declared for the connector runtime.
    EndpointId polled(endpoint_decl::EndpointConfiguration config = {}) {
        const auto id = endpoint(ep::polled, ep::polled_type, std::move(config));
        // Edits the entry that endpoint() has just appended, so nothing may be added to the
        // endpoints between the two steps. Connector ids have their own counter: a mono endpoint
        // followed by a polled one gives endpoint 2 with connector 1.
        spec_.endpoints.back().connector_id = ++connectors_;
        return id;
    }
    OperatorInstanceId add_operator(std::string_view operator_id, NodeConfig config = {}) {
        const OperatorInstanceId id(++operators_);
        spec_.operators.push_back({std::string(operator_id), std::move(config), id});
        return id;
    }
    // Draws two numbers, an instance id and a source id. The source id counter is shared with
    // reenter, so the two can drift apart: source, reenter, source gives instances 1 and 2 but
    // source ids 1 and 3.
    SourceInstanceId source(std::string_view type = test_source_type, SourceConfiguration config = {}) {
        const SourceInstanceId id(++source_instances_);
        spec_.source_instances.push_back({std::string(type), std::move(config), id, ++source_ids_});
        return id;
    }
    // Declares an output on a source instance and returns the origin to pass to route. Each call
    // appends an entry with a new stream id, so to route one output to several targets, call this
    // once and reuse the returned origin.
    SourceOutputOrigin output(SourceInstanceId instance, std::string port) {
        const auto stream = ++streams_;
        // The port is copied here because it is moved into the returned origin below.
        spec_.source_outputs.push_back({port, instance, stream});
        // Stays 0 when the instance was not declared through source(). The counter starts handing
        // out at 1, so 0 matches no id it gave, and a test can still build an origin for an
        // unknown instance.
        std::uint64_t source_id = 0;
        for (const auto& declared : spec_.source_instances) {
            if (declared.source_instance_id == instance) source_id = declared.source_id;
        }
        return SourceOutputOrigin{std::move(port), instance, stream, source_id};
    }
    // Feeds an operator's output back in as a new stem. The returned id is used like a captured
    // one, through stem(). It takes a stem, a source and a stream id, and without a port it leaves
    // the output unnamed.
    StemId reenter(OperatorInstanceId instance, std::optional<std::string> port = std::nullopt) {
        const StemId id(++stems_);
        const auto source_id = ++source_ids_;
        spec_.generated_audio.push_back({std::move(port), id, instance, source_id, ++streams_});
        return id;
    }
    // Stores target and origin unchecked, so a test can refer to ids that were never declared.
    // Without an input name the choice of port is left to the compiler.
    RouteId route(ConnectionTarget target, StreamOrigin origin, std::optional<std::string> input = std::nullopt) {
        const RouteId id(++routes_);
        spec_.connections.push_back({target, std::move(input), std::move(origin), id});
        return id;
    }

    [[nodiscard]] const SessionSpec& spec() const noexcept { return spec_; }
    // For changes the other methods do not offer. Entries added this way do not advance the
    // counters, so a later call may hand out an id already used by hand.
    [[nodiscard]] SessionSpec& spec() noexcept { return spec_; }

private:
    SessionSpec spec_;
    // Each counter holds the last number given out, with 0 meaning none yet.
    std::uint64_t stems_ = 0;
    std::uint64_t endpoints_ = 0;
    std::uint64_t connectors_ = 0;
    std::uint64_t operators_ = 0;
    std::uint64_t source_instances_ = 0;
    // Shared by source instances and generated audio, so a source id is not repeated between the
    // two.
    std::uint64_t source_ids_ = 0;
    // Shared by declared source outputs and generated audio, for the same reason.
    std::uint64_t streams_ = 0;
    std::uint64_t routes_ = 0;
};

// Turns a stem id from capture or reenter into an origin for SpecBuilder::route.
inline StemOrigin stem(StemId id) { return StemOrigin{id}; }
// The origin for an operator's output. Leave the port out for gain, mono_in or mix, which have a
// single output; transcribe and loose have several.
inline OperatorOutputOrigin out(OperatorInstanceId id, std::optional<std::string> port = std::nullopt) {
    return OperatorOutputOrigin{std::move(port), id};
}

// The binding of the endpoint node made for a route, or null.
inline const CompiledNodeBinding::EndpointNode* endpoint_binding(const CompiledSession& session, RouteId route) {
    // Bindings of other kinds give null and are skipped. The pointer returned refers into the
    // session's bindings, so the session must stay alive and unchanged while it is used.
    for (const auto& [node, binding] : session.bindings) {
        const auto* endpoint = binding.get_if<CompiledNodeBinding::EndpointNode>();
        if (endpoint != nullptr && endpoint->route_id == route) return endpoint;
    }
    return nullptr;
}

// The node made for a route into an endpoint.
inline std::optional<NodeId> endpoint_node(const CompiledSession& session, RouteId route) {
    // The same search as endpoint_binding, but it returns the node id by value, which can then be
    // passed to edge_into.
    for (const auto& [node, binding] : session.bindings) {
        const auto* endpoint = binding.get_if<CompiledNodeBinding::EndpointNode>();
        if (endpoint != nullptr && endpoint->route_id == route) return node;
    }
    return std::nullopt;
}

// The compiled edge that ends at a node (the first, by edge order).
inline const graph::compile::ResolvedEdge* edge_into(const CompiledSession& session, NodeId node) {
    // Follows the graph backwards from consumer to producer. For a node with several inputs, or a
    // port that takes many edges, the remaining edges are not seen. The pointer refers into
    // session.graph.edges and is valid as long as that list is.
    for (const auto& edge : session.graph.edges) {
        if (edge.consumer.node == node) return &edge;
    }
    return nullptr;
}

}  // namespace tindervox::session::compile::testing

namespace tindervox::session::compile::error {
// Test failures show the message rather than the bytes.
inline void PrintTo(const SessionCompileError& error, std::ostream* os) { *os << error.to_string(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of the error types. They are inline because several test sources may include this
// header.
inline void PrintTo(const SessionCompileDiagnostic& diagnostic, std::ostream* os) { *os << debug_form(diagnostic); }
}  // namespace tindervox::session::compile::error
