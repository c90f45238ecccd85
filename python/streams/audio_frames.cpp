// The audio classes. A frame keeps its samples as one bytes object made once, which `samples_f32le`
// hands out itself and `samples` views; a batch shares its frame objects, never copies them.
#include "python/streams/audio_frames.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/binding/values.h"

namespace tindervox::python::streams {

namespace {

using binding::ErrorKind;
using binding::PyError;
using binding::PyRef;
using binding::PyResult;
using binding::read_only;

// The three type pointers are null until register_types hands them to add_type. The functions that
// make objects read them through kept_type, which can fail, so registration has to come first.
PyTypeObject* clock_domain_type = nullptr;
PyTypeObject* audio_frame_type = nullptr;
PyTypeObject* audio_batch_type = nullptr;

// --- ClockDomainDescriptor ---

struct ClockDomain {
    std::uint32_t id = 0;
    // Both views point at string literals from clock_domain_of, which live as long as the program;
    // text with a shorter life must not be put here.
    std::string_view kind;
    std::string_view origin;
    // Absent only for clock 0, which promises no tick rate.
    std::optional<std::uint64_t> tick_rate_hz;

    // Compares all four fields, though for descriptors made by clock_domain_of the id alone
    // already settles the result.
    friend bool operator==(const ClockDomain&, const ClockDomain&) = default;
};

// One tick per nanosecond, the unit of the frame's `_ns` times.
constexpr std::uint64_t nanosecond_ticks_hz = 1'000'000'000;

// An unlisted id is kept in the descriptor: 7 and 8 are both "provider-defined" but compare
// unequal.
ClockDomain clock_domain_of(std::uint32_t clock_id) {
    switch (clock_id) {
        case 0: return {0, "unspecified", "unspecified", std::nullopt};
        case 1: return {1, "process-monotonic", "process-start", nanosecond_ticks_hz};
        default: return {clock_id, "provider-defined", "provider-defined", nanosecond_ticks_hz};
    }
}

// Equality only: ordering is left to Python, which refuses it, and with no hash of its own the
// class is unhashable.
PyObject* clock_compare(PyObject* self, PyObject* other, int op) {
    // The type check has to precede value_of, which reads the object as a ClockDomain. With
    // NotImplemented for a foreign type, Python tries the other operand and then falls back to
    // identity for == and !=.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, clock_domain_type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal = binding::value_of<ClockDomain>(self) == binding::value_of<ClockDomain>(other);
    // Comparing the two truths covers both operators: for Py_NE on unequal clocks, false == false
    // gives True.
    return PyBool_FromLong(equal == (op == Py_EQ) ? 1 : 0);
}

PyGetSetDef clock_getters[] = {
    read_only<&ClockDomain::id>("id"),
    read_only<&ClockDomain::kind>("kind"),
    read_only<&ClockDomain::origin>("origin"),
    read_only<&ClockDomain::tick_rate_hz>("tick_rate_hz"),
    binding::end_of_getters,
};

const binding::TypeDef clock_domain_def{
    .spec_name = "tindervox._native.ClockDomainDescriptor",
    .basicsize = sizeof(binding::Object<ClockDomain>),
    .dealloc = binding::dealloc<ClockDomain>,
    .getters = clock_getters,
    .compare = clock_compare,
};

// --- AudioFrame ---

struct PythonAudioFrame {
    // Its sample vector is empty: the samples live in `samples_f32le`.
    OwnedAudioFrame frame;
    // A strong reference held for the life of the frame. Memoryviews made from it hold their own,
    // so they stay valid after the frame is gone.
    PyRef samples_f32le;
};

// Builds a getter that follows two member steps, from the Python value to its `frame` and then to
// `Field`, so the copied struct needs no second set of accessors.
template <auto Field>
constexpr PyGetSetDef frame_field(const char* name) {
    return read_only<&PythonAudioFrame::frame, Field>(name);
}

// Each read makes a new memoryview over the same bytes object; the samples are not copied.
PyObject* get_samples(PyObject* self, void*) {
    return binding::entry_object(
        [&] { return read_only_view(binding::value_of<PythonAudioFrame>(self).samples_f32le.get()); });
}

// Returns another reference to the one stored object, so repeated reads yield the identical bytes
// object and the frame keeps its own reference.
PyObject* get_samples_f32le(PyObject* self, void*) {
    return binding::entry_object(
        [&]() -> PyResult<PyRef> { return binding::value_of<PythonAudioFrame>(self).samples_f32le; });
}

// The same for every frame, as f32_samples_to_le_bytes is what writes the samples; a change to
// that encoding has to change this text too.
PyObject* get_sample_format(PyObject*, void*) {
    return binding::entry_object([] { return binding::to_python(std::string_view("f32le")); });
}

// Builds a descriptor on each read, so two reads of `clock` are equal by == without being the same
// object.
PyObject* get_clock(PyObject* self, void*) {
    return binding::entry_object(
        [&] { return python_clock_domain(binding::value_of<PythonAudioFrame>(self).frame.clock_id); });
}

PyGetSetDef frame_getters[] = {
    frame_field<&OwnedAudioFrame::sample_rate_hz>("sample_rate_hz"),
    frame_field<&OwnedAudioFrame::channel_count>("channel_count"),
    frame_field<&OwnedAudioFrame::session_id>("session_id"),
    frame_field<&OwnedAudioFrame::stream_id>("stream_id"),
    frame_field<&OwnedAudioFrame::source_id>("source_id"),
    frame_field<&OwnedAudioFrame::stem_id>("stem_id"),
    frame_field<&OwnedAudioFrame::clock_id>("clock_id"),
    frame_field<&OwnedAudioFrame::timestamp_start_ns>("timestamp_start_ns"),
    frame_field<&OwnedAudioFrame::duration_ns>("duration_ns"),
    frame_field<&OwnedAudioFrame::source_generation>("source_generation"),
    frame_field<&OwnedAudioFrame::discontinuity_epoch>("discontinuity_epoch"),
    frame_field<&OwnedAudioFrame::permission_epoch>("permission_epoch"),
    frame_field<&OwnedAudioFrame::output_generation_id>("output_generation_id"),
    frame_field<&OwnedAudioFrame::endpoint_id>("endpoint_id"),
    frame_field<&OwnedAudioFrame::connector_id>("connector_id"),
    frame_field<&OwnedAudioFrame::route_id>("route_id"),
    frame_field<&OwnedAudioFrame::route_enqueued_at_ns>("route_enqueued_at_ns"),
    frame_field<&OwnedAudioFrame::route_received_at_ns>("route_received_at_ns"),
    frame_field<&OwnedAudioFrame::endpoint_enqueued_at_ns>("endpoint_enqueued_at_ns"),
    frame_field<&OwnedAudioFrame::polled_at_ns>("polled_at_ns"),
    {"samples", get_samples, nullptr, nullptr, nullptr},
    {"samples_f32le", get_samples_f32le, nullptr, nullptr, nullptr},
    frame_field<&OwnedAudioFrame::sample_count>("sample_count"),
    {"sample_format", get_sample_format, nullptr, nullptr, nullptr},
    frame_field<&OwnedAudioFrame::sequence_number>("sequence_number"),
    {"clock", get_clock, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

PyObject* frame_repr(PyObject* self) {
    return binding::entry_object([&] {
        const OwnedAudioFrame& f = binding::value_of<PythonAudioFrame>(self).frame;
        // Shows the identity and shape of the frame, never its samples. channel_count is an 8-bit
        // integer, which fmt prints as a number and not as a character.
        return binding::to_python(fmt::format(
            "AudioFrame(stem_id={}, source_id={}, sequence_number={}, timestamp_start_ns={}, sample_count={}, "
            "sample_rate_hz={}, channel_count={}, discontinuity_epoch={})",
            f.stem_id, f.source_id, f.sequence_number, f.timestamp_start_ns, f.sample_count, f.sample_rate_hz,
            f.channel_count, f.discontinuity_epoch));
    });
}

// basicsize and dealloc must name the same value type, since the C++ value lives inside the Python
// object and has to be destroyed as what it was built as. The other two definitions keep the same
// pairing.
const binding::TypeDef audio_frame_def{
    .spec_name = "tindervox._native.AudioFrame",
    .basicsize = sizeof(binding::Object<PythonAudioFrame>),
    .dealloc = binding::dealloc<PythonAudioFrame>,
    .getters = frame_getters,
    .repr = frame_repr,
};

// --- AudioBatch ---

struct PythonAudioBatch {
    // Strong references, so a frame taken out of the batch outlives it.
    std::vector<PyRef> frames;
};

// Makes a new list on each call, holding the same frame objects; a caller who changes the list
// leaves the batch as it was.
PyResult<PyRef> frame_list(const PythonAudioBatch& batch) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batch.frames.size())));
    if (!list) {
        return binding::pending();
    }
    for (std::size_t i = 0; i < batch.frames.size(); ++i) {
        // PyList_SetItem takes the new reference over.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyRef(batch.frames[i]).release());
    }
    return list;
}

Py_ssize_t batch_length(PyObject* self) {
    return static_cast<Py_ssize_t>(binding::value_of<PythonAudioBatch>(self).frames.size());
}

// A mapping subscript rather than a sequence item: CPython adds the length to a negative index
// before calling a sequence item, which would adjust it a second time here.
PyObject* batch_item(PyObject* self, PyObject* key) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto index = binding::argument("index", binding::to_signed(key));
        if (!index) {
            return std::unexpected(std::move(index.error()));
        }
        const auto& frames = binding::value_of<PythonAudioBatch>(self).frames;
        const auto length = static_cast<std::int64_t>(frames.size());
        // With length 3, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is refused below,
        // as 3 is. Adding a length to a negative number cannot overflow.
        const std::int64_t position = *index < 0 ? *index + length : *index;
        if (position < 0 || position >= length) {
            return std::unexpected(PyError(ErrorKind::IndexError, "audio batch index out of range"));
        }
        return frames[static_cast<std::size_t>(position)];
    });
}

PyObject* batch_iter(PyObject* self) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto list = frame_list(binding::value_of<PythonAudioBatch>(self));
        if (!list) {
            return list;
        }
        // Iterates over a private list rather than the batch. The list iterator holds its own
        // reference, so the list lives on when the local one is dropped.
        return binding::checked(PyObject_GetIter(list->get()));
    });
}

PyObject* batch_frames(PyObject* self, PyObject*) {
    return binding::entry_object([&] { return frame_list(binding::value_of<PythonAudioBatch>(self)); });
}

// CPython takes the part of the doc text before "--" as the signature for introspection, so its
// exact layout, with the blank line at the end, matters.
PyMethodDef batch_methods[] = {
    {"frames", batch_frames, METH_NOARGS, "frames($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const binding::TypeDef audio_batch_def{
    .spec_name = "tindervox._native.AudioBatch",
    .basicsize = sizeof(binding::Object<PythonAudioBatch>),
    .dealloc = binding::dealloc<PythonAudioBatch>,
    .methods = batch_methods,
    .length = batch_length,
    .subscript = batch_item,
    .iter = batch_iter,
};

}  // namespace

namespace {

// Copies the samples into a new bytes object and leaves the frame alone. For an empty frame the
// data pointer may be null, which CPython accepts together with size 0 and answers with empty
// bytes.
PyResult<PyRef> samples_bytes(const OwnedAudioFrame& frame) {
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.samples.data()),
                                                         static_cast<Py_ssize_t>(frame.samples.size())));
    if (!bytes) {
        return binding::pending();
    }
    return bytes;
}

}  // namespace

PyResult<PyRef> python_audio_frame(OwnedAudioFrame&& frame) {
    auto type = binding::kept_type(audio_frame_type, "AudioFrame");
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    // Made before the frame is altered, so a failed allocation leaves the caller's frame with its
    // samples.
    auto bytes = samples_bytes(frame);
    if (!bytes) {
        return bytes;
    }
    // Swapping with a temporary frees the memory. With clear() the capacity would remain and move
    // into the Python object, doubling the memory held for each frame.
    std::vector<std::byte>().swap(frame.samples);
    return binding::make_instance(*type, PythonAudioFrame{std::move(frame), std::move(*bytes)});
}

PyResult<PyRef> python_audio_frame_keeping_samples(OwnedAudioFrame& frame) {
    auto type = binding::kept_type(audio_frame_type, "AudioFrame");
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    auto bytes = samples_bytes(frame);
    if (!bytes) {
        return bytes;
    }
    // The Python object gets every field but the samples, which it holds as bytes.
    std::vector<std::byte> kept = std::move(frame.samples);
    // A moved-from vector is valid but of unspecified content, so it is emptied explicitly before
    // the copy below.
    frame.samples.clear();
    // Copied while the samples are set aside, so this duplicates only the small fields and not the
    // audio.
    OwnedAudioFrame fields = frame;
    // Given back before the Python object is made, so the caller's frame is whole again even if
    // make_instance fails.
    frame.samples = std::move(kept);
    return binding::make_instance(*type, PythonAudioFrame{std::move(fields), std::move(*bytes)});
}

PyResult<PyRef> python_audio_batch(std::optional<std::vector<OwnedAudioFrame>>&& frames) {
    // Only a missing batch becomes None; an engaged but empty vector goes on to an AudioBatch of
    // length 0.
    if (!frames) {
        return PyRef::borrow(Py_None);
    }
    auto type = binding::kept_type(audio_batch_type, "AudioBatch");
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    PythonAudioBatch batch;
    batch.frames.reserve(frames->size());
    for (OwnedAudioFrame& frame : *frames) {
        auto made = python_audio_frame(std::move(frame));
        if (!made) {
            // Returning drops the references gathered in `batch`. The source frames converted so
            // far have already given up their samples, so the same vector cannot be used for a
            // second try.
            return std::unexpected(std::move(made.error()));
        }
        batch.frames.push_back(std::move(*made));
    }
    return binding::make_instance(*type, std::move(batch));
}

PyResult<PyRef> python_clock_domain(std::uint32_t clock_id) {
    auto type = binding::kept_type(clock_domain_type, "ClockDomainDescriptor");
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    return binding::make_instance(*type, clock_domain_of(clock_id));
}

PyResult<PyRef> read_only_view(PyObject* bytes) {
    // A bytes object's buffer is read-only, and so is every view of it.
    return binding::checked(PyMemoryView_FromObject(bytes));
}

PyResult<void> register_types(PyObject* module) {
    // Stops at the first type that cannot be added and passes its error on; types added before it
    // are not taken back here.
    if (auto added = binding::add_type(module, clock_domain_def, clock_domain_type); !added) {
        return added;
    }
    if (auto added = binding::add_type(module, audio_frame_def, audio_frame_type); !added) {
        return added;
    }
    return binding::add_type(module, audio_batch_def, audio_batch_type);
}

}  // namespace tindervox::python::streams
