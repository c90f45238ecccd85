// Runtime preparation tests: an engine's registries for a 48 kHz mono session (the built-in node
// types, pushed PCM, a small typed text source, endpoint and operator fakes), the six declarations
// the golden listing covers, and that listing.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/model/graph/overloaded.h"
#include "engine/model/session/declaration/session.h"
#include "engine/runtime/pcm_input/source.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/session_engine/prepare/prepare.h"
#include "tests/cpp/model/session_compile_fixtures.h"

namespace tindervox::session::lifecycle::prepare::testing {

namespace draft = declaration::draft;
namespace spec = declaration::spec;
namespace fx = compile::testing;

// The endpoint's node type and the operator id below form a pair: the constructor enters them in
// the catalog together and captions() asks for both, so they have to change together.
inline constexpr std::string_view text_endpoint_type = "endpoint.test.captions";
inline constexpr std::string_view text_endpoint_operator = "io.test.endpoint.captions.v1";
inline constexpr std::string_view gain_operator = "io.test.op.gain.v1";
inline constexpr std::string_view transcribe_operator = "io.test.op.transcribe.v1";
inline constexpr std::string_view tag_operator = "io.test.op.tag.v1";
inline constexpr std::string_view text_source_type = "io.test.source.text.v1";

// The manifest of a typed source with one UTF-8 text output "text", run on a blocking worker.
inline extensions::source::SourceManifest text_output_source_manifest(std::string_view type) {
    // The port name "text" is also what golden_declarations asks the source for, so renaming it
    // here breaks the typed text declaration.
    return extensions::source::SourceManifest::create(extensions::source::SourceTypeId::create(type).value(), 1, 1,
                                                      {fx::text("text", graph::PortDirection::Output)},
                                                      graph::ExecutionPartition::BlockingWorker,
                                                      graph::ExecutionSafety::BlockingAllowed)
        .value();
}

// A typed source with one UTF-8 text output "text".
class TextSourceFactory final : public extensions::source::SourceFactory {
public:
    // Built once and kept as a member, because manifest() hands out a reference that must stay
    // valid as long as the factory does.
    TextSourceFactory()
        : manifest_(text_output_source_manifest(text_source_type)) {}
    const extensions::source::SourceManifest& manifest() const override { return manifest_; }
    // Accepts each configuration, so a session with this source can't fail over its settings.
    util::Result<void, graph::ConfigError> validate_config(const extensions::source::SourceConfig&) const override {
        return {};
    }
    util::Result<std::unique_ptr<extensions::source::SourceDriver>, std::string> create(
        const extensions::source::SourceConfig&) const override {
        // Compiling and preparing are tested without a running source. A test that does start one
        // gets this text as an ordinary error.
        return util::fail(std::string("test sources do not run"));
    }

private:
    extensions::source::SourceManifest manifest_;
};

// Holds what compiling and preparing both depend on. The constructor fills the registries and
// throws at the first refusal, so a finished Engine can compile all the golden declarations; tests
// may register more types afterwards.
struct Engine {
    Engine() {
        // Registers the built-in node types for 48000 Hz and one channel and returns the lowerers.
        // compile() passes these on together with the same registry, so the two have to come from
        // one call.
        auto lowered = runtime::plan::register_session_graph_nodes_with_sample_spec(nodes, 48000, 1, true);
        if (!lowered) throw std::logic_error(lowered.error().to_string());
        lowerers = std::move(*lowered);
        // Each built-in endpoint is entered twice: the registry learns the node type's definition,
        // the catalog which node type belongs to the operator id. A declaration using the endpoint
        // needs both entries.
        for (const auto& [op, type] :
             {std::pair{draft::polled_audio_operator_id, draft::polled_audio_node_type_id},
              std::pair{runtime::plan::multistem_recording_operator_id, runtime::plan::multistem_recording_node_type_id}}) {
            check(nodes.register_definition(
                std::make_shared<runtime::plan::EndpointBoundaryDefinition>(graph::NodeTypeId(type), 48000, std::nullopt)));
            catalog.add(op, type);
        }
        // One text input and no outputs, which makes the node a pure end point for text.
        auto captions = graph::NodeDescriptor::create(graph::NodeTypeId(text_endpoint_type), "Captions",
                                                      {fx::text("text", graph::PortDirection::Input)}, {},
                                                      graph::ExecutionPartition::AsyncWorker,
                                                      graph::ExecutionSafety::ExternalService, true);
        check(nodes.register_definition(std::make_shared<graph::testing::TestDefinition>(std::move(captions).value())));
        // The same two constants that captions() puts into its request; the catalog is how the
        // compiler connects them.
        catalog.add(text_endpoint_operator, text_endpoint_type);

        const auto mono = fx::session_mono();
        // Audio in and audio out, as the re-entry declaration needs an operator whose output can
        // become a stem again. Port names here and in the two operators below are repeated in
        // golden_declarations and must agree with it.
        add_operator(gain_operator, "operator.test.gain", {fx::pcm("in", graph::PortDirection::Input, mono)},
                     {fx::pcm("out", graph::PortDirection::Output, mono)});
        // Turns audio into text, so its input edge belongs to the realtime plan and its output
        // edge to the typed plans.
        add_operator(transcribe_operator, "operator.test.transcribe", {fx::pcm("audio", graph::PortDirection::Input, mono)},
                     {fx::text("text", graph::PortDirection::Output)});
        // Text on both sides, so a session can run from source to endpoint without an audio edge.
        add_operator(tag_operator, "operator.test.tag", {fx::text("text", graph::PortDirection::Input)},
                     {fx::text("tagged", graph::PortDirection::Output)});

        // The same 48000 Hz mono format the built-in nodes were registered with, so pushed PCM
        // fits the session without conversion.
        auto pcm_config = extensions::audio_input::AudioInputConfig::create(48000, 1, 8, 960);
        if (!pcm_config) throw std::logic_error("pcm config");
        auto pcm = extensions::audio_input::AudioInputFactory::create(*pcm_config);
        if (!pcm) throw std::logic_error(pcm.error().to_string());
        register_source(std::move(*pcm));
        register_source(std::make_shared<TextSourceFactory>());
    }

    // The port lists are taken by value and moved into the fake factory. Each operator added here
    // gets the same input route settings, so differences in a listing don't stem from them.
    void add_operator(std::string_view id, std::string_view type, std::vector<graph::PortSpec> inputs,
                      std::vector<graph::PortSpec> outputs) {
        check(nodes.register_async(std::make_shared<fx::FakeOperatorFactory>(id, type, std::move(inputs),
                                                                            std::move(outputs), fx::operator_input_route())));
    }
    // A source has to be known in two places: compile() passes the source registry to the
    // compiler, while preparation receives only the node registry. Both entries share one factory.
    void register_source(std::shared_ptr<extensions::source::SourceFactory> factory) {
        check(sources.register_factory(factory));
        check(nodes.register_definition(extensions::source::SourceNodeDefinition::create(factory).value()));
    }

    // Throws when the declaration doesn't compile, so callers always hold a valid session. The
    // error tests rely on that, as the fault they look for must come from their own edit. Taking
    // the specification by value leaves the caller's copy reusable.
    [[nodiscard]] compile::CompiledSession compile(spec::SessionSpec declared) const {
        compile::SessionCompiler compiler(lowerers, nodes, catalog, &sources, fx::session_frame);
        auto compiled = compiler.compile(std::move(declared));
        if (!compiled) throw std::logic_error(compiled.error().to_string());
        return std::move(*compiled);
    }
    // Uses the same session frame as compile(), so the two steps agree on it and a test varies
    // only the queue capacity.
    [[nodiscard]] static PrepareFormat format(std::uint64_t source_queue_capacity = 32) {
        return {fx::session_frame, source_queue_capacity};
    }

    // Templated on the error type because the registries report different ones; all it needs is a
    // to_string().
    template <class E>
    static void check(const util::Result<void, E>& result) {
        if (!result) throw std::logic_error(result.error().to_string());
    }

    // Used by compile() and passed by the tests to preparation. A type registered between the two
    // steps is therefore seen by preparation alone, which the error tests use to swap a source's
    // media.
    graph::NodeRegistry nodes;
    extensions::source::SourceRegistry sources;
    // Empty until the constructor has registered the built-in nodes, which is where its content
    // comes from.
    compile::Lowerers lowerers;
    fx::FakeEndpointCatalog catalog;
};

// Unwraps a step of building a declaration. The declarations are meant to be valid, so a failing
// step throws with its text instead of passing an error along.
template <class T>
T must(util::Result<T, session::error::SessionError> result) {
    if (!result) throw std::logic_error(result.error().to_string());
    return std::move(*result);
}

// Asks the session for an endpoint on each call. The typed text declaration calls it twice and so
// makes a separate request for each of its two routes.
inline draft::EndpointHandle captions(const draft::Session& session) {
    return must(session.endpoint({graph::NodeTypeId(text_endpoint_type), std::string(text_endpoint_operator), {},
                                  std::nullopt}));
}
// The configuration is left empty, so only the operator id tells one added operator from another.
inline draft::OperatorInstanceHandle add(const draft::Session& session, std::string_view op) {
    return must(session.add_operator({std::string(op), {}}));
}

// The six declarations of the golden listing, by name.
inline std::vector<std::pair<std::string, spec::SessionSpec>> golden_declarations() {
    // The order is part of the contract, because the error test picks declarations by position. A
    // new one belongs at the end; inserting it earlier would shift all those after it.
    std::vector<std::pair<std::string, spec::SessionSpec>> out;
    // Gives each body a fresh draft session and freezes it into a specification once the body has
    // run. Nothing carries over between declarations, so the expected texts can name StemId(1) or
    // RouteId(1) in several of them.
    const auto declare = [&](std::string name, auto&& body) {
        auto session = must(draft::Session::create());
        body(session);
        out.emplace_back(std::move(name), must(session.freeze()));
    };
    // The smallest case: one stem and one route, no operator and no source. Many of the error rows
    // start from it because a single edit has a single effect.
    declare("microphone to polled audio", [](const draft::Session& s) {
        auto stem = must(s.capture(declaration::selector::Microphone{}));
        must(stem.send(must(s.polled_audio())));
    });
    // The route is made by the recording helper instead of a plain send, so this is the
    // declaration that covers the multistem recording endpoint.
    declare("pushed pcm to recording", [](const draft::Session& s) {
        auto pcm = must(s.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
        must(runtime::plan::record(must(pcm.output("audio")), "voice"));
    });
    // The operator input is connected first and the endpoint second. The error test edits them as
    // connections 0 and 1 and names the second RouteId(2), so the order of these calls matters.
    declare("pushed pcm through operator to signal endpoint", [](const draft::Session& s) {
        auto pcm = must(s.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
        auto op = add(s, transcribe_operator);
        must(must(pcm.output("audio")).connect(must(op.input("audio"))));
        must(must(op.output("text")).send(captions(s)));
    });
    // The microphone becomes stem 1 and the re-entered audio stem 2, which can then be sent like a
    // captured stem. The stem feeding the operator is not sent to the endpoint itself.
    declare("operator audio re-entered and polled", [](const draft::Session& s) {
        auto stem = must(s.capture(declaration::selector::Microphone{}));
        auto op = add(s, gain_operator);
        must(stem.connect(must(op.input("in"))));
        auto reentered = must(must(op.output("out")).reenter_audio());
        must(reentered.send(must(s.polled_audio())));
    });
    // The endpoint is created once and its handle used twice, so both routes share it. Stems and
    // routes are numbered in call order: the first stem takes route 1, the second route 2.
    declare("two routes into one polled-audio endpoint", [](const draft::Session& s) {
        auto first = must(s.capture(declaration::selector::Microphone{}));
        auto second = must(s.capture(declaration::selector::ApplicationBundleId{"com.example.player"}));
        auto polled = must(s.polled_audio());
        must(first.send(polled));
        must(second.send(polled));
    });
    // One output feeds two targets. The connection to the operator comes first and the one to the
    // endpoint second, which the error test relies on as connection 0 and RouteId(2); the
    // operator's own output follows as the third.
    declare("typed text source to operator and signal endpoint", [](const draft::Session& s) {
        auto source = must(s.source(std::string(text_source_type), {}));
        auto text = must(source.output("text"));
        auto op = add(s, tag_operator);
        must(text.connect(must(op.input("text"))));
        must(text.send(captions(s)));
        must(must(op.output("tagged")).send(captions(s)));
    });
    return out;
}

// The format string is checked against the arguments when compiling. Ending each line here keeps
// the listing at one entry per line.
template <class... A>
void add_line(std::string& out, fmt::format_string<A...> format, A&&... args) {
    out += fmt::format(format, std::forward<A>(args)...);
    out += '\n';
}

inline std::string settings(const graph::RouteSettings& route) { return graph::debug_form(route); }

// Every mapping of a prepared session, one line each, in the session's own order.
inline std::string listing(const PreparedSession& prepared) {
    using namespace mappings;
    // Groups the text by kind, in a fixed sequence: sources, source inputs, workers, operators,
    // external sources. Details follow their owner with a deeper indent, so a change in one
    // mapping shows up next to it.
    std::string out;
    // Also formats an absent id, so a missing connector is visible in the line instead of leaving
    // a gap.
    const auto optional_id = [](const std::optional<std::uint64_t>& id) {
        return util::debug_optional(id, [](std::uint64_t v) { return fmt::format("{}", v); });
    };
    // The capacity is read back from the queue itself, so the listing shows what was really built
    // and not what was requested.
    for (const auto& source : prepared.source_mappings) {
        add_line(out, "source {} capacity {}", source.stem_id, source.sender.observations().snapshot().capacity);
    }
    for (const auto& input : prepared.source_inputs) {
        add_line(out, "source input {} capacity {}", input.source(), input.observations().snapshot().capacity);
    }
    for (const auto& w : prepared.worker_mappings) {
        // Stays "None" for a worker without a recorded origin; otherwise the visit below replaces
        // it.
        std::string origin = "None";
        if (w.origin) {
            // A visit needs a handler for each alternative, so adding a kind of origin stops this
            // from compiling until the listing covers it.
            origin = std::visit(graph::detail::Overloaded{
                                    [](const PreparedWorkerOrigin::GeneratedAudio& g) {
                                        return fmt::format("Generated(source {}, stream {})", g.source_id, g.stream_id);
                                    },
                                    [](const PreparedWorkerOrigin::ExternalSourceOutput& o) {
                                        return fmt::format("External({}, {:?}, stream {})", o.source_instance_id,
                                                           o.output_port, o.stream_id);
                                    },
                                },
                                w.origin->value);
        }
        // The receiver's own edge is printed as well as the mapping's edge id. The two should
        // agree, and a receiver paired with the wrong mapping would show here.
        add_line(out, "worker {} -> {}.{} route {} endpoint {} connector {} stem {} origin {} signal {} capacity {} sample "
             "{}/{}/{} receiver {} config {}",
             w.edge_id, w.target_node, w.target_port, w.route_id, w.endpoint_id, optional_id(w.connector_id), w.stem_id,
             origin, graph::debug_form(w.signal), w.capacity,
             util::debug_optional(w.sample.frame_samples, [](std::uint64_t v) { return fmt::format("{}", v); }),
             w.sample.sample_rate_hz, w.sample.channels, w.receiver.edge(), graph::compile::config_listing(w.config));
        add_line(out, "  route {}", settings(w.route));
    }
    // An operator's inputs and outputs are listed beneath it in stored order, so a reordering
    // changes the text even when the content is the same.
    for (const auto& op : prepared.operator_mappings) {
        add_line(out, "operator {} node {} manifest {:?} config {}", op.operator_instance_id, op.node_id,
             op.factory->manifest().operator_id(), graph::compile::config_listing(op.config));
        for (const auto& input : op.inputs) {
            // The two kinds of input differ in what they own: a plan input holds a receiver for
            // its edge and names a stem, while a typed input has no receiver and names its origin.
            std::visit(graph::detail::Overloaded{
                           [&](const PreparedPlanEdgeOperatorInput& i) {
                               add_line(out, "  plan input {:?} {} stem {} signal {} media {} capacity {} receiver {}",
                                    i.input_port, i.edge_id, i.stem_id, graph::debug_form(i.signal),
                                    graph::debug_form(i.media), i.capacity, i.receiver.edge());
                               add_line(out, "    route {}", settings(i.route));
                           },
                           [&](const PreparedTypedOperatorInput& i) {
                               add_line(out, "  typed input {:?} {} origin {} signal {} media {} capacity {}", i.input_port,
                                    i.edge_id, debug_form(i.origin), graph::debug_form(i.signal),
                                    graph::debug_form(i.media), i.capacity);
                               add_line(out, "    route {}", settings(i.route));
                           },
                       },
                       input);
        }
        // The target is turned into text first, because its form depends on the kind while the
        // start of the line is common to all outputs.
        for (const auto& output : op.outputs) {
            const std::string target = std::visit(
                graph::detail::Overloaded{
                    [](const PreparedOperatorInputTarget& t) {
                        return fmt::format("operator {} input {:?}", t.operator_instance_id, t.input_port);
                    },
                    [&](const PreparedSignalRouteMapping& t) {
                        return fmt::format("signal route {} endpoint {} connector {} input {:?} signal {} config {}",
                                           t.route_id, t.endpoint_id, optional_id(t.connector_id), t.input_port,
                                           graph::debug_form(t.signal), graph::compile::config_listing(t.config));
                    },
                    [](const PreparedGeneratedAudioIngress& t) {
                        // The ring size is read from the sender's queue. It is separate from the
                        // capacity of the output edge, which the common part of the line prints.
                        return fmt::format("generated audio {} source {} stream {} {} Hz {} ch {} samples, ring {}",
                                           t.stem_id, t.source_id, t.stream_id, t.sample_rate_hz, t.channels,
                                           t.samples_per_frame, t.sender.observations().snapshot().capacity);
                    },
                },
                output.target);
            add_line(out, "  output {:?} {} capacity {} -> {}", output.output_port, output.edge_id, output.capacity, target);
            add_line(out, "    route {}", settings(output.route));
        }
    }
    // Only the number of configuration entries is shown, so a changed value with the same count
    // does not alter the listing.
    for (const auto& source : prepared.external_source_mappings) {
        add_line(out, "external {} type {:?} source id {} config entries {}", source.source_instance_id, source.source_type_id,
             source.source_id, source.configuration.size());
        // A source has one branch per mapped target, so an output used twice, like the one in the
        // typed text declaration, appears on two lines.
        for (const auto& branch : source.branches) {
            const std::string target = std::visit(
                graph::detail::Overloaded{
                    [](const PreparedExternalAudioIngress& t) {
                        return fmt::format("audio ingress {} stream {} source {} {} Hz {} ch {} samples, ring {}",
                                           t.stem_id, t.stream_id, t.source_id, t.sample_rate_hz, t.channels,
                                           t.samples_per_frame, t.sender.observations().snapshot().capacity);
                    },
                    [](const PreparedExternalTypedRoute& t) {
                        // The longest form, because this route leads straight from the source to
                        // an endpoint and has to identify both the endpoint and the edge that
                        // reaches it.
                        return fmt::format(
                            "typed route {} endpoint {} connector {} type {} operator {:?} input {:?} {} signal {} "
                            "capacity {} config {}",
                            t.route_id, t.endpoint_id,
                            util::debug_optional(t.connector_id, [](std::uint64_t v) { return fmt::format("{}", v); }),
                            graph::debug_form(t.node_type_id), t.operator_id, t.input_port, t.edge_id,
                            graph::debug_form(t.signal), t.capacity, graph::compile::config_listing(t.config));
                    },
                    [](const PreparedExternalOperatorInput& t) {
                        // Prints the edge along with the operator and port, so the line can be
                        // matched to the typed input listed under that operator.
                        return fmt::format("operator input {} {:?} {} signal {} capacity {}", t.operator_instance_id,
                                           t.input_port, t.edge_id, graph::debug_form(t.signal), t.capacity);
                    },
                },
                branch.target);
            // Capacity and route settings come from the nested branch, whereas the output name,
            // the stream and the target belong to the outer one.
            add_line(out, "  branch {:?} stream {} capacity {} -> {}", branch.output, branch.stream_id, branch.branch.capacity,
                 target);
            add_line(out, "    route {}", settings(branch.branch.route));
        }
    }
    return out;
}

}  // namespace tindervox::session::lifecycle::prepare::testing
