// Display texts of the declaration errors.
#include "engine/model/session/error/session_error.h"

namespace tindervox::session::error {

namespace {

// Turns whichever alternative an error holds into one English sentence, with one call operator per
// alternative and std::visit choosing between them. There is no catch-all operator, so an
// alternative added to the variant without its own text here fails to compile. The operators keep
// no state and read just the error they are given, so equal errors give equal texts.
struct Display {
    std::string operator()(const NoSources&) const {
        return "session must contain at least one built-in or external source";
    }
    std::string operator()(const StemWithoutRoute& e) const {
        return fmt::format("stem {} has no destination route", e.stem_id);
    }
    std::string operator()(const SourceWithoutOutput& e) const {
        return fmt::format("external source instance {} has no declared output", e.source_instance_id);
    }
    // After the fixed text, the number the caller knows the source by and what would route it.
    std::string operator()(const SourceOutputWithoutRoute& e) const {
        // The bare number is used twice in the hint, once as source_id and once as instance_id,
        // while the id itself prints in its debug form. With value 3 the hint reads "source_id is
        // 3" and "instance_id is 3".
        const std::uint64_t id = e.source_instance_id.value();
        return fmt::format("external source instance {} output '{}' has no destination route (the audio input whose "
                           "source_id is {}, or the source instance whose instance_id is {}, needs a route for its "
                           "output '{}': send, record or publish it, or take it through an operator)",
                           e.source_instance_id, e.port_name, id, id, e.port_name);
    }
    // The message is appended, not used as a format string, so braces in it print as they stand.
    std::string operator()(const InvalidSelector& e) const { return "invalid source selector: " + e.message; }
    std::string operator()(const InvalidEndpoint& e) const { return "endpoint descriptor is invalid: " + e.message; }
    // An empty operator id, for example, reads "operator descriptor is invalid: operator id cannot
    // be empty".
    std::string operator()(const InvalidOperator& e) const { return "operator descriptor is invalid: " + e.message; }
    std::string operator()(const InvalidRoute& e) const { return "route descriptor is invalid: " + e.message; }
    std::string operator()(const ForeignEndpoint& e) const {
        // Both arguments have the same type: swapped, they would still compile and name the wrong
        // session as the expected one.
        return fmt::format("endpoint belongs to session {}, expected {}", e.endpoint_session_id, e.expected_session_id);
    }
    std::string operator()(const DraftFrozen& e) const {
        return fmt::format("session draft {} is already frozen", e.session_id);
    }
    std::string operator()(const DraftLockPoisoned&) const { return "session draft lock is poisoned"; }
    std::string operator()(const IdExhausted&) const { return "session identifier space is exhausted"; }
    std::string operator()(const UnsupportedVersion& e) const {
        return fmt::format("unsupported SessionSpec version {}.{}", e.major, e.minor);
    }
    std::string operator()(const UnknownEndpoint& e) const {
        return fmt::format("route references unknown endpoint {}", e.endpoint_id);
    }
    std::string operator()(const UnknownStem& e) const {
        return fmt::format("route references unknown stem {}", e.stem_id);
    }
    std::string operator()(const UnknownSourceInstance& e) const {
        return fmt::format("route references unknown external source instance {}", e.source_instance_id);
    }
    std::string operator()(const UnknownSourceOutput& e) const {
        return fmt::format("route references unknown output '{}' on external source instance {}", e.port_name,
                           e.source_instance_id);
    }
    std::string operator()(const UnknownOperatorInstance& e) const {
        return fmt::format("route references unknown operator instance {}", e.operator_instance_id);
    }
    // After the fixed text, the operator's type id and what would route it.
    std::string operator()(const OperatorWithoutDestination& e) const {
        std::string text = fmt::format("operator instance {} has no terminal destination", e.operator_instance_id);
        // An empty type id means it is not known; the text then ends after the fixed sentence
        // instead of quoting an empty name.
        if (!e.operator_id.empty()) {
            text += fmt::format(" (the operator '{}' needs a route for an output: send, record or publish it, or "
                                "subscribe to it)",
                                e.operator_id);
        }
        return text;
    }
};

}  // namespace

// The visitor is stateless, so a temporary one per call is enough.
std::string SessionError::to_string() const { return std::visit(Display{}, variant_); }

}  // namespace tindervox::session::error
