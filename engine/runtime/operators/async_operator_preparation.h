// What the session engine hands an operator before its worker runs: its input bindings and their
// worker form, its output branches with their fan-outs, and its checked preparation context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/runtime/typed/signal_edge.h"
#include "engine/runtime/typed/typed_edge_fanout.h"
#include "engine/util/result.h"

namespace tindervox::runtime::operators {

using SharedEnvelopeReceiver = typed::SignalEdgeReceiver<graph::SharedSignalEnvelope>;

// The Session stem every frame of a compiled input must come from. The stem, not the source: a
// capture's source id is known only once it opens and changes with every replacement of it.
struct CompiledInputStem {
    std::uint64_t session_id = 0;
    std::uint64_t stem_id = 0;
    // Checked only when present: stems whose stream is fixed (re-entered audio) carry it.
    std::optional<std::uint64_t> stream_id;
};

// A compiled plan input: the edge and node the binding declares (its receiver must have been made
// for exactly these) and the port it feeds.
struct CompiledOperatorInputDetails {
    graph::EdgeId edge;
    graph::NodeId node;
    std::string port_name;
    graph::SignalSpec signal;
    graph::RouteSettings route;
    graph::MediaCaps media;
    std::uint64_t queue_capacity = 0;
    CompiledInputStem stem;
};

struct TypedOperatorInput {
    std::string port_name;
    graph::SignalSpec signal;
    graph::MediaCaps media;
    graph::RouteSettings route;
    std::optional<graph::EdgeId> edge;
    std::uint64_t queue_capacity = 0;
    SharedEnvelopeReceiver receiver;
};

struct CompiledOperatorInput {
    plan::PlanEdgeReceiver receiver;
    CompiledOperatorInputDetails details;
};

// The worker's form of one input.
struct TypedWorkerSource {
    std::string port_name;
    SharedEnvelopeReceiver receiver;
};
struct CompiledWorkerSource {
    plan::PlanEdgeReceiver receiver;
    std::unique_ptr<CompiledOperatorInputDetails> details;
};
using AsyncOperatorWorkerSource = std::variant<TypedWorkerSource, CompiledWorkerSource>;

// One input binding of an operator instance.
class SessionOperatorInput {
public:
    SessionOperatorInput(TypedOperatorInput input) : value_(std::move(input)) {}
    SessionOperatorInput(CompiledOperatorInput input) : value_(std::move(input)) {}

    [[nodiscard]] const std::variant<TypedOperatorInput, CompiledOperatorInput>& value() const noexcept {
        return value_;
    }

    // Keeps what the worker reads: a typed input's port name and receiver, or a compiled input's
    // receiver and (boxed) details.
    [[nodiscard]] AsyncOperatorWorkerSource into_source() &&;

private:
    std::variant<TypedOperatorInput, CompiledOperatorInput> value_;
};

// One routed branch of an operator output.
struct NamedOutputBranchSpec {
    std::string port_name;
    typed::TypedEdgeBranchSpec branch;
};

// Every branch of one output port; owned by the worker.
struct NamedOutputFanout {
    std::string port_name;
    typed::TypedEdgeFanout fanout;
    // Set by the worker once, during a stop, the readers of this output's required routes stopped
    // reading while one of them was full: it waits for them no more.
    bool required_readers_stalled = false;
};

// One branch's consumer end, for whoever reads that output.
struct AsyncOperatorNamedOutput {
    std::string port_name;
    SharedEnvelopeReceiver receiver;
};

struct NamedOutputBranches {
    std::vector<NamedOutputFanout> fanouts;
    std::vector<AsyncOperatorNamedOutput> outputs;
};

// One fan-out per declared output port that has branches (declaration order), and the receivers in
// branch order within each port. Failures are prepare-failed node errors.
[[nodiscard]] util::Result<NamedOutputBranches, graph::NodeError> build_named_output_branches(
    const graph::operators::AsyncOperatorManifest& manifest, const std::vector<NamedOutputBranchSpec>& branches);

// The context the node is prepared with, checked port by port against the manifest. Failures are
// prepare-failed node errors.
[[nodiscard]] util::Result<graph::operators::AsyncOperatorPrepareContext, graph::NodeError>
session_composed_prepare_context(const graph::operators::AsyncOperatorManifest& manifest,
                                 const std::vector<SessionOperatorInput>& inputs,
                                 const std::vector<NamedOutputBranchSpec>& branches);

}  // namespace tindervox::runtime::operators
