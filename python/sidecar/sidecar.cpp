// The four sidecar classes, the conversion of a process description for the engine, and the steps the
// session worker runs for sidecar commands.
#include "python/sidecar/sidecar.h"

#include <array>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/path_value.h"
#include "python/binding/values.h"
#include "python/binding/types.h"
#include "python/errors.h"
#include "python/session.h"

namespace tindervox::python::sidecar {

namespace {

using binding::convert_into;
using runtime::sidecar::SidecarHostError;
using runtime::sidecar::SidecarMessage;
using runtime::sidecar::SidecarMessageKind;
using runtime::sidecar::SidecarProcessSpec;
using ::tindervox::session::lifecycle::running::SessionSidecarMetrics;

// These four stay null until `register_types` fills them. The `python_*` functions build their
// instances from them, so registration has to come first.
PyTypeObject* registered_spec_type = nullptr;
PyTypeObject* registered_message_type = nullptr;
PyTypeObject* registered_read_type = nullptr;
PyTypeObject* registered_snapshot_type = nullptr;

// In the order of the engine error's alternatives; a wire-protocol error is one kind.
constexpr std::array<std::string_view, 20> error_codes = {
    "sidecar.invalid_configuration", "sidecar.spawn_failed",       "sidecar.thread_spawn_failed",
    "sidecar.missing_pipe",          "sidecar.io",                 "sidecar.protocol",
    "sidecar.frame_too_large",       "sidecar.queue_full",         "sidecar.control_queue_full",
    "sidecar.closed",                "sidecar.unexpected_eof",     "sidecar.unexpected_message",
    "sidecar.timeout",               "sidecar.processing_timeout", "sidecar.invalid_state",
    "sidecar.invalid_message_kind",  "sidecar.wait_failed",        "sidecar.kill_failed",
    "sidecar.already_reaped",        "sidecar.unknown",
};
// `sidecar_error_message` indexes the table with the variant's index, so an alternative added
// without a code must stop the build. Only the count is compared: a reordered alternative would
// still compile and report another error's code.
static_assert(error_codes.size() == std::variant_size_v<SidecarHostError::Variant>);

// Kind names by wire code minus one.
constexpr std::array<std::string_view, 10> kind_names = {
    "signal", "ready", "error", "cancel", "close", "hello", "manifest", "configure", "observation", "closed",
};

// State names by state number, which is also the state's bit in the visited mask.
constexpr std::array<std::string_view, 11> state_names = {
    "spawned", "hello", "manifest", "configure", "ready", "running",
    "cancelling", "closing", "closed", "reaped", "failed",
};

// Every refusal in `check_spec` goes through here, so Python sees one exception class and one
// code, and only the text tells the cases apart.
PyError invalid_configuration(std::string_view message) {
    return coded(ErrorKind::ValueError, "sidecar.invalid_configuration", message);
}

// Builds the engine's own error for a foreign id instead of writing a text here, so that the code
// comes from `error_codes` like that of any other host error.
std::string unknown_sidecar(std::uint64_t sidecar_id) {
    return sidecar_error_message(
        SidecarHostError{runtime::sidecar::host_error::ForeignProcessId{sidecar_id}});
}

// ---- argument conversion ----

// The bytes of a str encoded with the file-system encoding; NUL characters are kept so that the NUL
// check, which runs after the other argument checks, reports them with its own text.
PyResult<std::string> fs_encoded(PyObject* text) {
    // The encoder returns a new reference, or null with a Python exception set; `pending` passes
    // that exception on.
    binding::PyRef encoded = binding::PyRef::steal(PyUnicode_EncodeFSDefault(text));
    if (!encoded) {
        return binding::pending();
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size is what lets embedded NULs through: with a null size pointer CPython
    // raises ValueError on them. `bytes` points into `encoded`, so the text is copied before that
    // reference goes away.
    if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) {
        return binding::pending();
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

// Accepts str, bytes or an object with `__fspath__`. `PyOS_FSPath` hands back a str or a bytes
// object and raises TypeError for anything else, so after the str case only bytes remain, and they
// are taken over unencoded. A user's `__fspath__` may run here, which is one reason the conversion
// has to finish before the draft lock is taken.
PyResult<std::string> to_program(PyObject* object) {
    binding::PyRef fspath = binding::PyRef::steal(PyOS_FSPath(object));
    if (!fspath) {
        return binding::pending();
    }
    if (PyUnicode_Check(fspath.get())) {
        return fs_encoded(fspath.get());
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(fspath.get(), &bytes, &size) != 0) {
        return binding::pending();
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

// Stricter than `to_program`: only str is accepted, so a bytes or path object among the arguments
// is a type error.
PyResult<std::string> to_argument(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        return std::unexpected(binding::wrong_kind("str", object));
    }
    return fs_encoded(object);
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---- _SidecarProcessSpec ----

constexpr std::array<const char*, 12> spec_names = {
    "id",
    "program",
    "arguments",
    "configuration",
    "data_capacity_messages",
    "max_signal_id_bytes",
    "max_role_bytes",
    "max_schema_bytes",
    "max_payload_bytes",
    "ready_timeout_ms",
    "processing_timeout_ms",
    "shutdown_timeout_ms",
};
// All twelve parameters may be given by position, and the first two, `id` and `program`, are
// required.
constexpr binding::Signature spec_signature{"_SidecarProcessSpec", spec_names, spec_names.size(), 2};

// Turns the Python arguments into a spec without judging their values; `check_spec` does that
// afterwards. A wrong type in a late argument is therefore reported before a zero id.
PyResult<SidecarProcessSpec> convert_spec(PyObject* args, PyObject* kwargs) {
    binding::Parsed<spec_names.size()> parsed;
    if (auto result = binding::parse_tuple(spec_signature, args, kwargs, parsed.values); !result) {
        return std::unexpected(std::move(result.error()));
    }
    SidecarProcessSpec spec;
    // The defaults are set first, and only arguments that were passed replace them. They are
    // repeated in the doc text of `spec_def`, which is what Python's help shows, so change both
    // together. `arguments` and `configuration` need no line here, since they start out empty.
    spec.data_capacity_messages = 64;
    spec.max_signal_id_bytes = 256;
    spec.max_role_bytes = 256;
    spec.max_schema_bytes = 1024;
    spec.max_payload_bytes = 1'048'576;
    spec.ready_timeout_ms = 5'000;
    spec.processing_timeout_ms = 5'000;
    spec.shutdown_timeout_ms = 2'000;
    constexpr auto platform_size = binding::to_uint<std::size_t>;
    constexpr auto u64 = binding::to_uint<std::uint64_t>;
    // From here each step runs only if the one before succeeded, so the first bad argument in
    // parameter order is the one reported, and no later conversion can run Python code while an
    // exception is pending.
    PyResult<void> result = convert_into(spec.id, "id", parsed[0], u64);
    if (result) result = convert_into(spec.program, "program", parsed[1], to_program);
    if (result) {
        // `to_argument` is applied to each element, so one element that is not a str fails the
        // whole argument.
        result = convert_into(spec.arguments, "arguments", parsed[2],
                              [](PyObject* value) { return binding::to_sequence(value, to_argument); });
    }
    if (result) result = convert_into(spec.configuration, "configuration", parsed[3], binding::to_byte_values);
    if (result) result = convert_into(spec.data_capacity_messages, "data_capacity_messages", parsed[4], platform_size);
    if (result) result = convert_into(spec.max_signal_id_bytes, "max_signal_id_bytes", parsed[5], platform_size);
    if (result) result = convert_into(spec.max_role_bytes, "max_role_bytes", parsed[6], platform_size);
    if (result) result = convert_into(spec.max_schema_bytes, "max_schema_bytes", parsed[7], platform_size);
    if (result) result = convert_into(spec.max_payload_bytes, "max_payload_bytes", parsed[8], platform_size);
    if (result) result = convert_into(spec.ready_timeout_ms, "ready_timeout_ms", parsed[9], u64);
    if (result) result = convert_into(spec.processing_timeout_ms, "processing_timeout_ms", parsed[10], u64);
    if (result) result = convert_into(spec.shutdown_timeout_ms, "shutdown_timeout_ms", parsed[11], u64);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return spec;
}

// Checks run in a fixed order and the first failure is the one raised. The zero checks come before
// the caps and the handshake check, so those work on limits that are at least one.
PyResult<void> check_spec(const SidecarProcessSpec& spec) {
    if (spec.id == 0) {
        return std::unexpected(invalid_configuration("sidecar ID must be non-zero"));
    }
    if (spec.program.empty()) {
        return std::unexpected(invalid_configuration("program must not be empty"));
    }
    if (spec.data_capacity_messages == 0) {
        return std::unexpected(invalid_configuration("data_capacity_messages must be greater than zero"));
    }
    if (spec.max_signal_id_bytes == 0 || spec.max_role_bytes == 0 || spec.max_schema_bytes == 0 ||
        spec.max_payload_bytes == 0) {
        return std::unexpected(invalid_configuration("protocol limits must be greater than zero"));
    }
    // The engine reads each frame into memory whole and refuses larger limits; refusing them here
    // keeps the failure before the session starts.
    const struct {
        const char* name;
        // Wide enough for the `std::size_t` limits, so that all four rows can be compared and
        // printed by the same loop.
        std::uint64_t limit;
        std::uint64_t cap;
    } caps[] = {
        {"max_signal_id_bytes", spec.max_signal_id_bytes, runtime::sidecar::kMaxSidecarTextLimitBytes},
        {"max_role_bytes", spec.max_role_bytes, runtime::sidecar::kMaxSidecarTextLimitBytes},
        {"max_schema_bytes", spec.max_schema_bytes, runtime::sidecar::kMaxSidecarTextLimitBytes},
        {"max_payload_bytes", spec.max_payload_bytes, runtime::sidecar::kMaxSidecarPayloadLimitBytes},
    };
    // A limit equal to its cap passes; only one above it is refused, and the message names the
    // parameter and the cap.
    for (const auto& cap : caps) {
        if (cap.limit > cap.cap) {
            return std::unexpected(invalid_configuration(fmt::format("{} must not exceed {}", cap.name, cap.cap)));
        }
    }
    // Limits that cannot carry the handshake would only show at the start, as the child's silence.
    if (auto refused = runtime::sidecar::host_message_limit_error(spec)) {
        // The engine supplies the reason as text; it is raised unchanged under the same code as
        // the other checks.
        return std::unexpected(invalid_configuration(*refused));
    }
    // All three deadlines must be non-zero, but only the ready and shutdown ones are capped below.
    // `processing_timeout_ms` has no upper bound here.
    if (spec.ready_timeout_ms == 0 || spec.processing_timeout_ms == 0 || spec.shutdown_timeout_ms == 0) {
        return std::unexpected(invalid_configuration("sidecar deadlines must be greater than zero"));
    }
    // A start or a stop waits on these; a bound that could stretch it for days is refused here.
    for (const auto& [name, timeout_ms] : {std::pair{"ready_timeout_ms", spec.ready_timeout_ms},
                                           std::pair{"shutdown_timeout_ms", spec.shutdown_timeout_ms}}) {
        // The cap itself is allowed. The list holds copies of the two values, paired with the
        // parameter names for the message.
        if (timeout_ms > runtime::sidecar::kMaxSidecarTimeoutMs) {
            return std::unexpected(invalid_configuration(
                fmt::format("{} must not exceed {}", name, runtime::sidecar::kMaxSidecarTimeoutMs)));
        }
    }
    // A NUL would cut the program or an argument short at spawn, after the start has committed.
    bool nul = contains_nul(spec.program);
    // `std::string` carries its length, so a NUL kept by `fs_encoded` is still there to be found.
    // After the first hit the remaining arguments are no longer searched.
    for (const std::string& argument : spec.arguments) {
        nul = nul || contains_nul(argument);
    }
    if (nul) {
        return std::unexpected(invalid_configuration("program and arguments must not contain NUL characters"));
    }
    return {};
}

// Conversion, check and construction happen in that order, and the spec is moved into an instance
// only after both earlier steps pass. No Python object therefore holds a refused spec, and since
// its attributes are read-only, `register_sidecar` does not repeat the checks. `type` is the class
// being called, which for a subclass is not `_SidecarProcessSpec` itself.
PyObject* construct_spec(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto spec = convert_spec(args, kwargs);
        if (!spec) {
            return std::unexpected(std::move(spec.error()));
        }
        if (auto checked = check_spec(*spec); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return binding::make_instance(type, std::move(*spec));
    });
}

// The stored program is file-system bytes, so it is turned back into a Python path value and not
// read as plain text.
PyResult<PyRef> spec_program(const SidecarProcessSpec& spec) { return binding::to_python_path(spec.program); }

// Builds a new list on every read, so changing the returned list leaves the spec as it was.
// Decoding uses the same file-system encoding as `fs_encoded`, so each argument comes back as the
// str that was passed in.
PyResult<PyRef> spec_arguments(const SidecarProcessSpec& spec) {
    binding::PyRef list = binding::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spec.arguments.size())));
    if (!list) {
        return binding::pending();
    }
    for (std::size_t i = 0; i < spec.arguments.size(); ++i) {
        const std::string& argument = spec.arguments[i];
        PyObject* item = PyUnicode_DecodeFSDefaultAndSize(argument.data(), static_cast<Py_ssize_t>(argument.size()));
        if (item == nullptr) {
            // Dropping `list` here is fine when half filled: slots not yet set are null, and the
            // list's deallocation skips them.
            return binding::pending();
        }
        // `PyList_SetItem` takes over the reference to `item`, so it must not be released here.
        // The index is always below the size the list was created with.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyResult<PyRef> spec_configuration(const SidecarProcessSpec& spec) { return binding::py_bytes(spec.configuration); }

using Spec = SidecarProcessSpec;
// Plain fields are read directly. The computed entries are those whose stored form needs its own
// conversion: `program` to a path value, `arguments` to a list and `configuration` to bytes.
PyGetSetDef spec_getters[] = {
    binding::read_only<&Spec::id>("id"),
    binding::computed_read_only<Spec, spec_program>("program"),
    binding::computed_read_only<Spec, spec_arguments>("arguments"),
    binding::computed_read_only<Spec, spec_configuration>("configuration"),
    binding::read_only<&Spec::data_capacity_messages>("data_capacity_messages"),
    binding::read_only<&Spec::max_signal_id_bytes>("max_signal_id_bytes"),
    binding::read_only<&Spec::max_role_bytes>("max_role_bytes"),
    binding::read_only<&Spec::max_schema_bytes>("max_schema_bytes"),
    binding::read_only<&Spec::max_payload_bytes>("max_payload_bytes"),
    binding::read_only<&Spec::ready_timeout_ms>("ready_timeout_ms"),
    binding::read_only<&Spec::processing_timeout_ms>("processing_timeout_ms"),
    binding::read_only<&Spec::shutdown_timeout_ms>("shutdown_timeout_ms"),
    binding::end_of_getters,
};

// The `--` line in the doc text makes CPython split off the first part as the class's text
// signature, so it must keep that form.
const binding::TypeDef spec_def{
    .spec_name = "tindervox._native._SidecarProcessSpec",
    .doc = "_SidecarProcessSpec(id, program, arguments=(), configuration=b'', data_capacity_messages=64, "
           "max_signal_id_bytes=256, max_role_bytes=256, max_schema_bytes=1024, max_payload_bytes=1048576, "
           "ready_timeout_ms=5000, processing_timeout_ms=5000, shutdown_timeout_ms=2000)\n--\n\n",
    .basicsize = sizeof(binding::Object<SidecarProcessSpec>),
    .construct = construct_spec,
    .dealloc = binding::dealloc<SidecarProcessSpec>,
    .getters = spec_getters,
};

// ---- _SidecarMessage ----

constexpr std::array<const char*, 9> message_names = {
    "kind", "stream_id", "sequence_number", "timestamp_ns", "signal_id", "payload", "terminal", "role", "schema",
};
// Zero positional parameters make every argument keyword-only. Zero required ones leave the check
// for missing arguments to `convert_message`, which makes it with `required`.
constexpr binding::Signature message_signature{"_SidecarMessage", message_names, 0, 0};

// None gives an empty optional, while an empty str stays a present value, so the two remain
// distinct in the message.
PyResult<std::optional<std::string>> to_optional_text(PyObject* object) {
    if (object == Py_None) {
        return std::optional<std::string>();
    }
    auto text = binding::to_string(object);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::optional(std::move(*text));
}

// A null slot means that the argument was not passed. An explicit None is not null: it gets past
// this check and is judged by the argument's own conversion.
PyResult<void> required(PyObject* value, const char* name) {
    if (value == nullptr) {
        return std::unexpected(
            PyError(ErrorKind::TypeError, fmt::format("_SidecarMessage() missing required argument '{}'", name)));
    }
    return {};
}

PyResult<SidecarMessage> convert_message(PyObject* args, PyObject* kwargs) {
    binding::Parsed<message_names.size()> parsed;
    if (auto result = binding::parse_tuple(message_signature, args, kwargs, parsed.values); !result) {
        return std::unexpected(std::move(result.error()));
    }
    // The first six names, `kind` to `payload`, have no default. The loop relies on their standing
    // before `terminal`, `role` and `schema` in `message_names`. The first one missing is
    // reported, before any value is converted.
    for (std::size_t i = 0; i < 6; ++i) {
        if (auto present = required(parsed[i], message_names[i]); !present) {
            return std::unexpected(std::move(present.error()));
        }
    }
    // The kind is held as text until all the arguments are converted, so a wrong type anywhere,
    // and then an empty `signal_id`, are reported before an unknown kind name.
    std::string kind;
    SidecarMessage message;
    constexpr auto u64 = binding::to_uint<std::uint64_t>;
    PyResult<void> result = convert_into(kind, "kind", parsed[0], binding::to_string);
    if (result) result = convert_into(message.stream_id, "stream_id", parsed[1], u64);
    if (result) result = convert_into(message.sequence_number, "sequence_number", parsed[2], u64);
    if (result) result = convert_into(message.timestamp_ns, "timestamp_ns", parsed[3], u64);
    if (result) result = convert_into(message.signal_id, "signal_id", parsed[4], binding::to_string);
    if (result) result = convert_into(message.payload, "payload", parsed[5], binding::to_byte_values);
    if (result) result = convert_into(message.terminal, "terminal", parsed[6], binding::to_bool);
    if (result) result = convert_into(message.role, "role", parsed[7], to_optional_text);
    if (result) result = convert_into(message.schema, "schema", parsed[8], to_optional_text);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    if (message.signal_id.empty()) {
        return std::unexpected(coded(ErrorKind::ValueError, "sidecar.invalid_message", "signal_id must not be empty"));
    }
    // Finds the name's index in `kind_names`; reaching the table's size means it was not found.
    // For example, "ready" stops at index 1 and "closed" at index 9.
    std::size_t code = 0;
    while (code < kind_names.size() && kind_names[code] != kind) {
        ++code;
    }
    if (code == kind_names.size()) {
        return std::unexpected(coded(ErrorKind::ValueError, "sidecar.invalid_message_kind",
                                     "kind must be signal, ready, error, cancel, close, hello, manifest, configure, "
                                     "observation, or closed"));
    }
    // Wire codes start at one, so index 1 ("ready") becomes code 2 and index 9 ("closed") becomes
    // code 10. The order of `kind_names` is thus part of the wire format and must match the enum's
    // values.
    message.kind = static_cast<SidecarMessageKind>(code + 1);
    return message;
}

PyObject* construct_message(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto message = convert_message(args, kwargs);
        if (!message) {
            return std::unexpected(std::move(message.error()));
        }
        return binding::make_instance(type, std::move(*message));
    });
}

// The reverse of the lookup in `convert_message`: code 2 reads entry 1, "ready". Codes 0 and 11 or
// more give "invalid" instead of reading outside the table. Testing for at least one first also
// keeps `code - 1` from wrapping round.
PyResult<PyRef> message_kind(const SidecarMessage& m) {
    const auto code = static_cast<std::size_t>(m.kind);
    return binding::to_python(code >= 1 && code <= kind_names.size() ? kind_names[code - 1] : "invalid");
}
// The payload is handed out as bytes, though the constructor takes whatever `to_byte_values`
// accepts.
PyResult<PyRef> message_payload(const SidecarMessage& m) { return binding::py_bytes(m.payload); }
PyResult<PyRef> message_terminal(const SidecarMessage& m) { return binding::to_python(m.terminal); }

PyGetSetDef message_getters[] = {
    binding::computed_read_only<SidecarMessage, message_kind>("kind"),
    binding::read_only<&SidecarMessage::stream_id>("stream_id"),
    binding::read_only<&SidecarMessage::sequence_number>("sequence_number"),
    binding::read_only<&SidecarMessage::timestamp_ns>("timestamp_ns"),
    binding::read_only<&SidecarMessage::signal_id>("signal_id"),
    binding::computed_read_only<SidecarMessage, message_payload>("payload"),
    binding::computed_read_only<SidecarMessage, message_terminal>("terminal"),
    binding::read_only<&SidecarMessage::role>("role"),
    binding::read_only<&SidecarMessage::schema>("schema"),
    binding::end_of_getters,
};

const binding::TypeDef message_def{
    .spec_name = "tindervox._native._SidecarMessage",
    .doc = "_SidecarMessage(*, kind, stream_id, sequence_number, timestamp_ns, signal_id, payload, terminal=False, "
           "role=None, schema=None)\n--\n\n",
    .basicsize = sizeof(binding::Object<SidecarMessage>),
    .construct = construct_message,
    .dealloc = binding::dealloc<SidecarMessage>,
    .getters = message_getters,
};

// ---- _SidecarRead ----

PyResult<PyRef> read_status(const SidecarRead& read) {
    // Empty leaves the switch for the return below it, so that every path returns a value, even
    // for a status that is none of the three.
    switch (read.status) {
        case SidecarRead::Status::Item: return binding::to_python(std::string_view("item"));
        case SidecarRead::Status::Empty: break;
        case SidecarRead::Status::Closed: return binding::to_python(std::string_view("closed"));
    }
    return binding::to_python(std::string_view("empty"));
}

// A message is present only when `wait_sidecar` returned an item; for the empty and closed
// statuses the attribute is None. The message is copied, since the read keeps its own, so two
// reads of the attribute do not share one message value.
PyResult<PyRef> read_message(const SidecarRead& read) {
    if (!read.message) {
        return PyRef::borrow(Py_None);
    }
    return python_message(*read.message);
}

// `%R` inserts the repr of the status str, quotes included, as in `_SidecarRead(status='item')`.
// The message is left out.
PyObject* read_repr(PyObject* self) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto status = read_status(binding::value_of<SidecarRead>(self));
        if (!status) {
            return status;
        }
        return binding::checked(PyUnicode_FromFormat("_SidecarRead(status=%R)", status->get()));
    });
}

PyGetSetDef read_getters[] = {
    binding::computed_read_only<SidecarRead, read_status>("status"),
    binding::computed_read_only<SidecarRead, read_message>("message"),
    binding::end_of_getters,
};

// No constructor is given here, nor for the snapshot: their instances come from `python_read` and
// `python_snapshot`.
const binding::TypeDef read_def{
    .spec_name = "tindervox._native._SidecarRead",
    .basicsize = sizeof(binding::Object<SidecarRead>),
    .dealloc = binding::dealloc<SidecarRead>,
    .getters = read_getters,
    .repr = read_repr,
};

// ---- _SidecarSnapshot ----

PyResult<PyRef> snapshot_state(const SessionSidecarMetrics& m) {
    // A state number past the table is shown as its last entry, "failed": 9 gives "reaped", while
    // 10 and 11 both give "failed".
    return binding::to_python(state_names[std::min<std::size_t>(m.state, state_names.size() - 1)]);
}

using Metrics = SessionSidecarMetrics;
PyGetSetDef snapshot_getters[] = {
    binding::read_only<&Metrics::sidecar_id>("sidecar_id"),
    binding::computed_read_only<Metrics, snapshot_state>("state"),
    binding::read_only<&Metrics::state_transitions>("state_transitions"),
    binding::read_only<&Metrics::data_enqueued_total>("data_enqueued_total"),
    binding::read_only<&Metrics::data_received_total>("data_received_total"),
    binding::read_only<&Metrics::data_dropped_total>("data_dropped_total"),
    binding::read_only<&Metrics::protocol_failures_total>("protocol_failures_total"),
    binding::read_only<&Metrics::timeouts_total>("timeouts_total"),
    binding::read_only<&Metrics::forced_kills_total>("forced_kills_total"),
    binding::read_only<&Metrics::reaps_total>("reaps_total"),
    binding::read_only<&Metrics::observations_received_total>("observations_received_total"),
    binding::read_only<&Metrics::errors_received_total>("errors_received_total"),
    binding::read_only<&Metrics::last_error>("last_error"),
    binding::read_only<&Metrics::exit_code>("exit_code"),
    binding::read_only<&Metrics::exit_signal>("exit_signal"),
    binding::end_of_getters,
};

// Answers whether the sidecar has ever been in the named state, as recorded when the snapshot was
// taken. A name's index in `state_names` is its bit: with a mask of 17 (bits 0 and 4), "spawned"
// and "ready" give True and "hello" gives False.
PyObject* visited(PyObject* self, PyObject* state) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto name = binding::argument("state", binding::to_string(state));
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        for (std::size_t bit = 0; bit < state_names.size(); ++bit) {
            if (state_names[bit] == *name) {
                const std::uint64_t mask = binding::value_of<SessionSidecarMetrics>(self).visited_states;
                return binding::to_python(((mask >> bit) & 1U) != 0);
            }
        }
        // A misspelt name raises instead of returning False, which would read as a state not
        // reached.
        return std::unexpected(coded(ErrorKind::ValueError, "sidecar.invalid_state", "unknown sidecar state"));
    });
}

PyMethodDef snapshot_methods[] = {
    {"visited", visited, METH_O, "visited($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const binding::TypeDef snapshot_def{
    .spec_name = "tindervox._native._SidecarSnapshot",
    .basicsize = sizeof(binding::Object<SessionSidecarMetrics>),
    .dealloc = binding::dealloc<SessionSidecarMetrics>,
    .getters = snapshot_getters,
    .methods = snapshot_methods,
};

// ---- Session.register_sidecar ----

constexpr std::array<const char*, 1> register_names = {"spec"};
constexpr binding::Signature register_signature{"register_sidecar", register_names, 1, 1};

}  // namespace

// Joins the engine's text with the code at the variant's index: the third alternative, index 2,
// gets "sidecar.thread_spawn_failed". The assertion beside the table keeps the index within it.
std::string sidecar_error_message(SidecarHostError error) {
    return coded_reason(error_codes[error.value.index()], error.to_string());
}

// For text that is already complete, such as the strings `wait_sidecar` and `sidecar_snapshot`
// fail with; no code is added here.
PyError runtime_error(std::string text) { return PyError(ErrorKind::RuntimeError, std::move(text)); }

// Polls for one message until it gets one, the channel closes, an error comes or the timeout runs
// out. It blocks the calling thread meanwhile. It touches no Python objects, and errors leave as
// plain strings, so it needs no interpreter lock.
std::expected<SidecarRead, std::string> wait_sidecar(RunningSession& session, std::uint64_t sidecar_id,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto received = session.try_receive_sidecar_signal(sidecar_id);
        if (!received) {
            // A closed channel is an expected end of the stream, so it becomes a status the caller
            // can test; other engine errors fail the call.
            if (received.error().is<runtime::sidecar::host_error::ChannelClosed>()) {
                return SidecarRead{SidecarRead::Status::Closed, std::nullopt};
            }
            return std::unexpected(sidecar_error_message(std::move(received.error())));
        }
        if (*received) {
            return SidecarRead{SidecarRead::Status::Item, std::move(**received)};
        }
        // The deadline is tested only after an attempt to receive. A timeout of zero therefore
        // still makes one attempt, and a message that is already waiting is returned even if the
        // deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            return SidecarRead{SidecarRead::Status::Empty, std::nullopt};
        }
        // Keeps the loop from spinning on a core while it waits. A message can be noticed about a
        // millisecond late, and an empty result can come that much after the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Searches the session's metrics for the id and returns a copy of the entry, so the result does
// not change as the sidecar runs on. An id with no entry fails with the foreign-id text.
std::expected<SessionSidecarMetrics, std::string> sidecar_snapshot(const RunningSession& session,
                                                                   std::uint64_t sidecar_id) {
    for (const SessionSidecarMetrics& metrics : session.sidecar_metrics()) {
        if (metrics.sidecar_id == sidecar_id) {
            return metrics;
        }
    }
    return std::unexpected(unknown_sidecar(sidecar_id));
}

// Returns a copy, so the Python spec keeps its value and can be registered again. The type is not
// checked here: callers must pass an instance of `process_spec_type()`, as `register_sidecar`
// makes sure with `to_instance`.
SidecarProcessSpec to_core(PyObject* spec) { return binding::value_of<SidecarProcessSpec>(spec); }

// Also a copy, so sending a message leaves the Python object usable. The argument must be an
// instance of `message_type()`.
SidecarMessage message_of(PyObject* message) { return binding::value_of<SidecarMessage>(message); }

// Null until `register_types` has run, so it is read at the time of each call and not kept from
// earlier.
PyTypeObject* process_spec_type() noexcept { return registered_spec_type; }
PyTypeObject* message_type() noexcept { return registered_message_type; }

PyResult<PyRef> python_message(SidecarMessage message) {
    return binding::make_instance(message_type(), std::move(message));
}

PyResult<PyRef> python_read(SidecarRead read) {
    return binding::make_instance(registered_read_type, std::move(read));
}

// The caller keeps its metrics, so an explicit copy is made for the new instance to own.
PyResult<PyRef> python_snapshot(const SessionSidecarMetrics& metrics) {
    return binding::make_instance(registered_snapshot_type, SessionSidecarMetrics(metrics));
}

// Relies on `session::forward` for the order: the spec is copied out of its Python object first,
// the engine is called under the draft lock next, and the id becomes a Python int after the lock
// is released. Once a start has taken the session, the call fails with the frozen-draft error.
PyObject* register_sidecar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto& state = binding::value_of<session::SessionState>(self);
        return session::forward(
            *state.draft,
            [&]() -> PyResult<SidecarProcessSpec> {
                // Parsing sits inside the convert step, so a wrong argument is reported even when
                // the session has already started.
                binding::Parsed<1> parsed;
                if (auto result = binding::parse_fast(register_signature, args, nargs, kwnames, parsed.values);
                    !result) {
                    return std::unexpected(std::move(result.error()));
                }
                auto spec = binding::argument("spec", binding::to_instance(parsed[0], process_spec_type()));
                if (!spec) {
                    return std::unexpected(std::move(spec.error()));
                }
                // From here on the spec is a plain C++ value, so the step under the draft lock
                // never has to touch a Python object.
                return to_core(*spec);
            },
            [](tindervox::Session& session, SidecarProcessSpec& spec) -> PyResult<std::uint64_t> {
                // Taken before the spec is moved into the engine, after which its fields should
                // not be relied on.
                const std::uint64_t id = spec.id;
                // Any refusal by the engine gives this one error. Its code is not in
                // `error_codes`, which covers only the host errors.
                if (auto registered = session.register_sidecar(std::move(spec)); !registered) {
                    return std::unexpected(coded(ErrorKind::RuntimeError, "sidecar.registration_unavailable",
                                                 "Session sidecar-registration state is unavailable"));
                }
                return id;
            },
            [](std::uint64_t id) { return binding::to_python(id); });
    });
}

// Each type is stored in its variable above as it is added. The first failure ends the loop and is
// returned, leaving the later variables null.
PyResult<void> register_types(PyObject* module) {
    for (const auto& [def, kept] : {std::pair{&spec_def, &registered_spec_type},
                                    std::pair{&message_def, &registered_message_type},
                                    std::pair{&read_def, &registered_read_type},
                                    std::pair{&snapshot_def, &registered_snapshot_type}}) {
        if (auto added = binding::add_type(module, *def, *kept); !added) {
            return added;
        }
    }
    return {};
}

}  // namespace tindervox::python::sidecar
