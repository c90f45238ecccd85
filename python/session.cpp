// The Python class Session: its constructor, `id`, and the guarded access to the draft.
#include "python/session.h"

#include <array>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/runtime/typed/typed_edge_fanout.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/connector/session_methods.h"
#include "python/declarations.h"
#include "python/operator_authoring/driver.h"
#include "python/endpoint_authoring/manifest.h"
#include "python/extensions/extensions.h"
#include "python/running/running_session.h"
#include "python/sidecar/sidecar.h"
#include "python/signals/signal_objects.h"
#include "python/source_authoring/driver.h"

namespace tindervox::python::session {

namespace {

using binding::convert_into;
using binding::PyRef;

// A strong reference to the class, null until `register_types` has run.
PyObject* registered_session_type = nullptr;

// The order is a contract with `convert_settings`, which reads the parsed values by position:
// `parsed[0]` is recording_root and `parsed[5]` is frame_duration_ms. A name inserted in the
// middle shifts each index after it.
constexpr std::array<const char*, 6> constructor_names = {
    "recording_root", "trace_path", "trace_capacity_records", "sample_rate_hz", "channels", "frame_duration_ms",
};
constexpr binding::Signature constructor_signature{"Session", constructor_names, 0, 0};

// The defaults are repeated in the class's doc string (256, 48000, 1 and 20), so the two must
// change together.
struct Settings {
    std::optional<std::filesystem::path> recording_root;
    std::optional<std::filesystem::path> trace_path;
    std::uint64_t trace_capacity_records = 256;
    std::uint32_t sample_rate_hz = 48'000;
    std::uint8_t channels = 1;
    std::uint16_t frame_duration_ms = 20;
};

// Converts the arguments one by one in the order of the signature and stops at the first that
// fails, so the caller sees one error, for the earliest bad argument. Only types are handled here;
// which values are allowed, alone or together, is decided by `build_session`.
PyResult<Settings> convert_settings(PyObject* args, PyObject* kwargs) {
    binding::Parsed<constructor_names.size()> parsed;
    if (auto result = binding::parse_tuple(constructor_signature, args, kwargs, parsed.values); !result) {
        return std::unexpected(std::move(result.error()));
    }
    Settings settings;
    PyResult<void> result = convert_into(settings.recording_root, "recording_root", parsed[0], binding::to_optional_path);
    if (result) {
        result = convert_into(settings.trace_path, "trace_path", parsed[1], binding::to_optional_path);
    }
    if (result) {
        result = convert_into(settings.trace_capacity_records, "trace_capacity_records", parsed[2],
                              binding::to_uint<std::uint64_t>);
    }
    if (result) {
        result = convert_into(settings.sample_rate_hz, "sample_rate_hz", parsed[3], binding::to_uint<std::uint32_t>);
    }
    if (result) {
        result = convert_into(settings.channels, "channels", parsed[4], binding::to_uint<std::uint8_t>);
    }
    if (result) {
        result = convert_into(settings.frame_duration_ms, "frame_duration_ms", parsed[5], binding::to_uint<std::uint16_t>);
    }
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return settings;
}

// Every check comes before the builder is filled, so a refused setting creates no engine session.
// The order of the checks counts too: the rate limits divide by the channel count and the frame
// duration, which the earlier checks have shown to be non-zero.
PyResult<SessionState> build_session(Settings settings) {
    // A setting like the others: refused here with its range, with or without a trace path.
    if (settings.trace_capacity_records == 0) {
        return std::unexpected(coded(ErrorKind::ValueError, "trace.invalid_capacity",
                                     fmt::format("trace_capacity_records must be greater than zero: 1 to {}, not 0",
                                                 std::numeric_limits<std::uint64_t>::max())));
    }
    // Both rules are tested before either is reported, so a rate of 0 with 3 channels yields one
    // message ending in "sample_rate_hz is 0 and channels is 3".
    const bool rate_refused = settings.sample_rate_hz == 0;
    const bool channels_refused = settings.channels != 1 && settings.channels != 2;
    if (rate_refused || channels_refused) {
        // The fixed text names both rules; what follows it names the value that broke one.
        std::vector<std::string> broken;
        if (rate_refused) broken.push_back("sample_rate_hz is 0");
        if (channels_refused) broken.push_back(fmt::format("channels is {}", settings.channels));
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_sample_spec",
                                     fmt::format("sample_rate_hz must be non-zero and channels must be 1 or 2: {}",
                                                 fmt::join(broken, " and "))));
    }
    if (settings.frame_duration_ms != 10 && settings.frame_duration_ms != 20) {
        return std::unexpected(
            coded(ErrorKind::ValueError, "session.invalid_frame_duration", "frame_duration_ms must be 10 or 20"));
    }
    // A frame holds rate x duration / 1000 samples per channel, rounded down: below the rate that
    // gives one, it would hold none, and no audio input could be declared.
    const std::uint64_t min_rate_hz = (1000 + settings.frame_duration_ms - 1) / settings.frame_duration_ms;
    // The division above rounds up, giving 100 Hz for 10 ms frames and 50 Hz for 20 ms. At 20 ms a
    // rate of 49 gives 980 / 1000, which is no sample, and is refused; 50 gives exactly one.
    if (settings.sample_rate_hz < min_rate_hz) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_sample_spec",
                                     fmt::format("sample_rate_hz is {}: with frame_duration_ms {} a frame holds no "
                                                 "sample; the smallest rate that gives one is {}",
                                                 settings.sample_rate_hz, settings.frame_duration_ms, min_rate_hz)));
    }
    // One frame of float32 samples travels the session's edges as one payload, which has a ceiling:
    // the fastest rate whose frame fits it, for these channels and this duration.
    constexpr std::uint64_t edge_bytes = ::tindervox::runtime::typed::max_typed_edge_payload_bytes;
    // For stereo 20 ms frames and a four-byte float the divisor is 4 x 2 x 20 = 160, so the limit
    // is the edge's bytes times 1000 / 160. It rounds down, and so does a frame's sample count, so
    // a rate that passes has a frame that fits.
    const std::uint64_t max_rate_hz =
        edge_bytes * 1000 / (sizeof(float) * settings.channels * settings.frame_duration_ms);
    if (settings.sample_rate_hz > max_rate_hz) {
        return std::unexpected(coded(
            ErrorKind::ValueError, "session.invalid_sample_spec",
            fmt::format("sample_rate_hz is {}: with {} channel{} and {} ms frames it must be {} to {}, so that one "
                        "frame of float32 samples fits the {} bytes an edge carries",
                        settings.sample_rate_hz, settings.channels, settings.channels == 1 ? "" : "s",
                        settings.frame_duration_ms, min_rate_hz, max_rate_hz, edge_bytes)));
    }
    // An empty path would put every recording into whatever folder the process runs in.
    if (settings.recording_root && settings.recording_root->empty()) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_recording_root",
                                     "recording_root is empty: give the folder the recordings are written under, "
                                     "or None"));
    }
    // From here on nothing is refused. The two paths are moved out of `settings`, so only its
    // numbers may be read below.
    SessionBuilder builder;
    builder.recording_root = std::move(settings.recording_root);
    builder.trace_path = std::move(settings.trace_path);
    builder.trace_capacity_records = settings.trace_capacity_records;
    builder.sample_rate_hz = settings.sample_rate_hz;
    builder.channels = settings.channels;
    // Only 10 and 20 get this far. Another duration allowed by the check above would silently
    // become Ms20 here unless it is given its own case.
    builder.frame_duration = settings.frame_duration_ms == 10 ? AudioFrameDuration::Ms10 : AudioFrameDuration::Ms20;

    SessionState state;
    // `traverse` and `clear` go by the number of owners of this pointer: as long as someone else
    // holds a copy of it, the collector neither looks into the draft nor empties it.
    state.draft = std::make_shared<Draft>();
    state.draft->session.emplace(std::move(builder).build());
    state.relay_routes = std::make_shared<RelayRoutes>();
    state.signal_receipts = signals::new_signal_receipts();
    // Widened before multiplying, so the product is not computed in 32 bits. 48000 Hz at 20 ms
    // gives 960 samples; 11025 Hz at 10 ms gives 110, the fraction being dropped.
    state.frame_samples_per_channel = std::uint64_t{settings.sample_rate_hz} * settings.frame_duration_ms / 1000;
    state.sample_rate_hz = settings.sample_rate_hz;
    state.channels = settings.channels;
    return state;
}

// Conversion, checks and the instance follow one another, and the first error ends the chain, so
// no Python object is made for settings that were refused.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto settings = convert_settings(args, kwargs);
        if (!settings) {
            return std::unexpected(std::move(settings.error()));
        }
        auto state = build_session(std::move(*settings));
        if (!state) {
            return std::unexpected(std::move(state.error()));
        }
        return binding::make_instance(type, std::move(*state));
    });
}

PyObject* get_id(PyObject* self, void*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto id = with_session(*binding::value_of<SessionState>(self).draft,
                               [](tindervox::Session& session) -> PyResult<std::uint64_t> { return session.session_id(); });
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(*id));
        // A null result comes with a Python exception already set, so that one is passed on
        // instead of a new error.
        if (!out) {
            return binding::pending();
        }
        return out;
    });
}

// While the draft is this object's alone and still holds the engine session, what the session's
// registrations keep belongs to this object: a factory keeping its Session is then a cycle the
// collector can free. Once started, the session is a root until its stop releases them.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    binding::HeldByCaller held;
    // An instance of a heap type holds a reference to its type, so the type is visited even when
    // nothing of the draft can be shown.
    if (const int stop = binding::visit_type(self, visit, arg); stop != 0) {
        return stop;
    }
    const std::shared_ptr<Draft>& draft = binding::value_of<SessionState>(self).draft;
    // Returning early only under-reports: the collector then takes the references for ones held
    // from outside and keeps the objects alive. Reporting references that another owner still uses
    // could let it clear objects that are in use.
    if (!draft || draft.use_count() != 1) {
        return 0;
    }
    // This must not wait. A collection can begin in the middle of a call, even on the thread that
    // holds this mutex, and a blocking lock would then never return.
    auto guard = draft->mutex.try_lock();
    if (!guard || guard->poisoned() || !draft->session) {
        return 0;
    }
    return binding::visit_held_refs(draft->held_refs, visit, arg);
}

// Drops the engine session (and with it every reference its registrations keep); the draft stays,
// empty, so a method reached later reports a frozen draft.
int clear(PyObject* self) noexcept {
    binding::HeldByCaller held;
    const std::shared_ptr<Draft>& draft = binding::value_of<SessionState>(self).draft;
    // The same condition as in `traverse`: a draft with another owner is left whole.
    if (!draft || draft.use_count() != 1) {
        return 0;
    }
    // Declared outside the guarded block so that the session is destroyed after the mutex is free.
    // Dropping the references its registrations keep can run Python code, which may come back to
    // this same draft.
    std::optional<tindervox::Session> dropped;
    if (auto guard = draft->mutex.try_lock(); guard && !guard->poisoned() && draft->session) {
        dropped.emplace(std::move(*draft->session));
        // Moving out of an optional leaves it engaged, with a moved-from session inside. The reset
        // is what makes the draft read as empty.
        draft->session.reset();
    }
    // Destroyed here and not at the closing brace, so that the drain on the next line runs when
    // the session is already gone.
    dropped.reset();
    binding::drain_released();
    return 0;
}

PyGetSetDef session_getters[] = {
    {"id", get_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Subscriptions and sidecars, whose work lives with the classes they declare.
const PyMethodDef typed_signal_methods[] = {
    {"subscribe_derived",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(signals::session_subscribe_derived)),
     METH_FASTCALL | METH_KEYWORDS, "subscribe_derived($self, stream, signal, route_settings)\n--\n\n"},
    {"subscribe_source_output",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(signals::session_subscribe_source_output)),
     METH_FASTCALL | METH_KEYWORDS, "subscribe_source_output($self, stream, signal, route_settings)\n--\n\n"},
    {"register_sidecar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sidecar::register_sidecar)),
     METH_FASTCALL | METH_KEYWORDS, "register_sidecar($self, spec)\n--\n\n"},
};

// Providers of sources and operators written in Python.
const PyMethodDef provider_methods[] = {
    {"register_source_provider",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(source_authoring::session_register_source_provider)),
     METH_FASTCALL | METH_KEYWORDS, "register_source_provider($self, manifest, factory)\n--\n\n"},
    {"register_operator_provider",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(operator_authoring::session_register_operator_provider)),
     METH_FASTCALL | METH_KEYWORDS, "register_operator_provider($self, manifest, factory)\n--\n\n"},
};

// The methods other units give the class, each unit's list in turn.
std::vector<PyMethodDef> session_methods() {
    // Only the table entries are copied. Their name and doc pointers still lead to each unit's own
    // strings, which must therefore live as long as the class does.
    std::vector<PyMethodDef> all;
    for (std::span<const PyMethodDef> unit :
         {declarations::methods(), std::span<const PyMethodDef>(typed_signal_methods), pyconnector::session_methods(),
          std::span<const PyMethodDef>(provider_methods), running::session_methods(), endpoint_authoring::session_methods(),
          extensions::session_methods()}) {
        all.insert(all.end(), unit.begin(), unit.end());
    }
    // Python reads the table up to the first null name, so this entry must stay last; a method
    // added after it would never be found.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
}

// The method table is absent because it is put together at run time: `register_types` fills it in
// on a copy of this definition. The size, the dealloc and the instances made by `construct` must
// all agree on SessionState as the held value.
const binding::TypeDef session_def{
    .spec_name = "tindervox._native.Session",
    .doc = "Session(*, recording_root=None, trace_path=None, trace_capacity_records=256, sample_rate_hz=48000, "
           "channels=1, frame_duration_ms=20)\n--\n\n",
    .basicsize = sizeof(binding::Object<SessionState>),
    .construct = construct,
    .dealloc = binding::dealloc<SessionState>,
    .traverse = traverse,
    .clear = clear,
    .getters = session_getters,
    .weak_references = true,
};

}  // namespace

PyError state_unavailable() { return PyError(ErrorKind::RuntimeError, "Session state is unavailable"); }

// Only chooses the wording; the caller must already know that the draft can no longer be used.
// Both texts carry the code `session.draft_frozen`, so Python code that tells errors apart by code
// sees a single case.
PyError draft_frozen(const Draft& draft) {
    if (draft.start_failed.load(std::memory_order_acquire)) {
        return coded(ErrorKind::RuntimeError, "session.draft_frozen",
                     "Session has already started: its start failed; a Session starts only once, so make a new "
                     "Session to try again");
    }
    return coded(ErrorKind::RuntimeError, "session.draft_frozen", "Session has already started");
}

// Takes the mutex without holding up the interpreter: an uncontended lock costs one try, and only
// a contended one gives the interpreter lock away while it waits. A poisoned mutex is still
// returned as a guard, so the caller must check `poisoned()`.
util::PoisonableMutex::Guard lock_released(util::PoisonableMutex& mutex) {
    if (auto guard = mutex.try_lock()) {
        return std::move(*guard);
    }
    // Waiting with the interpreter lock held could deadlock against a holder of the mutex that
    // needs that lock to go on. The guard is obtained before `released` ends, so the interpreter
    // lock is taken back with the mutex already held; for that reason other threads must not block
    // on this mutex while holding the interpreter lock.
    binding::ReleaseLock released;
    return mutex.lock();
}

PyResult<std::uint64_t> allocate_signal_subscription_id(SessionState& state) {
    auto guard = lock_released(*state.subscription_ids_mutex);
    if (guard.poisoned()) {
        return std::unexpected(PyError(ErrorKind::RuntimeError, "BusSubscription ID state is unavailable"));
    }
    // The largest value can still be handed out once; the call after it is refused. Without this
    // check the counter would wrap to 0 and begin repeating ids.
    if (state.subscription_ids == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(
            coded(ErrorKind::RuntimeError, "session.capacity_exhausted", "BusSubscription ID space is exhausted"));
    }
    // Incremented while the guard is held, so two threads cannot receive the same id.
    return ++state.subscription_ids;
}

// The pointer is borrowed: the caller gets no reference of its own, and gets null before
// registration.
PyTypeObject* session_type() noexcept { return reinterpret_cast<PyTypeObject*>(registered_session_type); }

PyResult<void> register_types(PyObject* module) {
    // Static because the class's method descriptors keep pointing into this table, so it must
    // neither move nor be freed while the class exists. A second registration reuses the same
    // table.
    static std::vector<PyMethodDef> methods = session_methods();
    binding::TypeDef def = session_def;
    def.methods = methods.data();
    auto type = binding::make_type(def);
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    // The module takes a reference of its own, so `type` still owns one, which is kept below on
    // success and dropped on failure.
    if (PyModule_AddObjectRef(module, "Session", type->get()) != 0) {
        return binding::pending();
    }
    // Releases the class of an earlier registration; the first time the pointer is null, which
    // Py_XDECREF accepts.
    Py_XDECREF(registered_session_type);
    registered_session_type = type->release();
    // Comes after the pointer is stored, so `session_type()` already gives the new class while the
    // running types are registered.
    return running::register_types(module);
}

}  // namespace tindervox::python::session
