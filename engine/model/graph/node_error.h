// The failures a node reports while it is configured, prepared or run. They name configuration keys
// only, never values, so a sensitive value cannot leak through an error text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/model/graph/ids.h"
#include "engine/util/result.h"

namespace tindervox::graph {

class ConfigError {
public:
    struct MissingKey {
        std::string key;
        friend bool operator==(const MissingKey&, const MissingKey&) = default;
    };
    struct InvalidValue {
        std::string key;
        std::string message;
        friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
    };
    using Value = std::variant<MissingKey, InvalidValue>;

    ConfigError(MissingKey error) : value_(std::move(error)) {}
    ConfigError(InvalidValue error) : value_(std::move(error)) {}

    [[nodiscard]] static ConfigError missing_key(std::string key) { return MissingKey{std::move(key)}; }
    [[nodiscard]] static ConfigError invalid_value(std::string key, std::string message) {
        return InvalidValue{std::move(key), std::move(message)};
    }

    [[nodiscard]] const Value& value() const noexcept { return value_; }

    // "missing required config key: {key}" or "invalid config '{key}': {message}".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ConfigError&, const ConfigError&) = default;

private:
    Value value_;
};

class NodeError {
public:
    struct PrepareFailed {
        std::string message;
        friend bool operator==(const PrepareFailed&, const PrepareFailed&) = default;
    };
    struct ProcessFailed {
        std::string message;
        friend bool operator==(const ProcessFailed&, const ProcessFailed&) = default;
    };
    struct DeadlineExceeded {
        std::uint64_t deadline_ms;
        friend bool operator==(const DeadlineExceeded&, const DeadlineExceeded&) = default;
    };
    // An external node type reached a path that only its endpoint driver may run.
    struct ExternalNode {
        NodeTypeId type_id;
        friend bool operator==(const ExternalNode&, const ExternalNode&) = default;
    };
    struct Configuration {
        ConfigError error;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    using Value = std::variant<PrepareFailed, ProcessFailed, DeadlineExceeded, ExternalNode, Configuration>;

    NodeError(PrepareFailed error) : value_(std::move(error)) {}
    NodeError(ProcessFailed error) : value_(std::move(error)) {}
    NodeError(DeadlineExceeded error) : value_(error) {}
    NodeError(ExternalNode error) : value_(std::move(error)) {}
    NodeError(Configuration error) : value_(std::move(error)) {}
    NodeError(ConfigError error) : value_(Configuration{std::move(error)}) {}

    [[nodiscard]] static NodeError prepare_failed(std::string message) { return PrepareFailed{std::move(message)}; }
    [[nodiscard]] static NodeError process_failed(std::string message) { return ProcessFailed{std::move(message)}; }
    [[nodiscard]] static NodeError deadline_exceeded(std::uint64_t deadline_ms) { return DeadlineExceeded{deadline_ms}; }
    [[nodiscard]] static NodeError external_node(NodeTypeId type_id) { return ExternalNode{std::move(type_id)}; }

    [[nodiscard]] const Value& value() const noexcept { return value_; }

    // "node prepare failed: {}", "node process failed: {}", "node process exceeded its {} ms deadline",
    // "external node type '{}' must execute through its endpoint driver", or the configuration
    // error's own text.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const NodeError&, const NodeError&) = default;

private:
    Value value_;
};

}  // namespace tindervox::graph

template <>
struct fmt::formatter<tindervox::graph::ConfigError> : tindervox::util::DisplayFormatter<tindervox::graph::ConfigError> {};
template <>
struct fmt::formatter<tindervox::graph::NodeError> : tindervox::util::DisplayFormatter<tindervox::graph::NodeError> {};
