// The twelve classes of this unit, in the order start-up registers them.
#pragma once

#include "python/graph/class_slot.h"

namespace tindervox::python::pygraph {

extern ClassSlot signal_spec_class;
extern ClassSlot media_caps_class;
extern ClassSlot port_spec_class;
extern ClassSlot route_settings_class;
extern ClassSlot endpoint_descriptor_class;
extern ClassSlot endpoint_class;
extern ClassSlot operator_input_class;
extern ClassSlot operator_instance_class;
extern ClassSlot stem_class;
extern ClassSlot derived_stream_class;
extern ClassSlot source_instance_class;
extern ClassSlot source_output_class;

}  // namespace tindervox::python::pygraph
