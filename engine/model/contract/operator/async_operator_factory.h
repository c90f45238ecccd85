// The registered entry of one asynchronous operator type. It names the node it creates only by
// declaration, so that describing, validating and compiling operators needs no executor: the node
// and its awaitable calls are in async_operator.h, for the code that runs operators.
#pragma once

#include <memory>

#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/node_error.h"
#include "engine/util/result.h"

namespace tindervox::graph::operators {

class AsyncNode;

// Shared, and called from any thread.
class AsyncOperatorFactory {
public:
    virtual ~AsyncOperatorFactory() = default;

    [[nodiscard]] virtual const AsyncOperatorManifest& manifest() const = 0;
    [[nodiscard]] virtual util::Result<void, ConfigError> validate_config(const NodeConfig& config) const = 0;
    // The manifest to use for one instance with that configuration. By default: `validate_config`,
    // then a copy of `manifest`.
    [[nodiscard]] virtual util::Result<AsyncOperatorManifest, ConfigError> resolve_manifest(
        const NodeConfig& config) const;
    // A new node for one operator instance with that configuration.
    [[nodiscard]] virtual util::Result<std::unique_ptr<AsyncNode>, NodeError> create(const NodeConfig& config) const = 0;
};

}  // namespace tindervox::graph::operators
