// The graph contract values in Python: `_SignalSpec`, `_MediaCaps` and `_PortSpec`, each holding one
// engine value built and checked by its constructor. Other classes take them as arguments and copy
// the engine value out (`signal_spec_of` and the rest); classes that report an engine value wrap a
// copy in a new object (`python_signal_spec` and the rest).
//
// The unit's namespace is `pygraph`, so that `graph::` keeps naming the engine's graph model
// throughout the Python layer.
#pragma once

#include <Python.h>

#include <string_view>

#include "engine/model/graph/media.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/signal.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::session::declaration {}

namespace tindervox::python::pygraph {

namespace declaration = ::tindervox::session::declaration;

// ValueError "[graph.invalid_contract] {detail}".
[[nodiscard]] binding::PyError invalid_contract(std::string_view detail);

// The codec or binary format named exactly by `text`; else "unsupported codec \"...\"" or
// "unsupported binary format \"...\"" under "graph.invalid_contract".
[[nodiscard]] binding::PyResult<graph::AudioCodec> parse_codec(std::string_view text);
[[nodiscard]] binding::PyResult<graph::BinaryFormat> parse_binary_format(std::string_view text);

// New objects holding a copy of the engine value.
[[nodiscard]] binding::PyResult<binding::PyRef> python_signal_spec(graph::SignalSpec spec);
[[nodiscard]] binding::PyResult<binding::PyRef> python_media_caps(graph::MediaCaps media);
[[nodiscard]] binding::PyResult<binding::PyRef> python_port_spec(graph::PortSpec port);

// The engine value of an argument that must be an object of the class; else a TypeError
// ("must be _SignalSpec, not str") for `binding::argument` to name.
[[nodiscard]] binding::PyResult<graph::SignalSpec> signal_spec_of(PyObject* object);
[[nodiscard]] binding::PyResult<graph::MediaCaps> media_caps_of(PyObject* object);
[[nodiscard]] binding::PyResult<graph::PortSpec> port_spec_of(PyObject* object);

}  // namespace tindervox::python::pygraph
