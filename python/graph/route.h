// Route settings and endpoint descriptors in Python (`_RouteSettings`, `_EndpointDescriptor`), and
// the conversions that turn the Python arguments of operator, source and endpoint declarations into
// engine values. Sensitive configuration values go from the Python str straight into wiped storage.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/model/contract/source/source_type_id.h"
#include "engine/model/graph/route.h"
#include "engine/model/session/declaration/draft.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/util/secret_string.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/graph/contract.h"

namespace tindervox::python::pygraph {

// One (key, value, sensitive) triple of a configuration argument, converted.
struct ConfigurationItem {
    std::string key;
    std::variant<std::string, util::SecretString> value;
};

// A sequence (not a str) of 3-tuples (str, str, bool), every item converted before any is checked.
// A wrong item is a TypeError "item {i}: ..." that `binding::argument` prefixes with the argument.
[[nodiscard]] binding::PyResult<std::vector<ConfigurationItem>> to_configuration_items(PyObject* object);

// ValueError "[graph.invalid_contract] {label} cannot be empty" for an empty or white-space text;
// the caller keeps the text as given.
[[nodiscard]] binding::PyResult<void> validate_graph_text(std::string_view label, std::string_view text);

// The operator of `Session.operator` and of `through`: a non-blank id, kept as given, and a node
// configuration in which a later item replaces an earlier one of the same key (a replaced sensitive
// value is wiped).
[[nodiscard]] binding::PyResult<declaration::draft::Operator> make_operator(
    std::string operator_id, std::vector<ConfigurationItem> configuration);

// The engine's source type id check, its text under "graph.invalid_contract".
[[nodiscard]] binding::PyResult<::tindervox::session::extensions::source::SourceTypeId> make_source_type_id(std::string text);

// The dict's entries, every one kept, ordered by key.
[[nodiscard]] declaration::spec::SourceConfiguration make_source_configuration(
    std::map<std::string, std::string> configuration);

// A new `_RouteSettings` holding a copy; every variant of every field reads back as its text.
[[nodiscard]] binding::PyResult<binding::PyRef> python_route_settings(graph::RouteSettings settings);

// The engine value of a `_RouteSettings` argument; the optional form takes None as absent.
[[nodiscard]] binding::PyResult<graph::RouteSettings> route_settings_of(PyObject* object);
[[nodiscard]] binding::PyResult<std::optional<graph::RouteSettings>> optional_route_settings_of(PyObject* object);

// A copy of an `_EndpointDescriptor` argument's descriptor (sensitive values copied into new wiped
// storage), as `Session.endpoint` declares it.
[[nodiscard]] binding::PyResult<declaration::endpoint::EndpointDescriptor> endpoint_descriptor_of(
    PyObject* object);

}  // namespace tindervox::python::pygraph
