// The typed configuration of a batch connector's endpoint, read from the texts of its node
// configuration by the kinds of the manifest's schema fields, then resolved against the schema.
#pragma once

#include "engine/connector/configuration_schema.h"
#include "engine/connector/connector_error.h"
#include "engine/connector/manifest.h"
#include "engine/model/graph/node_config.h"
#include "engine/util/result.h"

namespace tindervox::python::pyconnector {

// "connector.configuration.invalid_representation" at stage configuration, never retryable.
[[nodiscard]] ::tindervox::connector::error::ConnectorError invalid_encoded_configuration();

// Keys that name no schema field are not looked at; a text that does not convert by its field's
// kind, or whose sensitivity does not match (secrets only sensitive, the rest only plain), is the
// invalid-representation error; the schema's own refusals keep their codes and are retryable after
// reconfiguration.
[[nodiscard]] util::Result<::tindervox::connector::configuration::ResolvedConnectorConfiguration,
                           ::tindervox::connector::error::ConnectorError>
resolve_configuration(const ::tindervox::connector::manifest::ConnectorManifest& manifest,
                      const graph::NodeConfig& node_config);

}  // namespace tindervox::python::pyconnector
