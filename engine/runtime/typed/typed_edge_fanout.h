// TypedEdgeFanout: the producer ends of every branch hanging off one output port. Each published
// envelope goes to every branch, so that a slow consumer only loses its own copy and never stalls
// the producer or the other consumers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/model/graph/route.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/typed/signal_edge.h"
#include "engine/util/result.h"

namespace tindervox::runtime::typed {

inline constexpr std::size_t max_typed_edge_capacity = 64;
inline constexpr std::uint64_t max_typed_edge_payload_bytes = 16 * 1024 * 1024;

// The request for one branch: its route's settings (the payload limit and the loss policy are read
// here; the rest travels on to port preparation), its capacity in items, and whether its producer
// waits for room in it (a paced branch) rather than dropping.
struct TypedEdgeBranchSpec {
    graph::RouteSettings route;
    std::size_t capacity = 0;
    bool paced = false;
};

// A branch is required when its route must deliver or fail.
struct TypedEdgeBranchSender {
    SignalEdgeSender<graph::SharedSignalEnvelope> sender;
    std::uint64_t max_payload_bytes;
    graph::LossPolicy loss;
    bool paced = false;

    [[nodiscard]] bool is_required() const noexcept {
        return loss == graph::LossPolicy::MustDeliverOrFail;
    }
};

struct TypedEdgeBuildError {
    struct NoBranches {
        bool operator==(const NoBranches&) const = default;
    };
    struct ZeroCapacity {
        bool operator==(const ZeroCapacity&) const = default;
    };
    struct CapacityTooLarge {
        std::size_t requested;
        std::size_t maximum;
        bool operator==(const CapacityTooLarge&) const = default;
    };
    struct MissingPayloadLimit {
        bool operator==(const MissingPayloadLimit&) const = default;
    };
    struct ZeroPayloadLimit {
        bool operator==(const ZeroPayloadLimit&) const = default;
    };
    struct PayloadLimitTooLarge {
        std::uint64_t requested;
        std::uint64_t maximum;
        bool operator==(const PayloadLimitTooLarge&) const = default;
    };

    std::variant<NoBranches, ZeroCapacity, CapacityTooLarge, MissingPayloadLimit, ZeroPayloadLimit,
                 PayloadLimitTooLarge>
        value;

    bool operator==(const TypedEdgeBuildError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

struct TypedEdgePublishError {
    struct NoBranches {
        bool operator==(const NoBranches&) const = default;
    };
    struct InvalidEnvelope {
        graph::SignalEnvelopeError error;
        bool operator==(const InvalidEnvelope&) const = default;
    };
    struct PayloadTooLarge {
        std::size_t branch;
        std::uint64_t payload_bytes;
        std::uint64_t max_payload_bytes;
        bool operator==(const PayloadTooLarge&) const = default;
    };
    struct RequiredBranchFull {
        std::size_t branch;
        bool operator==(const RequiredBranchFull&) const = default;
    };

    std::variant<NoBranches, InvalidEnvelope, PayloadTooLarge, RequiredBranchFull> value;

    bool operator==(const TypedEdgePublishError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

struct TypedEdgePublishOutcome {
    // Branches that accepted the envelope, and branches that were full.
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;

    bool operator==(const TypedEdgePublishOutcome&) const = default;
};

// Bytes an envelope's payload counts against a limit: the text's UTF-8 length, the bytes' length,
// or the audio frame's samples × 4.
[[nodiscard]] std::uint64_t payload_size_bytes(const graph::SignalEnvelope& envelope) noexcept;

struct TypedEdgeFanoutParts;

// Threads: one producer thread publishes. Branch indices in errors and outcomes count from 0 in
// spec order.
class TypedEdgeFanout {
public:
    // One branch and one receiver for each branch spec, in their order. The first spec with a capacity of 0 or
    // above 64, or without a payload limit, or with a limit of 0 or above 16 MiB decides the error.
    [[nodiscard]] static util::Result<TypedEdgeFanoutParts, TypedEdgeBuildError> create(
        std::span<const TypedEdgeBranchSpec> specs);

    TypedEdgeFanout(TypedEdgeFanout&&) noexcept = default;
    TypedEdgeFanout& operator=(TypedEdgeFanout&&) noexcept = default;

    // Delivers the envelope to every branch; consumes it in every case. Refused whole, before any
    // counter moves, when the envelope is invalid or too large for any branch. With `strict`, a full
    // required branch fails the publish (its drop counted); without, a full branch only counts a
    // drop. One allocation: the envelope's shared ownership; never a lock.
    [[nodiscard]] util::Result<TypedEdgePublishOutcome, TypedEdgePublishError> publish(
        graph::SignalEnvelope envelope, bool strict);

    // Whether a paced branch (or, with `required_too`, a required one) is full now, so that a
    // producer that waits for room should wait before it publishes. A branch whose receiver is
    // gone never holds anyone back.
    [[nodiscard]] bool paced_branch_full(bool required_too) const noexcept;
    // How many items the readers of the required branches have taken, all told: a waiting producer
    // sees from it whether they are still reading.
    [[nodiscard]] std::uint64_t required_received_total() const noexcept;

    [[nodiscard]] std::span<const TypedEdgeBranchSender> branches() const noexcept {
        return branches_;
    }

private:
    TypedEdgeFanout() = default;

    std::vector<TypedEdgeBranchSender> branches_;
};

struct TypedEdgeFanoutParts {
    TypedEdgeFanout fanout;
    std::vector<SignalEdgeReceiver<graph::SharedSignalEnvelope>> receivers;
};

}  // namespace tindervox::runtime::typed

template <>
struct fmt::formatter<tindervox::runtime::typed::TypedEdgeBuildError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::typed::TypedEdgeBuildError> {};
template <>
struct fmt::formatter<tindervox::runtime::typed::TypedEdgePublishError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::typed::TypedEdgePublishError> {};
