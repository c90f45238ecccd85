// Each declaration converts its arguments and makes its own checks first, then takes the draft's
// lock for exactly one engine call, and wraps the engine's handle once the lock is released. No
// Python code runs while the draft is locked.
#include "python/declarations.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "python/audio_input.h"
#include "python/binding/convert.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/handles.h"
#include "python/graph/route.h"
#include "python/relay.h"
#include "python/session.h"
#include "python/sources.h"

namespace tindervox::python::declarations {

namespace {

using binding::PyRef;
using binding::PyResult;
using pygraph::method_call;

namespace draft = ::tindervox::session::declaration::draft;
using SessionError = ::tindervox::session::error::SessionError;

// `self` must be a session object whose draft pointer is set, because it is dereferenced
// unchecked. The returned reference is borrowed and is good only while that object keeps its
// draft.
session::Draft& draft_of(PyObject* self) { return *binding::value_of<session::SessionState>(self).draft; }

// Carries an engine result into the Python layer: a failure is translated by `session_error`, a
// success passes its handle through. It is called inside the lambdas given to `declare`, so it
// runs while the draft is locked.
template <class T>
PyResult<T> declared(util::Result<T, SessionError> result) {
    if (!result) return std::unexpected(session_error(std::move(result.error())));
    // `*result` is an lvalue even though `result` is local, so without the move the handle would
    // be copied, or would not compile if it can only be moved.
    return std::move(*result);
}

// Runs `call` on the engine session under the draft's lock, then wraps its handle.
template <class Call, class Wrap>
PyResult<PyRef> declare(PyObject* self, Call&& call, Wrap wrap) {
    // The lock lasts for this statement only. `call` runs inside it and must therefore touch
    // nothing but C++ values, while `wrap`, which makes the Python object, has to stay below.
    auto handle = session::with_session(draft_of(self), std::forward<Call>(call));
    // An error leaves here before `wrap` runs, so no Python object is made for a declaration that
    // failed.
    if (!handle) return std::unexpected(std::move(handle.error()));
    return wrap(std::move(*handle));
}

// A name's position in its array is its index in `parsed`, so reordering names means changing the
// methods that read them. The array length must also agree with the `N` of the `method_call<N>`
// using it.
constexpr std::array<const char*, 1> source_names = {"source"};
constexpr std::array<const char*, 2> typed_source_names = {"source_type_id", "configuration"};
constexpr std::array<const char*, 4> audio_input_names = {"sample_rate_hz", "channels", "capacity_frames",
                                                          "frame_samples_per_channel"};
constexpr std::array<const char*, 1> receiver_names = {"receiver_uri"};
constexpr std::array<const char*, 1> descriptor_names = {"descriptor"};
constexpr std::array<const char*, 2> operator_names = {"operator_id", "configuration"};
// The last number of a signature is how many arguments are required. `audio_input` has 4 names and
// requires 2, so `parsed[2]` and `parsed[3]` can be null and are tested before use, while required
// slots are read directly.
constexpr binding::Signature capture_signature{"capture", source_names, 1, 1};
constexpr binding::Signature source_signature{"source", typed_source_names, 2, 2};
constexpr binding::Signature audio_input_signature{"audio_input", audio_input_names, 4, 2};
constexpr binding::Signature pcm_source_signature{"pcm_source", audio_input_names, 4, 2};
constexpr binding::Signature polled_audio_signature{"polled_audio", {}, 0, 0};
constexpr binding::Signature browser_signature{"browser", receiver_names, 1, 1};
constexpr binding::Signature endpoint_signature{"endpoint", descriptor_names, 1, 1};
constexpr binding::Signature operator_signature{"operator", operator_names, 2, 2};

PyObject* capture(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(capture_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto source = binding::argument("source", sources::declaration_of(parsed[0]));
        if (!source) return std::unexpected(std::move(source.error()));
        // The first dereference opens the result, the second follows what it holds. The selector
        // is not copied: it belongs to the argument, which the caller keeps alive for the whole
        // call, and `to_source()` builds the engine's source from it during the declaration.
        const sources::SourceDeclaration& selector = **source;
        return declare(
            self,
            [&](tindervox::Session& session) { return declared(session.capture(selector.to_source())); },
            pygraph::python_stem);
    });
}

// Both arguments are turned into C++ strings before `declare`, since reading Python objects must
// not happen under the lock. The lambda then moves from them, so it can run only once.
PyObject* source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(source_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto type_id = binding::argument("source_type_id", binding::to_string(parsed[0]));
        if (!type_id) return std::unexpected(std::move(type_id.error()));
        auto configuration = binding::argument("configuration", binding::to_string_map(parsed[1]));
        if (!configuration) return std::unexpected(std::move(configuration.error()));
        return declare(
            self,
            [&](tindervox::Session& session) -> PyResult<draft::SourceInstanceHandle> {
                // The id is built inside the session call, not before it, so if `with_session`
                // fails first, that error is reported and an invalid id goes unmentioned.
                auto id = pygraph::make_source_type_id(std::move(*type_id));
                if (!id) return std::unexpected(std::move(id.error()));
                return declared(session.source(std::string(id->text()),
                                               pygraph::make_source_configuration(std::move(*configuration))));
            },
            pygraph::python_source_instance);
    });
}

// `audio_input` and `pcm_source`: one operation under two names.
PyResult<PyRef> declare_audio_input(PyObject* self, const binding::Parsed<4>& parsed) {
    // Arguments are converted in signature order, so when several are bad the first one is
    // reported. The target types bound the values: `channels` is held in 8 bits and cannot exceed
    // 255.
    auto sample_rate_hz = binding::argument("sample_rate_hz", binding::to_uint<std::uint32_t>(parsed[0]));
    if (!sample_rate_hz) return std::unexpected(std::move(sample_rate_hz.error()));
    auto channels = binding::argument("channels", binding::to_uint<std::uint8_t>(parsed[1]));
    if (!channels) return std::unexpected(std::move(channels.error()));
    // The same default is written in the method table's signature text, so change both together.
    // Only an omitted argument gets it: an explicit None still goes through `to_uint`, unlike
    // `frame_samples_per_channel` below.
    std::uint64_t capacity_frames = 8;
    if (parsed[2] != nullptr) {
        auto value = binding::argument("capacity_frames", binding::to_uint<std::uint64_t>(parsed[2]));
        if (!value) return std::unexpected(std::move(value.error()));
        capacity_frames = *value;
    }
    // Not given, the input fits the session's own frame, whatever its duration.
    const auto& state = binding::value_of<session::SessionState>(self);
    // Used twice: it supplies the default frame size, and it goes into the error if the engine
    // refuses the input.
    const audio_input::InputFormat session_format{state.sample_rate_hz, state.channels,
                                                  state.frame_samples_per_channel};
    // The default is a sample count and is not rescaled to the requested rate. In a session of
    // 48000 Hz with 480 samples per frame, an input at 24000 Hz that omits the argument also gets
    // 480.
    std::uint64_t frame_samples = session_format.frame_samples_per_channel;
    // None counts as omitted here because the published signature gives None as the default.
    if (parsed[3] != nullptr && parsed[3] != Py_None) {
        auto value = binding::argument("frame_samples_per_channel", binding::to_uint<std::uint64_t>(parsed[3]));
        if (!value) return std::unexpected(std::move(value.error()));
        frame_samples = *value;
    }
    // Builds the engine configuration before the lock is taken, so values refused here never reach
    // the session.
    auto config = audio_input::configuration(*sample_rate_hz, *channels, capacity_frames, frame_samples);
    if (!config) return std::unexpected(std::move(config.error()));
    return declare(
        self,
        [&](tindervox::Session& session) -> PyResult<PcmSource> {
            // `declared` is not used here because `declaration_error` needs more than the engine's
            // error: it also takes the requested format, with `frame_samples` after defaulting,
            // and the session's own format.
            auto declared_source = session.audio_input(*config);
            if (!declared_source) {
                return std::unexpected(
                    audio_input::declaration_error(declared_source.error(), {*sample_rate_hz, *channels, frame_samples},
                                                  session_format));
            }
            return std::move(*declared_source);
        },
        audio_input::python_audio_input);
}

// Named apart from the `audio_input` namespace used above. It differs from `pcm_source` only in
// the signature passed, which carries the method's own name.
PyObject* audio_input_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<4>(audio_input_signature, args, nargs, kwnames,
                          [&](const auto& parsed) { return declare_audio_input(self, parsed); });
}

PyObject* pcm_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<4>(pcm_source_signature, args, nargs, kwnames,
                          [&](const auto& parsed) { return declare_audio_input(self, parsed); });
}

// Even without parameters the call goes through `method_call`, with an empty signature, so
// argument handling and error returns follow the same path as in the other methods.
PyObject* polled_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<0>(polled_audio_signature, args, nargs, kwnames, [&](const auto&) -> PyResult<PyRef> {
        return declare(
            self, [](tindervox::Session& session) { return declared(session.polled_audio()); }, pygraph::python_endpoint);
    });
}

PyObject* browser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(browser_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto uri = binding::argument("receiver_uri", binding::to_string(parsed[0]));
        if (!uri) return std::unexpected(std::move(uri.error()));
        // Checked before `declare`, so an empty URI is refused without locking the draft.
        if (auto blank = validate_nonempty("receiver URI", *uri); !blank) return std::unexpected(std::move(blank.error()));
        return declare(
            self,
            [&](tindervox::Session& session) { return declared(session.draft().browser(std::move(*uri))); },
            pygraph::python_endpoint);
    });
}

// The engine receives its own copy of the descriptor, moved in by the lambda, so the Python object
// is left unchanged and can be passed to another call.
PyObject* endpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(endpoint_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // The copy is made before the lock: it reads only the descriptor's C++ value.
        auto descriptor = binding::argument("descriptor", pygraph::endpoint_descriptor_of(parsed[0]));
        if (!descriptor) return std::unexpected(std::move(descriptor.error()));
        return declare(
            self,
            [&](tindervox::Session& session) { return declared(session.endpoint(std::move(*descriptor))); },
            pygraph::python_endpoint);
    });
}

// `operator` is a C++ keyword, so the function has another name and only the method table
// publishes it as `operator`.
PyObject* operator_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(operator_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto operator_id = binding::argument("operator_id", binding::to_string(parsed[0]));
        if (!operator_id) return std::unexpected(std::move(operator_id.error()));
        // This reads Python objects and so must stay outside the lambda. Only the resulting C++
        // items cross into the locked call.
        auto configuration = binding::argument("configuration", pygraph::to_configuration_items(parsed[1]));
        if (!configuration) return std::unexpected(std::move(configuration.error()));
        return declare(
            self,
            [&](tindervox::Session& session) -> PyResult<draft::OperatorInstanceHandle> {
                // Like the id in `source`, the operator is made during the session call, and it
                // consumes both converted arguments. If making it fails, `add_operator` is not
                // reached and the session gains nothing.
                auto op = pygraph::make_operator(std::move(*operator_id), std::move(*configuration));
                if (!op) return std::unexpected(std::move(op.error()));
                return declared(session.add_operator(std::move(*op)));
            },
            pygraph::python_operator_instance);
    });
}

// Each text follows CPython's `name($self, ...)`, `--`, blank line form, from which
// `__text_signature__` is taken; a malformed one is shown as plain documentation instead. The
// defaults in it are only text and must match the code. There is no null entry at the end, so the
// table cannot be handed to CPython as it stands.
const PyMethodDef method_table[] = {
    {"capture", pygraph::fast_method(capture), pygraph::fast_call, "capture($self, source)\n--\n\n"},
    {"source", pygraph::fast_method(source), pygraph::fast_call, "source($self, source_type_id, configuration)\n--\n\n"},
    {"audio_input", pygraph::fast_method(audio_input_method), pygraph::fast_call,
     "audio_input($self, sample_rate_hz, channels, capacity_frames=8, frame_samples_per_channel=None)\n--\n\n"},
    {"pcm_source", pygraph::fast_method(pcm_source), pygraph::fast_call,
     "pcm_source($self, sample_rate_hz, channels, capacity_frames=8, frame_samples_per_channel=None)\n--\n\n"},
    {"polled_audio", pygraph::fast_method(polled_audio), pygraph::fast_call, "polled_audio($self)\n--\n\n"},
    {"browser", pygraph::fast_method(browser), pygraph::fast_call, "browser($self, receiver_uri)\n--\n\n"},
    {"endpoint", pygraph::fast_method(endpoint), pygraph::fast_call, "endpoint($self, descriptor)\n--\n\n"},
    {"operator", pygraph::fast_method(operator_method), pygraph::fast_call,
     "operator($self, operator_id, configuration)\n--\n\n"},
    {"relay", pygraph::fast_method(relay::declare), pygraph::fast_call,
     "relay($self, relay_url, relay_session_id, source_token, ice_servers=None)\n--\n\n"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no change here, and it stays valid
// because the table has static storage. A caller that builds a type from it must add the
// terminating null entry.
std::span<const PyMethodDef> methods() noexcept { return method_table; }

}  // namespace tindervox::python::declarations
