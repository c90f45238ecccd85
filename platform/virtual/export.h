// Marks the few declarations the simulated host's shared library exports; everything else in it is
// hidden.
#pragma once

#define TDV_VHOST_API __attribute__((visibility("default")))
