// Display texts of node and configuration errors.
#include "engine/model/graph/node_error.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::graph {

// Builds the display texts of configuration and node errors by visiting the stored variant. Each
// alternative has its own lambda and there is no catch-all, so a new alternative without one fails
// to compile. A ConfigError inside a NodeError keeps its text without a prefix.
std::string ConfigError::to_string() const {
    return std::visit(detail::Overloaded{
                          [](const MissingKey& e) { return fmt::format("missing required config key: {}", e.key); },
                          [](const InvalidValue& e) {
                              // The message is printed as given, so whoever builds it must keep
                              // sensitive values out.
                              return fmt::format("invalid config '{}': {}", e.key, e.message);
                          },
                      },
                      value_);
}

std::string NodeError::to_string() const {
    return std::visit(detail::Overloaded{
                          [](const PrepareFailed& e) { return fmt::format("node prepare failed: {}", e.message); },
                          [](const ProcessFailed& e) { return fmt::format("node process failed: {}", e.message); },
                          [](const DeadlineExceeded& e) {
                              // A deadline of 20 gives "node process exceeded its 20 ms deadline".
                              return fmt::format("node process exceeded its {} ms deadline", e.deadline_ms);
                          },
                          [](const ExternalNode& e) {
                              return fmt::format("external node type '{}' must execute through its endpoint driver",
                                                 e.type_id.text());
                          },
                          [](const Configuration& e) { return e.error.to_string(); },
                      },
                      value_);
}

}  // namespace tindervox::graph
