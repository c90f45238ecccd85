// The six classes of the connector values, in the order start-up registers them.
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

}  // namespace tindervox::python::pyconnector
