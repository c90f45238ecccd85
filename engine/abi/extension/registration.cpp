// Building a registration from its C description, and who owns the user data when it fails.
#include "engine/abi/extension/registration.h"

#include <cxxabi.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/abi/checks.h"
#include "engine/abi/extension/descriptor.h"
#include "engine/abi/extension/foreign_nodes.h"
#include "engine/abi/guard.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/compile/route_presets.h"
#include "engine/util/utf8.h"

namespace tindervox::abi::extension {

namespace {

namespace src = session::extensions::source;
namespace ops = graph::operators;

// Turns a C descriptor, its ports and a callbacks record into a registration with the factories
// its kind needs. check does all the checking first without calling the extension's work, open or
// create functions, and keeps the engine's own description in Checked.
// build_registration_with_library then calls open, next create, wraps the instance in
// ForeignCallbacks and gives copies of that to the factories. validate_description runs the
// descriptor part alone, for use without callbacks. Before open, a refusal releases the user data
// only if the caller asked for it; once open has been tried, each failure path releases it.
constexpr std::string_view reserved_signal_prefix = "tdv.signal.";
// Shared by check and has_valid_release, so a record is held to the same version and size rule
// whether it is being accepted or only released.
constexpr InputRule callbacks_rule{TDV_EXTENSION_ABI_MINOR, TDV_EXTENSION_CALLBACKS_MIN_SIZE};

// A text of 1 to 1024 bytes, UTF-8, not blank.
AbiResult<std::string> owned_text(const char* text, std::uint32_t length) {
    // The view still points at the caller's bytes, so the text is copied before returning.
    // Whatever check_text reports, the caller sees InvalidArgument.
    auto view = check_text(text, length, TextPresence::Required);
    if (!view) return util::fail(ErrorKind::InvalidArgument);
    if (util::is_blank(*view)) return util::fail(ErrorKind::InvalidArgument);
    return std::string(*view);
}

// The header test stands first and && stops at a failure, so release and user_data are considered
// only in a record whose version and size pass.
bool has_valid_release(const TdvExtensionCallbacks& callbacks) {
    return check_version(callbacks.header.abi_major, callbacks.header.abi_minor, callbacks.header.struct_size,
                         callbacks_rule) &&
           callbacks.release != nullptr && callbacks.user_data != nullptr;
}

// The typed routes of an operator: what the asynchronous bridge accepts, with the registration's
// largest payload.
graph::RouteSettings operator_route(bool input, std::uint32_t max_payload_bytes) {
    // Starts from the preset and changes only what differs. With (true, 4096) both policies are
    // replaced and the limit is 4096; with (false, 4096) the preset's policies stay and only the
    // limit changes.
    graph::RouteSettings route = graph::compile::bounded_async_route_preset();
    if (input) {
        route.copy_policy = graph::CopyPolicy::CopyToBranchPool;
        route.backpressure = graph::BackpressurePolicy::DropNewest;
    }
    route.max_payload_bytes = max_payload_bytes;
    return route;
}

// Step 5: the kind's shape and the engine's own description of it, checked by its owner. The
// factories get their callbacks afterwards, so a source or operator description is kept aside.
struct Description {
    // Tells which one of the three optionals is filled; the others are empty. The build
    // dereferences by this kind without testing, so each return in describe must keep the two in
    // step.
    RegistrationKind kind;
    std::optional<src::SourceManifest> source;
    std::optional<ops::AsyncOperatorManifest> op;
    std::optional<graph::NodeDescriptor> endpoint;
};

// Expects a kind that has already been checked: any value other than source or operator falls into
// the endpoint branch. The shape is tested before the engine's types are made, and a refusal from
// those types becomes InvalidArgument.
AbiResult<Description> describe(std::uint32_t kind, const std::string& id, std::uint32_t revision,
                                std::uint32_t generation, const std::vector<graph::PortSpec>& ports,
                                std::uint32_t max_payload_bytes) {
    const auto fail = [] { return util::fail(ErrorKind::InvalidArgument); };
    // Counting inputs is enough, because owned_port lets through only two directions: the rest are
    // outputs.
    const auto inputs = std::count_if(ports.begin(), ports.end(),
                                      [](const auto& p) { return p.direction() == graph::PortDirection::Input; });
    switch (kind) {
        case TDV_EXTENSION_KIND_SOURCE: {
            // One port and no input means exactly one output.
            if (ports.size() != 1 || inputs != 0) return fail();
            auto type_id = src::SourceTypeId::create(id);
            if (!type_id) return fail();
            // Declares that this source's calls may block, and assigns it to the partition meant
            // for that.
            auto manifest = src::SourceManifest::create(std::move(*type_id), revision, generation, ports,
                                                        graph::ExecutionPartition::BlockingWorker,
                                                        graph::ExecutionSafety::BlockingAllowed);
            if (!manifest) return fail();
            return Description{RegistrationKind::Source, std::move(*manifest), std::nullopt, std::nullopt};
        }
        case TDV_EXTENSION_KIND_OPERATOR: {
            // Two ports with one input leave one output, which the selection below relies on.
            if (ports.size() != 2 || inputs != 1) return fail();
            // The ports may come in either order. With {output, input}, in is ports[1]; its
            // address differs from that of ports[0], so out becomes ports[0]. Both are references
            // into ports and are copied into the descriptor.
            const auto& in = ports[0].direction() == graph::PortDirection::Input ? ports[0] : ports[1];
            const auto& out = &in == &ports[0] ? ports[1] : ports[0];
            if (!in.media().is_compatible_with(out.media())) return fail();
            auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(id), "C extension operator", {in}, {out},
                                                            graph::ExecutionPartition::AsyncWorker,
                                                            graph::ExecutionSafety::AllocationAllowed, true);
            if (!descriptor) return fail();
            // The extension decides only the id, revision, generation, ports and payload limit.
            // The queue of 8 signals, the 1000 ms limit and the flags are fixed here, so changing
            // one changes it for each operator built this way.
            auto manifest = ops::AsyncOperatorManifest::create(ops::AsyncOperatorManifestFields{
                .operator_id = id,
                .revision = revision,
                .implementation_generation = generation,
                .descriptor = std::move(*descriptor),
                .input_route = operator_route(true, max_payload_bytes),
                .output_route = operator_route(false, max_payload_bytes),
                .queue_capacity_signals = 8,
                .process_timeout_ms = 1000,
                .network_allowed = false,
                .filesystem_allowed = false,
                .drain_queued = false,
                .continue_on_failure = true,
                .role_policy = {},
            });
            if (!manifest) return fail();
            return Description{RegistrationKind::Operator, std::nullopt, std::move(*manifest), std::nullopt};
        }
        default: {
            // One port that is an input: an endpoint only takes signals in, hence the empty output
            // list below.
            if (ports.size() != 1 || inputs != 1) return fail();
            auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(id), "C extension endpoint", {ports[0]},
                                                            {}, graph::ExecutionPartition::External,
                                                            graph::ExecutionSafety::ExternalService, true);
            if (!descriptor) return fail();
            return Description{RegistrationKind::Endpoint, std::nullopt, std::nullopt, std::move(*descriptor)};
        }
    }
}

// The one work function of the kind, and neither of the others.
bool has_kind_function(std::uint32_t kind, const TdvExtensionCallbacks& callbacks) {
    const bool has_next = callbacks.source_next != nullptr;
    const bool has_process = callbacks.operator_process != nullptr;
    const bool has_consume = callbacks.endpoint_consume != nullptr;
    // A stray function is an error, not something to ignore. A source record with both source_next
    // and operator_process set gives true && !true, so it is refused.
    switch (kind) {
        case TDV_EXTENSION_KIND_SOURCE: return has_next && !has_process && !has_consume;
        case TDV_EXTENSION_KIND_OPERATOR: return !has_next && has_process && !has_consume;
        default: return !has_next && !has_process && has_consume;
    }
}

// What the descriptor and its ports make, once validate_descriptor has passed them.
struct Checked {
    // The id and ports are kept beside the description because the registration exposes them
    // itself, whatever its kind.
    std::string id;
    std::vector<graph::PortSpec> ports;
    Description description;
};

// Steps 3 to 5 of the build as far as they concern the descriptor and its ports: the id, each port,
// and the kind's shape with the engine's description of it.
AbiResult<Checked> check_description(const TdvExtensionDescriptor& descriptor, const TdvExtensionPort* ports_in,
                                     std::uint32_t port_count, std::uint32_t max_payload_bytes) {
    // Stops at the first failure, in the order id, ports by index, then shape, so one bad port
    // hides problems in those after it.
    auto id = owned_text(descriptor.id, descriptor.id_len);
    if (!id) return util::fail(id.error());
    std::vector<graph::PortSpec> ports;
    ports.reserve(port_count);
    for (std::uint32_t index = 0; index < port_count; ++index) {
        auto port = owned_port(read_input(&ports_in[index]));
        if (!port) return util::fail(port.error());
        ports.push_back(std::move(*port));
    }
    // Takes the id and ports by const reference, which leaves both intact to be moved into Checked
    // afterwards.
    auto description = describe(descriptor.kind, *id, descriptor.revision, descriptor.implementation_generation,
                                ports, max_payload_bytes);
    if (!description) return util::fail(description.error());
    return Checked{std::move(*id), std::move(ports), std::move(*description)};
}

// Steps 1 to 5 of the build; nothing of the extension is called. The descriptor and its ports
// first, whole, as the validator checks them; the callbacks record only then.
AbiResult<Checked> check(const TdvExtensionDescriptor* descriptor_in, const TdvExtensionPort* ports_in,
                         std::uint32_t port_count, const TdvExtensionCallbacks& callbacks) {
    if (auto valid = validate_description(descriptor_in, ports_in, port_count); !valid) return util::fail(valid.error());
    const TdvExtensionDescriptor descriptor = read_input(descriptor_in);

    // The header is judged before the fields it describes. Its error is passed on unchanged, so a
    // version mismatch stays distinct from the InvalidArgument used below.
    if (auto version = check_version(callbacks.header.abi_major, callbacks.header.abi_minor,
                                     callbacks.header.struct_size, callbacks_rule);
        !version) {
        return util::fail(version.error());
    }
    // These functions are required of each kind, so later code can call them without null tests.
    // The payload limit must be from 1 to the maximum; 0 does not mean unlimited.
    if (callbacks.user_data == nullptr || callbacks.max_payload_bytes == 0 ||
        callbacks.max_payload_bytes > TDV_EXTENSION_MAX_PAYLOAD_BYTES || callbacks.open == nullptr ||
        callbacks.create == nullptr || callbacks.prepare == nullptr || callbacks.stop == nullptr ||
        callbacks.finish == nullptr || callbacks.destroy == nullptr || callbacks.release == nullptr) {
        return util::fail(ErrorKind::InvalidArgument);
    }

    // The description was already built once by validate_description, with the maximum payload
    // bound and the result thrown away. This pass uses the record's own bound and keeps the
    // result.
    auto checked = check_description(descriptor, ports_in, port_count, callbacks.max_payload_bytes);
    if (!checked) return util::fail(checked.error());
    // Comes last, so a record with both a bad description and a wrong work function is refused for
    // the description.
    if (!has_kind_function(descriptor.kind, callbacks)) return util::fail(ErrorKind::InvalidArgument);
    return checked;
}

}  // namespace

AbiResult<graph::PortSpec> owned_port(const TdvExtensionPort& port) {
    const auto fail = [] { return util::fail(ErrorKind::InvalidArgument); };
    // Must stay ahead of the conversion further down, which takes anything other than input as
    // output.
    if (port.direction != TDV_EXTENSION_PORT_INPUT && port.direction != TDV_EXTENSION_PORT_OUTPUT) return fail();
    auto signal_id = owned_text(port.signal_id, port.signal_id_len);
    // The prefix is reserved, so an extension cannot declare an id such as "tdv.signal.x". The
    // comparison is exact, including case.
    if (!signal_id || signal_id->starts_with(reserved_signal_prefix)) return fail();
    auto schema = owned_text(port.schema, port.schema_len);
    if (!schema) return fail();
    std::optional<graph::SemanticRole> role;
    // The role is the one optional text: a length of 0 means none, whatever the pointer holds, and
    // role stays empty.
    if (port.role_len != 0) {
        auto text = check_text(port.role, port.role_len, TextPresence::Required);
        if (!text) return fail();
        role = graph::SemanticRole(*text);
    }
    auto name = owned_text(port.name, port.name_len);
    if (!name) return fail();
    graph::SignalSpec signal{graph::SignalClass::custom(*signal_id), std::move(role), graph::SchemaRef(*schema)};
    const auto direction =
        port.direction == TDV_EXTENSION_PORT_INPUT ? graph::PortDirection::Input : graph::PortDirection::Output;
    // Opaque bytes, the one representation a custom signal has: open (Any) media would be taken for
    // realtime audio by the planner.
    auto spec = graph::PortSpec::create(std::move(*name), direction, std::move(signal),
                                        graph::MediaCaps::binary(graph::BinaryFormat::Raw),
                                        graph::PortMultiplicity::One, port.required == 1);
    if (!spec) return fail();
    return std::move(*spec);
}

AbiResult<void> validate_description(const TdvExtensionDescriptor* descriptor, const TdvExtensionPort* ports,
                                     std::uint32_t port_count) {
    // Has to pass first: the next call reads the descriptor, indexes the port array and expects a
    // known kind.
    if (auto valid = validate_descriptor(descriptor, ports, port_count); !valid) return valid;
    // Any valid payload bound: it shapes no rule of the description.
    auto checked = check_description(read_input(descriptor), ports, port_count, TDV_EXTENSION_MAX_PAYLOAD_BYTES);
    if (!checked) return util::fail(checked.error());
    return {};
}

// For user data that no instance has been made from, so release alone is enough and destroy is not
// called. A record without a usable release is left alone. An unwind out of release is swallowed,
// so the caller can still report its original error.
void destroy_unretained_registration(const TdvExtensionCallbacks& callbacks) {
    if (!has_valid_release(callbacks)) return;
    std::uint64_t ignored = 0;
    (void)call_guarded([&] { return callbacks.release(callbacks.user_data); }, ignored);
}

// Taking the library by value keeps its code mapped through each callback made here, including the
// cleanup calls on failure.
AbiResult<ExecutableExtensionRegistration> build_registration_with_library(
    const TdvExtensionDescriptor* descriptor, const TdvExtensionPort* ports, std::uint32_t port_count,
    const TdvExtensionCallbacks& callbacks, SharedLibrary library, ReleaseBeforeOpen release) {
    auto checked = check(descriptor, ports, port_count, callbacks);
    if (!checked) {
        // With the other setting nothing has been called yet, and the user data still belongs to
        // the caller.
        if (release == ReleaseBeforeOpen::Yes) destroy_unretained_registration(callbacks);
        return util::fail(checked.error());
    }
    // check returns only what it built, so the descriptor is read again for its revision and
    // generation.
    const TdvExtensionDescriptor described = read_input(descriptor);

    // From here on the user data is the engine's, and goes back only through release.
    std::uint64_t ignored = 0;
    // An unwind and a non-zero low half count alike as failure. Release follows even though open
    // did not succeed, but destroy does not, as no instance exists.
    std::uint64_t opened = 0;
    if (!call_guarded([&] { return callbacks.open(callbacks.user_data, 1, 0); }, opened) ||
        static_cast<std::uint32_t>(opened) != 0) {
        (void)call_guarded([&] { return callbacks.release(callbacks.user_data); }, ignored);
        return util::fail(ErrorKind::InvalidArgument);
    }
    // Must start as null: afterwards a non-null value is the sign that create produced something,
    // even if it then failed.
    void* instance = nullptr;
    std::uint64_t created = 0;
    // A status of 0 with a null instance is also a failure, since later callbacks would have
    // nothing to work on.
    if (!call_guarded([&] { return callbacks.create(callbacks.user_data, 1, 0, &instance); }, created) ||
        static_cast<std::uint32_t>(created) != 0 || instance == nullptr) {
        // The instance goes before the user data it was made from; the reverse order would destroy
        // an instance whose user data is already gone.
        if (instance != nullptr) (void)call_guarded([&] { return callbacks.destroy(instance); }, ignored);
        (void)call_guarded([&] { return callbacks.release(callbacks.user_data); }, ignored);
        return util::fail(ErrorKind::InvalidArgument);
    }

    // Copies of this object share the one instance, and from here on this function makes no
    // destroy or release call of its own. The library is passed as a copy here because the
    // parameter is moved into the registration below.
    ForeignCallbacks foreign(callbacks, instance, library);
    // Moves the id and ports out of checked but only reads the description's kind, so the
    // description is still whole for the switch below. The four pointers start null and only those
    // of the kind are set, so readers must go by kind.
    ExecutableExtensionRegistration registration{
        .id = std::move(checked->id),
        .kind = checked->description.kind,
        .revision = described.revision,
        .implementation_generation = described.implementation_generation,
        .ports = std::move(checked->ports),
        .callbacks = foreign,
        .source_factory = nullptr,
        .operator_factory = nullptr,
        .endpoint_definition = nullptr,
        .endpoint_factory = nullptr,
        .library = std::move(library),
    };
    auto& description = checked->description;
    // The dereferences rely on describe having filled the optional that matches the kind.
    switch (description.kind) {
        case RegistrationKind::Source:
            registration.source_factory = std::make_shared<ForeignSourceFactory>(std::move(*description.source), foreign);
            break;
        case RegistrationKind::Operator:
            registration.operator_factory = std::make_shared<ForeignOperatorFactory>(std::move(*description.op), foreign);
            break;
        case RegistrationKind::Endpoint:
            // An endpoint needs two objects: the definition takes over the descriptor, and the
            // factory gets the callbacks.
            registration.endpoint_definition = std::make_shared<ForeignEndpointDefinition>(std::move(*description.endpoint));
            registration.endpoint_factory = std::make_shared<ForeignEndpointFactory>(foreign);
            break;
    }
    return registration;
}

}  // namespace tindervox::abi::extension
