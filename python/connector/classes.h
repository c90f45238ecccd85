// The classes of the connector unit: the six contract values, the four observation classes and the
// four objects of connector callbacks and registrations.
#pragma once

#include "python/graph/class_slot.h"

namespace tindervox::python::pyconnector {

using ClassSlot = pygraph::ClassSlot;

extern ClassSlot configuration_value_class;
extern ClassSlot configuration_constraint_class;
extern ClassSlot configuration_field_class;
extern ClassSlot configuration_schema_class;
extern ClassSlot connector_configuration_class;
extern ClassSlot connector_manifest_class;

extern ClassSlot error_snapshot_class;
extern ClassSlot service_status_class;
extern ClassSlot connector_observations_class;
extern ClassSlot runtime_observations_class;
extern ClassSlot input_descriptor_class;
extern ClassSlot item_class;
extern ClassSlot context_class;
extern ClassSlot registered_connector_class;

}  // namespace tindervox::python::pyconnector
