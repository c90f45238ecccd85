// The ordered validation of a session spec. Every step stops at its first fault, so a spec with
// several faults always reports the same one.
#include "engine/model/session/declaration/spec.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::session::declaration::spec {

namespace {

using Check = util::Result<void, error::SessionError>;

// True when at least one element satisfies `predicate`, so an empty list yields false. `predicate`
// may be a lambda or one of the free functions below, which lets the version gates pass them by
// name.
template <class T>
bool any_of(const std::vector<T>& list, auto&& predicate) {
    return std::any_of(list.begin(), list.end(), predicate);
}

// Reserves room for `size` elements up front, so filling the set to that count causes no rehash.
// The size is a capacity hint and not a limit.
template <class T>
std::unordered_set<T> sized_set(std::size_t size) {
    std::unordered_set<T> set;
    set.reserve(size);
    return set;
}

// `get_if` yields null for the other two origin kinds, so a connection from a source output or an
// operator simply does not match. A captured stem and a re-entered one match alike, since both are
// named by a `StemId`.
bool is_stem_origin(const ConnectionSpec& c, graph::StemId stem) {
    const auto* origin = std::get_if<StemOrigin>(&c.origin);
    return origin && origin->stem_id == stem;
}

bool has_source_output_origin(const ConnectionSpec& c) { return std::holds_alternative<SourceOutputOrigin>(c.origin); }

bool has_operator_output_origin(const ConnectionSpec& c) {
    return std::holds_alternative<OperatorOutputOrigin>(c.origin);
}

bool targets_operator(const ConnectionSpec& c) { return std::holds_alternative<graph::OperatorInstanceId>(c.target); }

// An absent port is not blank: it selects the default port and passes. Text that is present but
// blank is the case callers refuse, so `std::nullopt` gives false here while an engaged optional
// holding blank text gives true.
bool is_blank_port(const std::optional<std::string>& port) { return port && util::is_blank(*port); }

// Walks the spec once, collecting ids into sets as it goes, so later steps can resolve references
// by lookup. The sets start empty and are filled by the steps themselves, so one instance serves
// one `run`; a second run on it would report the first run's ids as duplicates. The spec is held
// by reference and must outlive the validator.
class Validator {
public:
    // Three capacities follow which lists share an id space. Stem ids come from captures and
    // generated audio, so 2 stems and 1 generated entry reserve 3 slots; source ids and stream ids
    // likewise add the generated entries to the external ones.
    explicit Validator(const SessionSpec& spec)
        : spec_(spec),
          stem_ids_(sized_set<graph::StemId>(spec.stems.size() + spec.generated_audio.size())),
          instance_ids_(sized_set<graph::SourceInstanceId>(spec.source_instances.size())),
          source_ids_(sized_set<std::uint64_t>(spec.source_instances.size() + spec.generated_audio.size())),
          stream_ids_(sized_set<std::uint64_t>(spec.source_outputs.size() + spec.generated_audio.size())),
          endpoint_ids_(sized_set<graph::EndpointId>(spec.endpoints.size())),
          operator_ids_(sized_set<graph::OperatorInstanceId>(spec.operators.size())) {}

    // The order is load-bearing. `source_outputs` looks up ids that `source_instances` collected,
    // `generated_audio_operators` needs those from `operators`, and `connections` needs the stem,
    // endpoint and operator sets complete. Moving a lookup ahead of the step that fills its set
    // would report valid references as unknown. The order also decides which fault a broken spec
    // reports.
    Check run() {
        if (auto r = version_and_presence(); !r) return r;
        if (auto r = version_gates(); !r) return r;
        if (auto r = stems(); !r) return r;
        if (auto r = generated_audio_stems(); !r) return r;
        if (auto r = source_instances(); !r) return r;
        if (auto r = source_outputs(); !r) return r;
        if (auto r = generated_audio_identities(); !r) return r;
        if (auto r = endpoints(); !r) return r;
        if (auto r = operators(); !r) return r;
        if (auto r = generated_audio_operators(); !r) return r;
        if (auto r = connections(); !r) return r;
        return operator_reachability();
    }

private:
    Check version_and_presence() const {
        // Accepts 1.0 through 1.5. Checking this first lets the gates below compare `minor` alone.
        if (spec_.version.major != 1 || spec_.version.minor > 5) {
            return util::fail(error::UnsupportedVersion{spec_.version.major, spec_.version.minor});
        }
        // One entry in any of the three lists is enough. A spec with operators and endpoints but
        // nothing that brings in a stream fails here, before its ids are looked at.
        if (spec_.stems.empty() && spec_.source_instances.empty() && spec_.generated_audio.empty()) {
            return util::fail(error::NoSources{});
        }
        return {};
    }

    // Each minor version admits one more declaration feature; older schemas refuse the newer ones.
    Check version_gates() const {
        const auto minor = spec_.version.minor;
        const auto& connections = spec_.connections;
        // The gates run from oldest to newest, so the message names the first one that applies. A
        // connection into an operator at 1.0 is refused here with the 1.1 message; the same
        // connection at 1.2 passes this gate and is refused by the 1.4 one.
        if (minor == 0 && (!spec_.operators.empty() || any_of(connections, has_operator_output_origin) ||
                           any_of(connections, targets_operator))) {
            return util::fail(error::InvalidOperator{"derived operators require Session schema version 1.1 or newer"});
        }
        // Connections are checked as well as the two lists, so a source-output origin in an old
        // schema gets the version message and not a later unknown-output error.
        if (minor < 3 && (!spec_.source_instances.empty() || !spec_.source_outputs.empty() ||
                          any_of(connections, has_source_output_origin))) {
            return util::fail(error::InvalidRoute{"external sources require Session schema version 1.3 or newer"});
        }
        if (minor < 4 && any_of(connections, targets_operator)) {
            return util::fail(
                error::InvalidOperator{"named operator connections require Session schema version 1.4 or newer"});
        }
        // `minor` is at most 5 by now, so `!= 5` means older than 1.5. Raising the accepted
        // maximum requires changing this comparison too, or 1.6 would refuse generated audio.
        if (minor != 5 && !spec_.generated_audio.empty()) {
            return util::fail(
                error::InvalidRoute{"generated audio reentry requires Session schema version 1.5 or newer"});
        }
        return {};
    }

    // `insert` reports false when the id is already present. Captured and generated stems both go
    // through here, so a generated entry reusing stem 2 of a capture fails just like two captures
    // with stem 2.
    Check add_stem_id(graph::StemId stem) {
        if (!stem_ids_.insert(stem).second) {
            return util::fail(error::InvalidRoute{fmt::format("duplicate stem id {}", stem)});
        }
        return {};
    }

    // One connection is enough, and several may fan out from the same stem. Only the origin is
    // compared here; whether that connection has a valid target is settled later in `connections`.
    Check require_stem_route(graph::StemId stem) const {
        if (!any_of(spec_.connections, [stem](const ConnectionSpec& c) { return is_stem_origin(c, stem); })) {
            return util::fail(error::StemWithoutRoute{stem});
        }
        return {};
    }

    // All three checks finish for one stem before the next is examined. If the first stem has no
    // route and the second has a bad selector, the missing route is what gets reported.
    Check stems() {
        for (const auto& stem : spec_.stems) {
            if (auto r = add_stem_id(stem.stem_id); !r) return r;
            if (auto r = stem.source.validate(); !r) return r;
            if (auto r = require_stem_route(stem.stem_id); !r) return r;
        }
        return {};
    }

    // Runs after `stems`, so an id clash between the two lists is reported against the generated
    // entry. The operator reference is left to `generated_audio_operators`, because no operator
    // ids have been collected yet.
    Check generated_audio_stems() {
        for (const auto& entry : spec_.generated_audio) {
            if (auto r = add_stem_id(entry.stem_id); !r) return r;
            if (is_blank_port(entry.output_port)) {
                return util::fail(error::InvalidOperator{"generated audio output port cannot be empty"});
            }
            if (auto r = require_stem_route(entry.stem_id); !r) return r;
        }
        return {};
    }

    Check source_instances() {
        for (const auto& instance : spec_.source_instances) {
            // Both inserts are done before the test because either clash gives the same error.
            // Instances (id 1, source 10) and (id 2, source 10) fail on the source id even though
            // their instance ids differ.
            const bool new_instance = instance_ids_.insert(instance.source_instance_id).second;
            const bool new_source = source_ids_.insert(instance.source_id).second;
            if (!new_instance || !new_source) {
                return util::fail(error::InvalidRoute{"duplicate external source instance or source identity"});
            }
            const auto id = instance.source_instance_id;
            // An instance needs at least one declared output; the outputs themselves are checked
            // in the next step.
            if (!any_of(spec_.source_outputs, [id](const SourceOutputSpec& o) { return o.source_instance_id == id; })) {
                return util::fail(error::SourceWithoutOutput{id});
            }
        }
        return {};
    }

    Check source_outputs() {
        // Port names need to be unique within one instance, so the key is the pair: "left" may
        // appear under instances 1 and 2, but not twice under 1. The views point into the spec's
        // own strings, which stay put while this set lives.
        std::set<std::pair<graph::SourceInstanceId, std::string_view>> ports;
        for (const auto& output : spec_.source_outputs) {
            const auto id = output.source_instance_id;
            if (!instance_ids_.contains(id)) return util::fail(error::UnknownSourceInstance{id});
            if (util::is_blank(output.port_name) || !ports.emplace(id, output.port_name).second ||
                !stream_ids_.insert(output.stream_id).second) {
                return util::fail(error::InvalidRoute{
                    "external source outputs require unique non-empty ports and stream identities"});
            }
            // Matches on instance and port name and ignores the stream and source ids the origin
            // carries. An origin with the right port but wrong ids therefore counts as a route
            // here and is refused later by `source_output_origin`.
            const bool routed = any_of(spec_.connections, [&](const ConnectionSpec& c) {
                const auto* origin = std::get_if<SourceOutputOrigin>(&c.origin);
                return origin && origin->source_instance_id == id && origin->port_name == output.port_name;
            });
            if (!routed) return util::fail(error::SourceOutputWithoutRoute{id, output.port_name});
        }
        return {};
    }

    // Adds to the sets that the external sources have already filled, so a generated entry must
    // differ from those as well as from other generated entries. If an external output has stream
    // 4, a generated entry with stream 4 fails here.
    Check generated_audio_identities() {
        for (const auto& entry : spec_.generated_audio) {
            const bool new_source = source_ids_.insert(entry.source_id).second;
            const bool new_stream = stream_ids_.insert(entry.stream_id).second;
            if (!new_source || !new_stream) {
                return util::fail(error::InvalidRoute{"generated audio requires unique source and stream identities"});
            }
        }
        return {};
    }

    // Collects the ids that `target` resolves against. The configuration check comes last for each
    // endpoint, and its error is returned unchanged.
    Check endpoints() {
        for (const auto& endpoint : spec_.endpoints) {
            if (!endpoint_ids_.insert(endpoint.endpoint_id).second) {
                return util::fail(error::InvalidEndpoint{fmt::format("duplicate endpoint id {}", endpoint.endpoint_id)});
            }
            if (util::is_blank(endpoint.node_type_id.text()) || util::is_blank(endpoint.operator_id)) {
                return util::fail(error::InvalidEndpoint{
                    fmt::format("endpoint {} requires node type and operator ids", endpoint.endpoint_id)});
            }
            if (auto r = declaration::endpoint::validate_configuration(endpoint.configuration); !r) return r;
        }
        return {};
    }

    // Uniqueness applies to the instance id, not to `operator_id`: the same operator may be
    // declared twice as two instances.
    Check operators() {
        for (const auto& op : spec_.operators) {
            if (!operator_ids_.insert(op.operator_instance_id).second) {
                return util::fail(
                    error::InvalidRoute{fmt::format("duplicate operator instance id {}", op.operator_instance_id)});
            }
            if (util::is_blank(op.operator_id)) {
                return util::fail(error::InvalidOperator{std::string(error::sentence::operator_id_empty)});
            }
        }
        return {};
    }

    // Kept apart from the other generated-audio steps because it needs the completed operator set.
    Check generated_audio_operators() const {
        for (const auto& entry : spec_.generated_audio) {
            if (!operator_ids_.contains(entry.operator_instance_id)) {
                return util::fail(error::UnknownOperatorInstance{entry.operator_instance_id});
            }
        }
        return {};
    }

    // The origin repeats ids that were assigned at declaration, so it is checked against both
    // lists: the stream id against the output, the source id against the instance.
    Check source_output_origin(const SourceOutputOrigin& origin) const {
        const auto& outputs = spec_.source_outputs;
        const auto output = std::find_if(outputs.begin(), outputs.end(), [&](const SourceOutputSpec& o) {
            return o.source_instance_id == origin.source_instance_id && o.port_name == origin.port_name;
        });
        if (output == outputs.end()) {
            return util::fail(error::UnknownSourceOutput{origin.port_name, origin.source_instance_id});
        }
        const auto& instances = spec_.source_instances;
        const auto instance = std::find_if(instances.begin(), instances.end(), [&](const SourceInstanceSpec& i) {
            return i.source_instance_id == origin.source_instance_id;
        });
        // An output that passed `source_outputs` has a known instance, so in the order of `run`
        // this finds one. The test keeps the dereference below valid independently of that order.
        if (instance == instances.end()) return util::fail(error::UnknownSourceInstance{origin.source_instance_id});
        // With an output on stream 7 whose instance has source 3, an origin carrying stream 8 or
        // source 4 is refused even though its port name resolves.
        if (origin.stream_id != output->stream_id || origin.source_id != instance->source_id) {
            return util::fail(
                error::InvalidOperator{"external operator input changed assigned stream or source identity"});
        }
        return {};
    }

    Check origin(const StreamOrigin& origin) const {
        if (const auto* stem = std::get_if<StemOrigin>(&origin)) {
            if (!stem_ids_.contains(stem->stem_id)) return util::fail(error::UnknownStem{stem->stem_id});
            return {};
        }
        if (const auto* output = std::get_if<SourceOutputOrigin>(&origin)) return source_output_origin(*output);
        // The two other alternatives have returned by now, so `get` cannot throw. A fourth origin
        // kind would need its own branch above this line.
        const auto& op = std::get<OperatorOutputOrigin>(origin);
        if (!operator_ids_.contains(op.operator_instance_id)) {
            return util::fail(error::UnknownOperatorInstance{op.operator_instance_id});
        }
        if (is_blank_port(op.port_name)) {
            return util::fail(error::InvalidOperator{std::string(error::sentence::operator_output_port_empty)});
        }
        return {};
    }

    // Both kinds of target follow the same rule, a known id and then a port that is absent or not
    // blank, but differ in error type: `InvalidRoute` for an endpoint port, `InvalidOperator` for
    // an operator port.
    Check target(const ConnectionSpec& connection) const {
        if (const auto* endpoint = std::get_if<graph::EndpointId>(&connection.target)) {
            if (!endpoint_ids_.contains(*endpoint)) return util::fail(error::UnknownEndpoint{*endpoint});
            if (is_blank_port(connection.input_port)) {
                return util::fail(error::InvalidRoute{std::string(error::sentence::endpoint_input_port_empty)});
            }
            return {};
        }
        const auto op = std::get<graph::OperatorInstanceId>(connection.target);
        if (!operator_ids_.contains(op)) return util::fail(error::UnknownOperatorInstance{op});
        if (is_blank_port(connection.input_port)) {
            return util::fail(error::InvalidOperator{std::string(error::sentence::operator_input_port_empty)});
        }
        return {};
    }

    // The route id set is local because no later step refers to routes. Within a connection the
    // origin is checked before the target, so a route wrong at both ends reports its origin.
    Check connections() const {
        auto route_ids = sized_set<graph::RouteId>(spec_.connections.size());
        for (const auto& connection : spec_.connections) {
            if (!route_ids.insert(connection.route_id).second) {
                return util::fail(error::InvalidRoute{fmt::format("duplicate route id {}", connection.route_id)});
            }
            if (auto r = origin(connection.origin); !r) return r;
            if (auto r = target(connection); !r) return r;
        }
        return {};
    }

    // Every operator needs an input and somewhere for its output to go: a route from one of its
    // outputs, or a re-entry of its generated audio.
    Check operator_reachability() const {
        // Inputs are checked for the whole list before destinations. If operator 1 has no
        // destination and operator 2 has no input, operator 2 is the one reported.
        for (const auto& op : spec_.operators) {
            const auto id = op.operator_instance_id;
            const bool has_input = any_of(spec_.connections, [id](const ConnectionSpec& c) {
                const auto* target = std::get_if<graph::OperatorInstanceId>(&c.target);
                return target && *target == id;
            });
            if (!has_input) {
                return util::fail(error::InvalidOperator{fmt::format("operator instance {} has no input connection", id)});
            }
        }
        for (const auto& op : spec_.operators) {
            const auto id = op.operator_instance_id;
            const bool routed = any_of(spec_.connections, [id](const ConnectionSpec& c) {
                const auto* origin = std::get_if<OperatorOutputOrigin>(&c.origin);
                return origin && origin->operator_instance_id == id;
            });
            // Re-entry counts as a destination by itself, because `generated_audio_stems` has
            // already required a route from the re-entered stem.
            const bool reentered = any_of(spec_.generated_audio, [id](const GeneratedAudioIngressSpec& g) {
                return g.operator_instance_id == id;
            });
            if (!routed && !reentered) return util::fail(error::OperatorWithoutDestination{id, op.operator_id});
        }
        return {};
    }

    // Members are initialised in declaration order, which the constructor's list follows.
    const SessionSpec& spec_;
    std::unordered_set<graph::StemId> stem_ids_;
    std::unordered_set<graph::SourceInstanceId> instance_ids_;
    std::unordered_set<std::uint64_t> source_ids_;
    std::unordered_set<std::uint64_t> stream_ids_;
    std::unordered_set<graph::EndpointId> endpoint_ids_;
    std::unordered_set<graph::OperatorInstanceId> operator_ids_;
};

}  // namespace

// Builds a fresh validator per call, so repeated validation of the same spec starts from empty
// sets and gives the same result.
util::Result<void, error::SessionError> SessionSpec::validate() const { return Validator(*this).run(); }

}  // namespace tindervox::session::declaration::spec
