// Validation of asynchronous operator manifests and their output-role policies.
#include "engine/model/contract/operator/async_operator_manifest.h"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::graph::operators {
namespace {

using Error = AsyncOperatorManifestError;

// Compares each role with those before it, by exact text: for {a, b, a} the match comes at i = 2,
// j = 0. Lists of zero or one role never have a duplicate. The cost grows with the square of the
// length, which suits short lists.
[[nodiscard]] bool has_duplicate(std::span<const SemanticRole> roles) {
    for (std::size_t i = 0; i < roles.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (roles[i].text() == roles[j].text()) return true;
        }
    }
    return false;
}

// The errors to report for one direction, so that validate_ports can serve both inputs and
// outputs. The callers fill it by position, so the order of the fields must stay in step with
// their braces.
struct PortErrors {
    Error signal_invalid;
    Error signal_unsupported;
    Error media_mismatch;
};

// Stops at the first port that fails and returns its error. Ports of the other direction are
// skipped, and a list with none of the wanted direction succeeds, so the caller has to check for
// presence separately. Every port is held against the same route, so one route's media must suit
// all ports of that direction.
[[nodiscard]] util::Result<void, Error> validate_ports(std::span<const PortSpec> ports, PortDirection direction,
                                                       const RouteSettings& route, const PortErrors& errors) {
    for (const auto& port : ports) {
        if (port.direction() != direction) continue;
        if (!port.signal().validate()) return util::fail(errors.signal_invalid);
        if (!port.media().supports_signal(port.signal())) return util::fail(errors.signal_unsupported);
        if (!port.media().is_compatible_with(route.media)) return util::fail(errors.media_mismatch);
    }
    return {};
}

// Looks at each port's own direction rather than at the list it came from, matching the filter in
// validate_ports.
[[nodiscard]] bool any_port_of(std::span<const PortSpec> ports, PortDirection direction) {
    return std::any_of(ports.begin(), ports.end(), [&](const PortSpec& p) { return p.direction() == direction; });
}

}  // namespace

std::string_view to_string(AsyncOperatorManifestError error) noexcept {
    // There is no default case, so compilers that check enum switches can warn when a new error
    // has no text.
    switch (error) {
        case Error::EmptyOperatorId: return "operator id is empty";
        case Error::ZeroRevision: return "operator revision must be non-zero";
        case Error::ZeroGeneration: return "operator generation must be non-zero";
        case Error::ZeroQueueCapacity: return "operator queue capacity must be non-zero";
        case Error::ZeroProcessTimeout: return "operator process timeout must be non-zero";
        case Error::RealtimePartition: return "async operator cannot execute in a realtime partition";
        case Error::SafetyNotAdmitted: return "operator execution safety does not match its execution partition";
        case Error::NetworkPermissionRequired: return "operator execution safety requires network permission";
        case Error::NoInputPort: return "operator manifest has no typed input port";
        case Error::NoOutputPort: return "operator manifest has no typed output port";
        case Error::InputBackpressureNotDropNewest: return "async operator bridge currently requires DropNewest backpressure";
        case Error::InputCopyNotCopyToBranchPool: return "async operator bridge requires CopyToBranchPool input ownership";
        case Error::OutputBackpressureNotBoundedQueue:
            return "async operator output currently requires BoundedQueue backpressure";
        case Error::InputMediaMismatch: return "operator input edge media does not match its typed input port";
        case Error::OutputMediaMismatch: return "operator output edge media does not match its typed output port";
        case Error::InputSignalInvalid: return "operator input SignalSpec is invalid";
        case Error::OutputSignalInvalid: return "operator output SignalSpec is invalid";
        case Error::InputSignalUnsupported:
            return "operator input SignalSpec does not have a compatible payload representation";
        case Error::OutputSignalUnsupported:
            return "operator output SignalSpec does not have a compatible payload representation";
        case Error::EmptyRole: return "operator output role declarations cannot be empty strings";
        case Error::DuplicateRole: return "operator output role declarations cannot contain duplicates";
        case Error::TerminalRoleNotAllowed: return "every terminal output role must also be an allowed output role";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "invalid async operator manifest";
}

util::Result<void, AsyncOperatorManifestError> OperatorOutputRolePolicy::validate() const {
    const auto blank = [](const SemanticRole& role) { return util::is_blank(role.text()); };
    // Blank roles are looked for in both lists before any duplicates, so two empty strings in one
    // list are reported as EmptyRole, not DuplicateRole.
    if (std::any_of(allowed_roles.begin(), allowed_roles.end(), blank) ||
        std::any_of(terminal_roles.begin(), terminal_roles.end(), blank)) {
        return util::fail(Error::EmptyRole);
    }
    // Each list is checked on its own, since a terminal role has to appear in both.
    if (has_duplicate(allowed_roles) || has_duplicate(terminal_roles)) return util::fail(Error::DuplicateRole);
    // Terminal roles must be a subset of the allowed ones. With allowed {partial, final}, terminal
    // {final} passes and terminal {done} fails. An empty terminal list passes, even when the
    // allowed list is empty too.
    for (const auto& terminal : terminal_roles) {
        const bool allowed = std::any_of(allowed_roles.begin(), allowed_roles.end(),
                                         [&](const SemanticRole& role) { return role.text() == terminal.text(); });
        if (!allowed) return util::fail(Error::TerminalRoleNotAllowed);
    }
    return {};
}

util::Result<AsyncOperatorManifest, AsyncOperatorManifestError> AsyncOperatorManifest::create(
    AsyncOperatorManifestFields fields) {
    // The constructor is private and checks nothing, so this is where a manifest built from fields
    // gets validated; the accessors give only const access afterwards.
    AsyncOperatorManifest manifest(std::move(fields));
    if (auto valid = manifest.validate(); !valid) return util::fail(valid.error());
    return manifest;
}

util::Result<void, AsyncOperatorManifestError> AsyncOperatorManifest::validate() const {
    const auto& f = fields_;
    if (util::is_blank(f.operator_id)) return util::fail(Error::EmptyOperatorId);
    if (f.revision == 0) return util::fail(Error::ZeroRevision);
    if (f.implementation_generation == 0) return util::fail(Error::ZeroGeneration);
    if (f.queue_capacity_signals == 0) return util::fail(Error::ZeroQueueCapacity);
    if (f.process_timeout_ms == 0) return util::fail(Error::ZeroProcessTimeout);

    const auto partition = f.descriptor.partition();
    const auto safety = f.descriptor.safety();
    // Comes before the safety check, so a realtime partition gets this error whatever its safety
    // is.
    if (partition == ExecutionPartition::AudioCallback || partition == ExecutionPartition::RealtimeCpu) {
        return util::fail(Error::RealtimePartition);
    }
    if (!partition_admits_safety(partition, safety)) return util::fail(Error::SafetyNotAdmitted);
    // The rule runs one way: a safety that implies network use needs the permission, but granting
    // the permission with another safety is accepted.
    const bool network_capable = safety == ExecutionSafety::NetworkAllowed || safety == ExecutionSafety::ExternalService;
    if (network_capable && !f.network_allowed) return util::fail(Error::NetworkPermissionRequired);

    // Must be checked here, because validate_ports accepts a list without a matching port.
    if (!any_port_of(f.descriptor.inputs(), PortDirection::Input)) return util::fail(Error::NoInputPort);
    if (!any_port_of(f.descriptor.outputs(), PortDirection::Output)) return util::fail(Error::NoOutputPort);

    // All input ports are checked before any output port, so when both sides are wrong the input
    // error is the one reported.
    if (auto ok = validate_ports(f.descriptor.inputs(), PortDirection::Input, f.input_route,
                                 {Error::InputSignalInvalid, Error::InputSignalUnsupported, Error::InputMediaMismatch});
        !ok) {
        return ok;
    }
    if (auto ok = validate_ports(f.descriptor.outputs(), PortDirection::Output, f.output_route,
                                 {Error::OutputSignalInvalid, Error::OutputSignalUnsupported, Error::OutputMediaMismatch});
        !ok) {
        return ok;
    }

    // The route policies are fixed: inputs must use DropNewest with CopyToBranchPool, outputs
    // BoundedQueue. Any other choice is refused, even when the media match.
    if (f.input_route.backpressure != BackpressurePolicy::DropNewest) {
        return util::fail(Error::InputBackpressureNotDropNewest);
    }
    if (f.input_route.copy_policy != CopyPolicy::CopyToBranchPool) {
        return util::fail(Error::InputCopyNotCopyToBranchPool);
    }
    if (f.output_route.backpressure != BackpressurePolicy::BoundedQueue) {
        return util::fail(Error::OutputBackpressureNotBoundedQueue);
    }
    // Runs last, so a role error means that every earlier rule has passed.
    return f.role_policy.validate();
}

}  // namespace tindervox::graph::operators
