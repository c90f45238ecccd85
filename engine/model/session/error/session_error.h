// The error of the declaration layer: the draft and its stream handles, capture selectors, endpoint
// descriptors and the validation of a frozen session spec. Each variant has a fixed display text;
// ids print in their debug form (StemId(3)).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/session_id.h"
#include "engine/util/result.h"

namespace tindervox::session::error {

// Gives each way a declaration can fail its own small value struct and wraps them all in one error
// class. A failing check builds a struct, which converts to the error implicitly; the receiver
// then switches on the kind, fetches the struct for its fields, or asks for the text. The kind is
// computed from the variant's index and not stored, so the variant's list and the enumeration have
// to change together. Everything is held by value, so an error can outlive the draft it came from.
struct NoSources {
    friend bool operator==(const NoSources&, const NoSources&) = default;
};
struct StemWithoutRoute {
    graph::StemId stem_id;
    friend bool operator==(const StemWithoutRoute&, const StemWithoutRoute&) = default;
};
struct SourceWithoutOutput {
    graph::SourceInstanceId source_instance_id;
    friend bool operator==(const SourceWithoutOutput&, const SourceWithoutOutput&) = default;
};
struct SourceOutputWithoutRoute {
    graph::SourceInstanceId source_instance_id;
    std::string port_name;
    friend bool operator==(const SourceOutputWithoutRoute&, const SourceOutputWithoutRoute&) = default;
};
// The four message variants carry the fixed sentence of the check that failed.
struct InvalidSelector {
    // Holds the reason alone: to_string puts the fixed prefix, such as "invalid source selector:
    // ", in front of it.
    std::string message;
    friend bool operator==(const InvalidSelector&, const InvalidSelector&) = default;
};
struct InvalidEndpoint {
    std::string message;
    friend bool operator==(const InvalidEndpoint&, const InvalidEndpoint&) = default;
};
struct InvalidOperator {
    std::string message;
    friend bool operator==(const InvalidOperator&, const InvalidOperator&) = default;
};
struct InvalidRoute {
    std::string message;
    friend bool operator==(const InvalidRoute&, const InvalidRoute&) = default;
};
struct ForeignEndpoint {
    SessionId endpoint_session_id;
    SessionId expected_session_id;
    friend bool operator==(const ForeignEndpoint&, const ForeignEndpoint&) = default;
};
struct DraftFrozen {
    SessionId session_id;
    friend bool operator==(const DraftFrozen&, const DraftFrozen&) = default;
};
struct DraftLockPoisoned {
    friend bool operator==(const DraftLockPoisoned&, const DraftLockPoisoned&) = default;
};
struct IdExhausted {
    friend bool operator==(const IdExhausted&, const IdExhausted&) = default;
};
struct UnsupportedVersion {
    std::uint16_t major;
    std::uint16_t minor;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
struct UnknownEndpoint {
    graph::EndpointId endpoint_id;
    friend bool operator==(const UnknownEndpoint&, const UnknownEndpoint&) = default;
};
struct UnknownStem {
    graph::StemId stem_id;
    friend bool operator==(const UnknownStem&, const UnknownStem&) = default;
};
struct UnknownSourceInstance {
    graph::SourceInstanceId source_instance_id;
    friend bool operator==(const UnknownSourceInstance&, const UnknownSourceInstance&) = default;
};
// The port name comes first here, but the instance comes first in SourceOutputWithoutRoute;
// positional initialisation has to follow each struct's own order.
struct UnknownSourceOutput {
    std::string port_name;
    graph::SourceInstanceId source_instance_id;
    friend bool operator==(const UnknownSourceOutput&, const UnknownSourceOutput&) = default;
};
struct UnknownOperatorInstance {
    graph::OperatorInstanceId operator_instance_id;
    friend bool operator==(const UnknownOperatorInstance&, const UnknownOperatorInstance&) = default;
};
struct OperatorWithoutDestination {
    graph::OperatorInstanceId operator_instance_id;
    // The operator's type id, which the message names when it is known.
    std::string operator_id;
    // The type id counts in the comparison: two errors about the same instance differ when just
    // one of them knows its operator's type id.
    friend bool operator==(const OperatorWithoutDestination&, const OperatorWithoutDestination&) = default;
};

// The variants in their fixed order; hosts map them to their own codes with a `switch` on this.
enum class SessionErrorKind : std::uint8_t {
    // The values are variant indexes, from NoSources at 0 to OperatorWithoutDestination at 18. An
    // entry inserted in the middle shifts all later values, and with them whatever a host has
    // mapped by number.
    NoSources,
    StemWithoutRoute,
    SourceWithoutOutput,
    SourceOutputWithoutRoute,
    InvalidSelector,
    InvalidEndpoint,
    InvalidOperator,
    InvalidRoute,
    ForeignEndpoint,
    DraftFrozen,
    DraftLockPoisoned,
    IdExhausted,
    UnsupportedVersion,
    UnknownEndpoint,
    UnknownStem,
    UnknownSourceInstance,
    UnknownSourceOutput,
    UnknownOperatorInstance,
    OperatorWithoutDestination,
};

// Has no default constructor, so an error cannot be made without saying what failed.
class SessionError {
public:
    // Alternatives in `SessionErrorKind` order.
    using Variant = std::variant<NoSources, StemWithoutRoute, SourceWithoutOutput, SourceOutputWithoutRoute,
                                 InvalidSelector, InvalidEndpoint, InvalidOperator, InvalidRoute, ForeignEndpoint,
                                 DraftFrozen, DraftLockPoisoned, IdExhausted, UnsupportedVersion, UnknownEndpoint,
                                 UnknownStem, UnknownSourceInstance, UnknownSourceOutput, UnknownOperatorInstance,
                                 OperatorWithoutDestination>;

    // The constraint keeps this template away from SessionError itself: copying a non-const error
    // would otherwise match V&& better than the copy constructor and fail to compile.
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    SessionError(V&& variant) : variant_(std::forward<V>(variant)) {}  // implicit: each variant is an error

    // An error holding ForeignEndpoint has index 8, which is the value of
    // SessionErrorKind::ForeignEndpoint.
    [[nodiscard]] SessionErrorKind kind() const noexcept { return static_cast<SessionErrorKind>(variant_.index()); }
    [[nodiscard]] const Variant& variant() const noexcept { return variant_; }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        // Null when another alternative is held. The pointer leads into this error, so it must not
        // be used after the error is destroyed or assigned to.
        return std::get_if<V>(&variant_);
    }

    [[nodiscard]] std::string to_string() const;

    // Compares the alternative first and then its fields: InvalidRoute and InvalidOperator with
    // the same message are not equal.
    friend bool operator==(const SessionError&, const SessionError&) = default;

private:
    Variant variant_;
};

// Sentences raised by more than one check.
namespace sentence {
// The message fields are std::string, which a string_view converts to just explicitly, so a check
// writes std::string(...) around the constant.
inline constexpr std::string_view operator_id_empty = "operator id cannot be empty";
inline constexpr std::string_view operator_input_port_empty = "operator input port cannot be empty";
inline constexpr std::string_view operator_output_port_empty = "operator output port cannot be empty";
inline constexpr std::string_view endpoint_input_port_empty = "endpoint input port cannot be empty";
}  // namespace sentence

}  // namespace tindervox::session::error

// Lets fmt take a SessionError as an argument directly. It stands outside the namespace above, and
// has to be visible before the first place that formats one.
template <>
struct fmt::formatter<tindervox::session::error::SessionError>
    : tindervox::util::DisplayFormatter<tindervox::session::error::SessionError> {};
