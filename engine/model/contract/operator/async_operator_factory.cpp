// The default manifest resolution of operator factories.
#include "engine/model/contract/operator/async_operator_factory.h"

namespace tindervox::graph::operators {

util::Result<AsyncOperatorManifest, ConfigError> AsyncOperatorFactory::resolve_manifest(const NodeConfig& config) const {
    if (auto valid = validate_config(config); !valid) return util::fail(valid.error());
    return manifest();
}

}  // namespace tindervox::graph::operators
