// The manifest of an asynchronous operator type: everything the engine needs to admit and run it,
// stated once and checked when the manifest is built (and again when the operator is registered).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/route.h"
#include "engine/util/result.h"

namespace tindervox::graph::operators {

// In the order of the error table; checks run in another order (ports before route policies).
enum class AsyncOperatorManifestError : std::uint8_t {
    EmptyOperatorId,
    ZeroRevision,
    ZeroGeneration,
    ZeroQueueCapacity,
    ZeroProcessTimeout,
    RealtimePartition,
    SafetyNotAdmitted,
    NetworkPermissionRequired,
    NoInputPort,
    NoOutputPort,
    InputBackpressureNotDropNewest,
    InputCopyNotCopyToBranchPool,
    OutputBackpressureNotBoundedQueue,
    InputMediaMismatch,
    OutputMediaMismatch,
    InputSignalInvalid,
    OutputSignalInvalid,
    InputSignalUnsupported,
    OutputSignalUnsupported,
    EmptyRole,
    DuplicateRole,
    TerminalRoleNotAllowed,
};

[[nodiscard]] std::string_view to_string(AsyncOperatorManifestError error) noexcept;

// Which semantic roles an operator's outputs may carry, and which of them mark final outputs.
struct OperatorOutputRolePolicy {
    std::vector<SemanticRole> allowed_roles;
    std::vector<SemanticRole> terminal_roles;

    // Refuses a blank role (allowed first), then a role repeated within one list, then a terminal
    // role that is not also allowed.
    [[nodiscard]] util::Result<void, AsyncOperatorManifestError> validate() const;

    friend bool operator==(const OperatorOutputRolePolicy&, const OperatorOutputRolePolicy&) = default;
};

// The fields of a manifest, named so that callers build one with designated initializers.
struct AsyncOperatorManifestFields {
    std::string operator_id;
    std::uint32_t revision = 0;
    std::uint32_t implementation_generation = 0;
    NodeDescriptor descriptor;
    RouteSettings input_route;
    RouteSettings output_route;
    std::uint64_t queue_capacity_signals = 0;
    std::uint32_t process_timeout_ms = 0;
    bool network_allowed = false;
    bool filesystem_allowed = false;
    bool drain_queued = false;
    bool continue_on_failure = false;
    OperatorOutputRolePolicy role_policy;
};

class AsyncOperatorManifest {
public:
    // The validated manifest, or the first rule it breaks.
    [[nodiscard]] static util::Result<AsyncOperatorManifest, AsyncOperatorManifestError> create(
        AsyncOperatorManifestFields fields);

    // Checks in this order: operator id, zero counts, realtime partition, safety against partition,
    // network permission, presence of typed ports, each input port then each output port (signal,
    // payload representation, route media), the route policies, the role policy.
    [[nodiscard]] util::Result<void, AsyncOperatorManifestError> validate() const;

    // Not trimmed.
    [[nodiscard]] const std::string& operator_id() const noexcept { return fields_.operator_id; }
    [[nodiscard]] std::uint32_t revision() const noexcept { return fields_.revision; }
    [[nodiscard]] std::uint32_t implementation_generation() const noexcept {
        return fields_.implementation_generation;
    }
    [[nodiscard]] const NodeDescriptor& descriptor() const noexcept { return fields_.descriptor; }
    // The settings every input edge of the operator uses.
    [[nodiscard]] const RouteSettings& input_route() const noexcept { return fields_.input_route; }
    // The settings every output edge of the operator uses.
    [[nodiscard]] const RouteSettings& output_route() const noexcept { return fields_.output_route; }
    // The capacity of each input queue.
    [[nodiscard]] std::uint64_t queue_capacity_signals() const noexcept { return fields_.queue_capacity_signals; }
    // The time budget of one call.
    [[nodiscard]] std::uint32_t process_timeout_ms() const noexcept { return fields_.process_timeout_ms; }
    [[nodiscard]] bool network_allowed() const noexcept { return fields_.network_allowed; }
    [[nodiscard]] bool filesystem_allowed() const noexcept { return fields_.filesystem_allowed; }
    [[nodiscard]] bool drain_queued() const noexcept { return fields_.drain_queued; }
    [[nodiscard]] bool continue_on_failure() const noexcept { return fields_.continue_on_failure; }
    [[nodiscard]] const OperatorOutputRolePolicy& role_policy() const noexcept { return fields_.role_policy; }
    [[nodiscard]] const AsyncOperatorManifestFields& fields() const noexcept { return fields_; }

private:
    explicit AsyncOperatorManifest(AsyncOperatorManifestFields fields) : fields_(std::move(fields)) {}

    AsyncOperatorManifestFields fields_;
};

}  // namespace tindervox::graph::operators

template <>
struct fmt::formatter<tindervox::graph::operators::AsyncOperatorManifestError>
    : tindervox::util::DisplayFormatter<tindervox::graph::operators::AsyncOperatorManifestError> {};
