// An engine node configuration as the Python code of endpoints and operators receives it: a new
// dict of str to str, sensitive values in plain, since that code is the configuration's consumer.
#pragma once

#include "engine/model/graph/node_config.h"
#include "python/binding/error.h"

namespace tindervox::python::endpoint_authoring {

// A new dict in the configuration's own order (its keys' bytes, ascending). The interpreter lock is
// held. An entry that cannot become a str (bytes that are not UTF-8) fails the whole conversion.
[[nodiscard]] binding::PyResult<binding::PyRef> node_configuration(const graph::NodeConfig& config);

}  // namespace tindervox::python::endpoint_authoring
