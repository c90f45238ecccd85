// Building typed fan-outs branch by branch and publishing one envelope to all of their branches.
#include "engine/runtime/typed/typed_edge_fanout.h"

#include <memory>
#include <utility>

#include "engine/util/saturating.h"

namespace tindervox::runtime::typed {

// Fans one producer's envelopes out over bounded edges, one edge to a branch, and words the errors
// of building and publishing. Creation checks the specs and yields the senders inside the fan-out
// plus a matching list of receivers. Publishing runs its checks first, then puts the envelope
// under shared ownership and offers it to the branches in order, so they hold references and not
// copies of the payload. The fullness query and the received total read the same senders and send
// nothing, which lets a producer decide whether to wait before it publishes.
std::string TypedEdgeBuildError::to_string() const {
    struct Render {
        std::string operator()(const NoBranches&) const {
            return "typed edge fanout requires at least one branch";
        }
        std::string operator()(const ZeroCapacity&) const {
            return "typed edge branch capacity must be greater than zero";
        }
        std::string operator()(const CapacityTooLarge& e) const {
            return fmt::format("typed edge branch capacity {} exceeds maximum {}", e.requested,
                               e.maximum);
        }
        std::string operator()(const MissingPayloadLimit&) const {
            return "typed edge branch requires an explicit maximum payload size";
        }
        std::string operator()(const ZeroPayloadLimit&) const {
            return "typed edge branch maximum payload size must be greater than zero";
        }
        std::string operator()(const PayloadLimitTooLarge& e) const {
            return fmt::format("typed edge branch payload limit {} exceeds maximum {}", e.requested,
                               e.maximum);
        }
    };
    // Render has no catch-all overload, so a new alternative in the variant stops compilation here
    // until it gets a text.
    return std::visit(Render{}, value);
}

std::string TypedEdgePublishError::to_string() const {
    struct Render {
        std::string operator()(const NoBranches&) const { return "typed edge fanout has no branches"; }
        std::string operator()(const InvalidEnvelope& e) const {
            return fmt::format("typed edge rejected an invalid signal envelope: {}",
                               graph::to_string(e.error));
        }
        std::string operator()(const PayloadTooLarge& e) const {
            return fmt::format("typed edge branch {} rejected {} payload bytes; maximum is {}",
                               e.branch, e.payload_bytes, e.max_payload_bytes);
        }
        std::string operator()(const RequiredBranchFull& e) const {
            return fmt::format("required typed edge branch {} is full", e.branch);
        }
    };
    return std::visit(Render{}, value);
}

std::uint64_t payload_size_bytes(const graph::SignalEnvelope& envelope) noexcept {
    const graph::SignalPayload& payload = envelope.payload;
    if (const auto* text = payload.as_text()) return text->size();
    if (const auto* bytes = payload.as_bytes()) return bytes->size();
    if (const auto* audio = payload.as_audio()) {
        // Widened to 64 bits before multiplying, so a large count does not wrap in a narrower
        // type: 960 samples count as 3840 bytes.
        return std::uint64_t{audio->frame().sample_count()} * sizeof(float);
    }
    // Other payload kinds count as 0 and so pass each branch's limit, which creation keeps at 1 or
    // more.
    return 0;
}

// Builds edges while walking the specs. An error at a later spec destroys the senders and
// receivers made for earlier ones along with these locals, so the caller gets all branches or
// none.
util::Result<TypedEdgeFanoutParts, TypedEdgeBuildError> TypedEdgeFanout::create(
    std::span<const TypedEdgeBranchSpec> specs) {
    using Error = TypedEdgeBuildError;
    if (specs.empty()) return util::fail(Error{Error::NoBranches{}});
    TypedEdgeFanout fanout;
    std::vector<SignalEdgeReceiver<graph::SharedSignalEnvelope>> receivers;
    fanout.branches_.reserve(specs.size());
    receivers.reserve(specs.size());
    for (const TypedEdgeBranchSpec& spec : specs) {
        if (spec.capacity == 0) return util::fail(Error{Error::ZeroCapacity{}});
        // The bound is inclusive: a capacity of 64 passes, 65 fails with requested 65 and maximum
        // 64.
        if (spec.capacity > max_typed_edge_capacity) {
            return util::fail(Error{Error::CapacityTooLarge{spec.capacity, max_typed_edge_capacity}});
        }
        const std::optional<std::uint64_t> limit = spec.route.max_payload_bytes;
        // Must come before the dereferences below; a missing limit also gets its own error, so it
        // is not confused with a limit of 0.
        if (!limit) return util::fail(Error{Error::MissingPayloadLimit{}});
        if (*limit == 0) return util::fail(Error{Error::ZeroPayloadLimit{}});
        if (*limit > max_typed_edge_payload_bytes) {
            return util::fail(
                Error{Error::PayloadLimitTooLarge{*limit, max_typed_edge_payload_bytes}});
        }
        auto [sender, receiver] =
            SignalEdge::bounded_with_payload_limit<graph::SharedSignalEnvelope>(spec.capacity,
                                                                                *limit);
        // The limit is kept with the sender as well as in the edge, because publish compares it
        // before anything is sent. Sender and receiver are appended in the same pass, so
        // receivers[i] reads what branches_[i] sends.
        fanout.branches_.push_back(TypedEdgeBranchSender{std::move(sender), *limit, spec.route.loss, spec.paced});
        receivers.push_back(std::move(receiver));
    }
    return TypedEdgeFanoutParts{std::move(fanout), std::move(receivers)};
}

util::Result<TypedEdgePublishOutcome, TypedEdgePublishError> TypedEdgeFanout::publish(
    graph::SignalEnvelope envelope, bool strict) {
    using Error = TypedEdgePublishError;
    if (auto valid = envelope.validate(); !valid) {
        return util::fail(Error{Error::InvalidEnvelope{valid.error()}});
    }
    const std::uint64_t size = payload_size_bytes(envelope);
    // The size is checked against all branches before the first send: with limits 100 and 50, a
    // payload of 80 passes branch 0, fails at branch 1 and reaches neither.
    for (std::size_t i = 0; i < branches_.size(); ++i) {
        if (size > branches_[i].max_payload_bytes) {
            return util::fail(Error{Error::PayloadTooLarge{i, size, branches_[i].max_payload_bytes}});
        }
    }
    if (strict) {
        for (std::size_t i = 0; i < branches_.size(); ++i) {
            TypedEdgeBranchSender& branch = branches_[i];
            if (branch.is_required() && branch.sender.is_full()) {
                // try_send is not reached on this path, so the drop is counted by hand, on the
                // first full required branch alone.
                branch.sender.stats()->dropped_total.fetch_add(1, std::memory_order_relaxed);
                return util::fail(Error{Error::RequiredBranchFull{i}});
            }
        }
    }
    if (branches_.empty()) return util::fail(Error{Error::NoBranches{}});

    // Moves the envelope away, so the validity and size checks that read it have to come before
    // this.
    graph::SharedSignalEnvelope shared =
        std::make_shared<graph::SignalEnvelope>(std::move(envelope));
    TypedEdgePublishOutcome outcome;
    for (std::size_t i = 0; i < branches_.size(); ++i) {
        TypedEdgeBranchSender& branch = branches_[i];
        // The last branch is given the publisher's own reference instead of another count
        // increment; no later iteration needs shared, which the move leaves empty.
        const bool last = i + 1 == branches_.size();
        if (branch.sender.try_send(last ? std::move(shared) : shared)) {
            ++outcome.delivered;
            continue;
        }
        ++outcome.dropped;
        // A consumer only ever makes room, so the strict check above already caught this; kept so
        // that a required branch can never lose an envelope silently. Earlier branches keep theirs.
        if (strict && branch.is_required()) return util::fail(Error{Error::RequiredBranchFull{i}});
    }
    // Here delivered plus dropped equals the number of branches: three branches with one full and
    // not required give 2 and 1.
    return outcome;
}

std::uint64_t TypedEdgeFanout::required_received_total() const noexcept {
    std::uint64_t total = 0;
    for (const TypedEdgeBranchSender& branch : branches_) {
        if (!branch.is_required()) continue;
        // The sum sticks at its maximum instead of wrapping, so a growing total does not appear to
        // fall back.
        total = util::saturating_add(total, branch.sender.stats()->received_total.load(std::memory_order_acquire));
    }
    return total;
}

bool TypedEdgeFanout::paced_branch_full(bool required_too) const noexcept {
    for (const TypedEdgeBranchSender& branch : branches_) {
        // A full branch that is neither paced nor covered by required_too does not hold the
        // producer back; publish counts its overflow as a drop.
        const bool waits = branch.paced || (required_too && branch.is_required());
        if (waits && branch.sender.is_full() && !branch.sender.is_receiver_gone()) return true;
    }
    return false;
}

}  // namespace tindervox::runtime::typed
