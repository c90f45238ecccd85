// The Python class Session: the engine session in its declaration state behind a guarded draft,
// and the relay and subscription state the Python layer keeps beside it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/session_engine/session.h"
#include "engine/util/poisonable_mutex.h"
#include "python/binding/error.h"
#include "python/binding/gil.h"
#include "python/binding/held_ref.h"
#include "python/errors.h"
#include "python/signals/subscription.h"

namespace tindervox_relay::connector {
class RelayConnector;
}  // namespace tindervox_relay::connector

namespace tindervox::python::session {

// The engine session until the first start takes it out; shared with the relay publisher.
// Python objects its registrations keep are `binding::HeldRef`s recorded for `held_refs`, so the
// Session's `tp_traverse` can show them to the collector.
struct Draft {
    util::PoisonableMutex mutex;
    std::optional<tindervox::Session> session;
    // Set once `start` has taken the session and until it succeeds: a failed start leaves it set, so
    // that what is called afterwards can say the start failed.
    std::atomic<bool> start_failed{false};
    const binding::HeldRefOwner held_refs = binding::new_held_ref_owner();
};

struct RelayRouteRegistration {
    std::string bus_id;
    std::uint64_t endpoint_id = 0;
    std::uint64_t route_id = 0;
};

struct RelayRoutes {
    util::PoisonableMutex mutex;
    std::vector<RelayRouteRegistration> routes;
};

// The session's relay connector once `relay` has registered it; start hands it to the worker.
struct RelayConnectorSlot {
    util::PoisonableMutex mutex;
    std::shared_ptr<tindervox_relay::connector::RelayConnector> connector;
};

struct SessionState {
    std::shared_ptr<Draft> draft;
    std::shared_ptr<RelayRoutes> relay_routes;
    std::shared_ptr<util::PoisonableMutex> relay_declared_mutex = std::make_shared<util::PoisonableMutex>();
    bool relay_declared = false;
    std::shared_ptr<RelayConnectorSlot> relay_connector = std::make_shared<RelayConnectorSlot>();
    std::shared_ptr<util::PoisonableMutex> subscription_ids_mutex = std::make_shared<util::PoisonableMutex>();
    std::uint64_t subscription_ids = 0;
    std::shared_ptr<signals::SignalReceipts> signal_receipts;
    // The session's frame, sample rate x frame duration: what an audio input takes when not told.
    std::uint64_t frame_samples_per_channel = 960;
    std::uint32_t sample_rate_hz = 48000;
    std::uint8_t channels = 1;
};

[[nodiscard]] PyError state_unavailable();
// "Session has already started", and after a failed start that a new Session is needed.
[[nodiscard]] PyError draft_frozen(const Draft& draft);

// Locks `mutex`; when another thread holds it, waits with the interpreter lock released, since the
// holder may itself need the interpreter lock before it lets go.
[[nodiscard]] util::PoisonableMutex::Guard lock_released(util::PoisonableMutex& mutex);

// Runs `step` on the engine session under the draft's lock. Arguments are converted before: no
// Python code may run while the lock is held.
template <class F>
[[nodiscard]] auto with_session(Draft& draft, F&& step)
    -> PyResult<typename std::invoke_result_t<F&, tindervox::Session&>::value_type> {
    auto guard = lock_released(draft.mutex);
    if (guard.poisoned()) {
        return std::unexpected(state_unavailable());
    }
    if (!draft.session) {
        return std::unexpected(draft_frozen(draft));
    }
    return step(*draft.session);
}

// One declaration method's share of the work: `convert` the arguments (the interpreter lock held,
// before any lock is taken: conversion may run Python code), then run `work` once on the engine
// session under the draft lock, then `wrap` its result. The converted arguments are released before
// an error goes up, so a reference they took (a factory) is gone before a frozen-draft error is raised.
template <class Convert, class Work, class Wrap>
[[nodiscard]] PyResult<binding::PyRef> forward(Draft& draft, Convert&& convert, Work&& work, Wrap&& wrap) {
    auto converted = convert();
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    std::optional arguments(std::move(*converted));
    auto result = with_session(draft, [&](tindervox::Session& session) { return work(session, *arguments); });
    arguments.reset();
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return wrap();
    } else {
        return wrap(std::move(*result));
    }
}

// The next bus-subscription id.
[[nodiscard]] PyResult<std::uint64_t> allocate_signal_subscription_id(SessionState& state);

// The Session type once registered (null before).
[[nodiscard]] PyTypeObject* session_type() noexcept;
[[nodiscard]] PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::session
