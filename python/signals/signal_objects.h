// Signals as Python sees them: the envelope classes built from owned envelope copies, the classes
// `BusSubscription`, `_SignalRead` and `_SignalSubscriptionMetrics`, the reads a running session
// makes of a subscription's receipt, and the Session's two subscription methods.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/model/graph/signal.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/signals/owned_envelope.h"
#include "python/signals/subscription.h"

namespace tindervox::python::signals {

using binding::PyRef;

// What a `_SignalEnvelope` holds: the inner objects made once, the text and the signal kept as
// values (both read back as new objects).
struct SignalEnvelopeContents {
    std::optional<std::string> text;
    graph::SignalSpec signal;
    PyRef timing;
    // "text", "bytes" or "audio".
    const char* payload_kind = "text";
    // Null when absent.
    PyRef lineage;
    PyRef derivation;
    PyRef bytes;
    PyRef audio;
};

// Builds the inner objects of the envelope's Python form, consuming the copy; the interpreter lock
// held. On a failure the objects made so far are released and the error is returned.
[[nodiscard]] PyResult<SignalEnvelopeContents> python_envelope(OwnedSignalEnvelope&& envelope);
// A new `_SignalEnvelope` from the contents.
[[nodiscard]] PyResult<PyRef> make_envelope(SignalEnvelopeContents&& contents);
// Both steps.
[[nodiscard]] PyResult<PyRef> python_signal_envelope(OwnedSignalEnvelope&& envelope);

// A new `_SignalRead` of one read.
[[nodiscard]] PyResult<PyRef> python_read(SignalRead&& read);
// A new `_SignalSubscriptionMetrics`.
[[nodiscard]] PyResult<PyRef> python_signal_metrics(const OwnedSignalSubscriptionMetrics& metrics);

// The declaration held by a `BusSubscription` argument, valid while the object lives; else a
// TypeError for `binding::argument` to name.
[[nodiscard]] PyResult<const SubscriptionDeclaration*> subscription_of(PyObject* object);

// `poll_signal` and `wait_signal` of a running session: the subscription's receipt, then one read
// (or reads every millisecond until something other than empty, at most `timeout_ms`, itself at
// most 1000), the interpreter lock released around the reads.
[[nodiscard]] PyResult<PyRef> poll_signal(SignalReceipts& receipts, std::uint64_t running_session_id,
                                          PyObject* subscription);
[[nodiscard]] PyResult<PyRef> wait_signal(SignalReceipts& receipts, std::uint64_t running_session_id,
                                          PyObject* subscription, std::uint64_t timeout_ms);

// `Session.subscribe_derived(stream, signal, route_settings)` and
// `Session.subscribe_source_output(stream, signal, route_settings)`.
PyObject* session_subscribe_derived(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept;
PyObject* session_subscribe_source_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept;

// Adds `BusSubscription`, `_SignalRead`, `_SignalSubscriptionMetrics`, `_SignalTiming`,
// `_SignalLineage`, `_SignalDerivation`, `_SignalAudioPayload` and `_SignalEnvelope`, in order.
[[nodiscard]] PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::signals
