// The three classes of pushed PCM input. A write converts and checks the caller's buffer, then,
// under the input's own lock, borrows one pooled frame buffer, copies the samples into it once and
// sends it; nothing on that path allocates, blocks or lets go of the interpreter lock. The input's
// lock is only ever taken with the interpreter lock held, so it is never contended for long.
#include "python/audio_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/model/graph/overloaded.h"
#include "engine/util/poisonable_mutex.h"
#include "python/binding/convert.h"
#include "python/binding/float_samples.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/class_slot.h"
#include "python/graph/handles.h"
#include "python/owner_process.h"

namespace tindervox::python::audio_input {

namespace {

using binding::PyRef;
using binding::PyResult;
using pygraph::ClassSlot;

namespace draft = ::tindervox::session::declaration::draft;

// Configuration and buffer refusals are raised from several places below; sharing the constants
// keeps the code the same whichever check fails first.
constexpr std::string_view invalid_configuration_code = "audio_input.invalid_configuration";
constexpr std::string_view invalid_buffer_code = "audio_input.invalid_buffer";

// The writer and the output handle behind the input's lock; the ids never change.
struct Guarded {
    // Both parts are taken by value and moved in, so python_audio_input can hand over its source
    // without copying.
    Guarded(pcm::AudioInput input, draft::SourceOutputHandle output)
        : input(std::move(input)), output(std::move(output)) {}

    // Checked before the mutex is locked, so it must stay readable without the lock.
    OwnerProcess owner;
    util::PoisonableMutex mutex;
    pcm::AudioInput input;
    draft::SourceOutputHandle output;
};

// The lock and what it guards sit on the heap, so an InputValue can be moved into its Python
// object while the mutex keeps its address. The ids are kept outside Guarded so that their getters
// need no lock.
struct InputValue {
    std::unique_ptr<Guarded> guarded;
    std::uint64_t source_id = 0;
    std::uint64_t stream_id = 0;
};

// A copy taken at one moment: the engine's own observations, and two counters that the input
// reports separately. Nothing updates it later, so a caller who wants fresh numbers asks for a new
// one.
struct ObservationsValue {
    pcm::AudioInputObservations engine;
    std::uint64_t discarded_output_frames_total = 0;
    std::uint64_t cancelled_output_writes_total = 0;
};

// Carries its own owner check because it is used without going through with_input: cancelling
// takes no input lock and needs no reference to the input's Python object.
struct GenerationValue {
    OwnerProcess owner;
    pcm::AudioOutput output;
};

// Declared ahead of their definitions because the two depend on each other: the methods below make
// objects of these classes, while the classes are defined from tables that name the methods.
extern ClassSlot input_class;
extern ClassSlot observations_class;
extern ClassSlot generation_class;

// Reported when an earlier holder of the lock left by an exception, so the guarded state may be
// half changed.
PyError state_unavailable() {
    return coded(ErrorKind::RuntimeError, "audio_input.state_unavailable", "audio input state is unavailable");
}

// The input's lock with its poisoning reported, refused in a forked child before the lock is
// touched; the caller holds the interpreter lock throughout.
template <class F>
auto with_input(PyObject* self, F&& step) -> decltype(step(std::declval<Guarded&>())) {
    Guarded& guarded = *binding::value_of<InputValue>(self).guarded;
    // This has to come before the lock. A fork copies a mutex in whatever state it had, and if
    // another thread held it, that thread does not exist in the child and would never unlock it.
    if (auto owned = guarded.owner.check(); !owned) return std::unexpected(std::move(owned.error()));
    auto guard = guarded.mutex.lock();
    // Poisoning is reported on each later call instead of being cleared, so an input whose holder
    // failed refuses writes, observations and even close.
    if (guard.poisoned()) return std::unexpected(state_unavailable());
    // The guard lives until the step's result has been built, so a step must return values and not
    // references into guarded. A step must not call with_input on the same input either, as the
    // lock is already held.
    return step(guarded);
}

// ---- Refused writes ----

PyError write_error(const pcm::AudioOutputWriteError& error) {
    namespace e = pcm::audio_output_write_error;
    // Built once, before the visit, because the handlers differ only in exception type and code.
    // What the caller passed wrongly becomes a ValueError; the state of the input or of the output
    // generation becomes a RuntimeError.
    const std::string message = error.to_string();
    return std::visit(graph::detail::Overloaded{
                          [&](const e::Full&) { return coded(ErrorKind::RuntimeError, "audio_input.full", message); },
                          [&](const e::Closed&) { return coded(ErrorKind::RuntimeError, "audio_input.closed", message); },
                          [&](const e::Cancelled&) {
                              return coded(ErrorKind::RuntimeError, "audio_input.cancelled", message);
                          },
                          [&](const e::OutputCancelled&) {
                              return coded(ErrorKind::RuntimeError, "audio_input.output_cancelled", message);
                          },
                          [&](const e::ForeignOutput&) {
                              return coded(ErrorKind::ValueError, "audio_input.wrong_output_input", message);
                          },
                          [&](const e::Buffer&) { return coded(ErrorKind::ValueError, invalid_buffer_code, message); },
                      },
                      error.value());
}

// Every refusal of a plain write can also be held by the wider output-write error, so it is
// rewrapped and mapped by the overload above. An alternative added to the narrow type alone would
// fail to compile here.
PyError write_error(const pcm::AudioInputWriteError& error) {
    return write_error(
        std::visit([](const auto& refusal) { return pcm::AudioOutputWriteError(refusal); }, error.value()));
}

// ---- The samples argument ----

// The caller's float32 samples; a strided or empty buffer is refused with this unit's code.
PyResult<std::span<const float>> samples_of(const binding::FloatSamples& buffer) {
    // The element type is checked before the layout, so a buffer with both problems is reported
    // for its type.
    if (auto floats = buffer.check_floats(); !floats) return std::unexpected(std::move(floats.error()));
    if (!buffer.contiguous()) {
        return std::unexpected(
            coded(ErrorKind::ValueError, invalid_buffer_code, "samples must be a C-contiguous float32 buffer"));
    }
    // The span does not own the samples. It may be used only while the FloatSamples it came from
    // is alive, which try_write ensures by keeping that object as a local for the whole write.
    return buffer.floats();
}

// ---- _AudioInput ----

constexpr std::array<const char*, 3> try_write_names = {"samples", "discontinuity", "generation"};
// The order of the names fixes the positions that try_write reads: parsed[0] is samples, parsed[1]
// discontinuity and parsed[2] generation. Only samples is required, and the other two are
// keyword-only, as the text signature in input_methods says.
constexpr binding::Signature try_write_signature{"try_write", try_write_names, 1, 1};
constexpr binding::Signature begin_output_signature{"begin_output", {}, 0, 0};
constexpr binding::Signature observations_signature{"observations", {}, 0, 0};
constexpr binding::Signature close_signature{"close", {}, 0, 0};

// An omitted argument and an explicit None both give a null pointer, which write takes as a send
// without a generation. Otherwise the pointer leads into the Python object, so it is good only
// while the caller's arguments keep that object alive.
PyResult<const pcm::AudioOutput*> generation_of(PyObject* object) {
    if (object == nullptr || object == Py_None) return nullptr;
    // The slot's type can be null, and PyObject_TypeCheck must not be given a null type. In that
    // case any object is refused as the wrong kind. Instances of subclasses pass the check.
    if (generation_class.type() != nullptr && PyObject_TypeCheck(object, generation_class.type())) {
        return &binding::value_of<GenerationValue>(object).output;
    }
    return std::unexpected(
        binding::prefixed("argument 'generation': ", binding::wrong_kind("_OutputGeneration or None", object)));
}

// A refusal as closed says why: the host's own close, or a session that let go of the input.
PyError closed_error(const Guarded& guarded, std::string message) {
    // The engine's message stays in front, and the added clause tells two situations apart that
    // share the code audio_input.closed: the program closed the input itself, or nothing is left
    // to read it. Must be called with the input's lock held, since it reads the guarded input.
    message += guarded.input.closed_by_host()
                   ? ": close() ended it, and a closed input takes no more writes"
                   : ": its Session is gone (released or garbage-collected) or has ended, so nothing reads this "
                     "input; keep a reference to the Session while you write to its inputs";
    return coded(ErrorKind::RuntimeError, "audio_input.closed", std::move(message));
}

// A template because plain sends and sends for a generation fail with different error types.
// Closed is picked out first to get the longer explanation; the rest goes to whichever write_error
// overload fits the type.
template <class Error>
PyError refusal(const Guarded& guarded, const Error& error) {
    if (std::holds_alternative<pcm::audio_input_write_error::Closed>(error.value())) {
        return closed_error(guarded, error.to_string());
    }
    return write_error(error);
}

// Checks the samples, then copies and sends one frame; the acquired buffer goes back to the pool
// on every refusal. The samples are checked first: a frame the caller must mend is named as such
// whatever the input's state.
PyResult<void> write(Guarded& guarded, std::span<const float> samples, bool discontinuity,
                     const pcm::AudioOutput* generation) {
    // Runs before a buffer is acquired, so a malformed frame uses up no pool slot and is reported
    // as malformed even when the input is full or closed.
    if (auto checked = guarded.input.check_samples(samples); !checked) {
        const std::uint64_t capacity = guarded.input.config().samples_per_frame();
        // A frame that fits but was still refused has some other fault, which the engine's own
        // message describes. Only frames that are too long get the extended text below.
        if (samples.size() <= capacity) {
            return std::unexpected(coded(ErrorKind::ValueError, invalid_buffer_code, checked.error().to_string()));
        }
        // Built only for its wording and never returned as an error itself, so that the message
        // carries both the size given and the size allowed.
        const frame::AudioBufferWriteError too_many{samples.size(), static_cast<std::uint32_t>(capacity)};
        // A frame of the wrong channel count is the usual cause: say what one frame holds.
        const unsigned channels = guarded.input.config().channels();
        // The capacity counts the samples of all channels together, hence the division. With a
        // capacity of 960 and 2 channels the text says "480 samples per channel, 2 channels"; with
        // 1 channel the plural "s" is dropped.
        return std::unexpected(coded(
            ErrorKind::ValueError, invalid_buffer_code,
            fmt::format("{}: one frame of this input is {} samples per channel, {} channel{}, interleaved",
                        too_many.to_string(), capacity / channels, channels, channels == 1 ? "" : "s")));
    }
    // Does not wait for a free buffer: a refusal goes straight back to the caller as an exception,
    // and retrying is up to them.
    auto acquired = guarded.input.try_acquire();
    if (!acquired) return std::unexpected(refusal(guarded, acquired.error()));
    pcm::AudioInputBuffer buffer = std::move(*acquired);
    // The size has already been checked, but the copy reports its own result and that is honoured
    // too. Returning here destroys the local buffer, which releases its slot.
    if (auto copied = buffer.try_copy_from_slice(samples); !copied) {
        return std::unexpected(coded(ErrorKind::ValueError, invalid_buffer_code, copied.error().to_string()));
    }
    // Set on every write, false included, so the flag never depends on what the buffer carried
    // when it was acquired.
    buffer.set_discontinuity(discontinuity);
    if (generation == nullptr) {
        // The buffer is moved into the send and must not be touched afterwards. The send's error
        // is a wrapper, and the refusal itself is its error member.
        if (auto sent = guarded.input.try_send(std::move(buffer)); !sent) {
            return std::unexpected(refusal(guarded, sent.error().error));
        }
        return {};
    }
    // Beyond the refusals of a plain send, this one can fail because the generation was cancelled
    // or because it belongs to another input; write_error gives each its own code.
    if (auto sent = guarded.input.try_send_for_output(*generation, std::move(buffer)); !sent) {
        return std::unexpected(refusal(guarded, sent.error().error));
    }
    return {};
}

// All the arguments are converted before the input's lock is taken, because conversion can run
// Python code. That also means a bad argument is reported ahead of a forked process, a poisoned
// lock or a closed input.
PyObject* try_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<3>(try_write_signature, args, nargs, kwnames,
                                   [&](const auto& parsed) -> PyResult<PyRef> {
        // Must be declared before samples and stay in scope until the write returns, as the span
        // points into the memory it holds.
        binding::FloatSamples buffer;
        if (auto got = buffer.get(parsed[0], "samples"); !got) return std::unexpected(std::move(got.error()));
        auto samples = samples_of(buffer);
        if (!samples) return std::unexpected(std::move(samples.error()));
        bool discontinuity = false;
        // Null means the keyword was not given, and the default of False stands.
        if (parsed[1] != nullptr) {
            auto flag = binding::argument("discontinuity", binding::to_bool(parsed[1]));
            if (!flag) return std::unexpected(std::move(flag.error()));
            discontinuity = *flag;
        }
        auto generation = generation_of(parsed[2]);
        if (!generation) return std::unexpected(std::move(generation.error()));

        // Samples and generation are borrowed here without copying. Both outlive the call: the
        // first through the local buffer, the second through the caller's own arguments.
        auto written = with_input(self, [&](Guarded& guarded) { return write(guarded, *samples, discontinuity, *generation); });
        if (!written) return std::unexpected(std::move(written.error()));
        return PyRef::borrow(Py_None);
    });
}

// The returned object is what try_write accepts as generation and what cancel acts on. Every
// successful call starts a generation of its own in the engine.
PyObject* begin_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<0>(begin_output_signature, args, nargs, kwnames, [&](const auto&) -> PyResult<PyRef> {
        auto output = with_input(self, [](Guarded& guarded) -> PyResult<pcm::AudioOutput> {
            auto begun = guarded.input.begin_output_generation();
            if (!begun) {
                // The engine's failure value is not inspected, since reaching the limit is the one
                // outcome reported here.
                return std::unexpected(coded(ErrorKind::RuntimeError, "audio_input.output_generation_limit",
                                             to_string(frame::OutputGenerationError::LimitReached)));
            }
            return std::move(*begun);
        });
        if (!output) return std::unexpected(std::move(output.error()));
        // The Python object is made after with_input has returned, so no object creation happens
        // while the input's lock is held. The fresh OwnerProcess ties the generation to the
        // process that began it.
        return generation_class.make(GenerationValue{OwnerProcess(), std::move(*output)});
    });
}

PyObject* observations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<0>(observations_signature, args, nargs, kwnames, [&](const auto&) -> PyResult<PyRef> {
        // All three reads happen under one hold of the lock, so no write through this object can
        // fall between them. The Python object is again made only after the lock is released.
        auto snapshot = with_input(self, [](Guarded& guarded) -> PyResult<ObservationsValue> {
            return ObservationsValue{
                .engine = guarded.input.observations(),
                .discarded_output_frames_total = guarded.input.discarded_output_frames_total(),
                .cancelled_output_writes_total = guarded.input.cancelled_output_writes_total(),
            };
        });
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        return observations_class.make(std::move(*snapshot));
    });
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<0>(close_signature, args, nargs, kwnames, [&](const auto&) -> PyResult<PyRef> {
        auto closed = with_input(self, [](Guarded& guarded) -> PyResult<void> {
            // Writes after this are refused, and closed_error then names close() as the reason
            // instead of a missing Session.
            guarded.input.close();
            return {};
        });
        if (!closed) return std::unexpected(std::move(closed.error()));
        return PyRef::borrow(Py_None);
    });
}

PyObject* get_output(PyObject* self, void*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        // Returns a copy of the handle, made under the lock. The original stays in place, so the
        // property can be read any number of times, and only the copy is moved into the Python
        // object.
        auto output = with_input(self, [](Guarded& guarded) -> PyResult<draft::SourceOutputHandle> { return guarded.output; });
        if (!output) return std::unexpected(std::move(output.error()));
        return pygraph::python_source_output(std::move(*output));
    });
}

// The text up to the "--" line is the form from which CPython derives a method's text signature,
// so it has to be kept in step with the Signature constants by hand. The entry of nulls ends the
// table.
PyMethodDef input_methods[] = {
    {"try_write", pygraph::fast_method(try_write), pygraph::fast_call,
     "try_write($self, samples, *, discontinuity=False, generation=None)\n--\n\n"},
    {"begin_output", pygraph::fast_method(begin_output), pygraph::fast_call, "begin_output($self)\n--\n\n"},
    {"observations", pygraph::fast_method(observations), pygraph::fast_call, "observations($self)\n--\n\n"},
    {"close", pygraph::fast_method(close), pygraph::fast_call, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The two ids name members of InputValue directly, so they stay readable when the lock is
// poisoned. The output goes through with_input and can fail like a method call.
PyGetSetDef input_getters[] = {
    binding::computed_read_only<InputValue, &InputValue::source_id>("source_id"),
    binding::computed_read_only<InputValue, &InputValue::stream_id>("stream_id"),
    {"output", get_output, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// The size and the dealloc function must name the same value type, because the value is stored
// inside the Python object itself. Of the three classes, only this one asks for weak references.
const binding::TypeDef input_def{
    .spec_name = "tindervox._native._AudioInput",
    .basicsize = sizeof(binding::Object<InputValue>),
    .dealloc = binding::dealloc<InputValue>,
    .getters = input_getters,
    .methods = input_methods,
    .weak_references = true,
};

// ---- _AudioInputObservations ----

template <auto Field>
constexpr auto engine_field = [](const ObservationsValue& value) { return value.engine.*Field; };

using Engine = pcm::AudioInputObservations;

// Eight of the ten getters reach through the embedded engine struct by means of engine_field, and
// two read counters kept beside it. All of them see the stored copy, so they need neither the
// input nor its lock.
PyGetSetDef observations_getters[] = {
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::capacity_frames>>("capacity_frames"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::buffer_slots>>("buffer_slots"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::available_buffers>>("available_buffers"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::accepted_total>>("accepted_total"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::full_total>>("full_total"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::invalid_total>>("invalid_total"),
    binding::computed_read_only<ObservationsValue, &ObservationsValue::discarded_output_frames_total>(
        "discarded_output_frames_total"),
    binding::computed_read_only<ObservationsValue, &ObservationsValue::cancelled_output_writes_total>(
        "cancelled_output_writes_total"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::cancelled>>("cancelled"),
    binding::computed_read_only<ObservationsValue, engine_field<&Engine::closed>>("closed"),
    binding::end_of_getters,
};

const binding::TypeDef observations_def{
    .spec_name = "tindervox._native._AudioInputObservations",
    .basicsize = sizeof(binding::Object<ObservationsValue>),
    .dealloc = binding::dealloc<ObservationsValue>,
    .getters = observations_getters,
};

// ---- _OutputGeneration ----

constexpr binding::Signature cancel_signature{"cancel", {}, 0, 0};

PyObject* cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<0>(cancel_signature, args, nargs, kwnames, [&](const auto&) -> PyResult<PyRef> {
        // The input's lock is not taken, so a generation can still be cancelled when that lock is
        // poisoned.
        const GenerationValue& generation = binding::value_of<GenerationValue>(self);
        if (auto owned = generation.owner.check(); !owned) return std::unexpected(std::move(owned.error()));
        // True only if this call did the cancelling. Any other outcome the token reports gives
        // False and is not raised as an error, so calling cancel again does no harm.
        const bool cancelled = generation.output.token().cancel() == frame::OutputGenerationCancel::Cancelled;
        return binding::to_python(cancelled);
    });
}

std::uint64_t generation_id(const GenerationValue& value) { return value.output.generation(); }
// Asks the engine on each read, unlike the observations, so the answer can change between two
// reads of the same object.
bool generation_active(const GenerationValue& value) { return value.output.is_active(); }

PyMethodDef generation_methods[] = {
    {"cancel", pygraph::fast_method(cancel), pygraph::fast_call, "cancel($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef generation_getters[] = {
    binding::computed_read_only<GenerationValue, generation_id>("id"),
    binding::computed_read_only<GenerationValue, generation_active>("active"),
    binding::end_of_getters,
};

const binding::TypeDef generation_def{
    .spec_name = "tindervox._native._OutputGeneration",
    .basicsize = sizeof(binding::Object<GenerationValue>),
    .dealloc = binding::dealloc<GenerationValue>,
    .getters = generation_getters,
    .methods = generation_methods,
};

// Placed below the definitions they are built from: objects in one file that need run-time
// initialization are initialized in the order in which they are defined.
ClassSlot input_class(input_def);
ClassSlot observations_class(observations_def);
ClassSlot generation_class(generation_def);

}  // namespace

// The engine does the validation; this only turns its error into a ValueError with this unit's
// code, so range rules belong in AudioInputConfig::create and not here.
PyResult<pcm::AudioInputConfig> configuration(std::uint32_t sample_rate_hz, std::uint8_t channels,
                                              std::uint64_t capacity_frames, std::uint64_t frame_samples_per_channel) {
    auto config = pcm::AudioInputConfig::create(sample_rate_hz, channels, capacity_frames, frame_samples_per_channel);
    if (!config) {
        return std::unexpected(coded(ErrorKind::ValueError, invalid_configuration_code, pcm::to_string(config.error())));
    }
    return *config;
}

PyError declaration_error(const pcm::AudioInputError& error, InputFormat input, InputFormat session) {
    std::string message = error.to_string();
    // A rate, channel count or frame size that is not the session's is the usual cause: naming both
    // shows the fix.
    if (std::holds_alternative<pcm::audio_input_error::FormatMismatch>(error.value())) {
        // Collects each difference instead of stopping at the first, so one failed declaration
        // shows everything to change. A 44100 Hz stereo input in a 48000 Hz mono Session gets "
        // (sample_rate_hz is 44100, the Session's rate is 48000 Hz; channels is 2, the Session has
        // 1 channel)".
        std::vector<std::string> differences;
        if (input.sample_rate_hz != session.sample_rate_hz) {
            differences.push_back(fmt::format("sample_rate_hz is {}, the Session's rate is {} Hz",
                                              input.sample_rate_hz, session.sample_rate_hz));
        }
        if (input.channels != session.channels) {
            differences.push_back(fmt::format("channels is {}, the Session has {} channel{}", unsigned{input.channels},
                                              unsigned{session.channels}, session.channels == 1 ? "" : "s"));
        }
        if (input.frame_samples_per_channel != session.frame_samples_per_channel) {
            differences.push_back(fmt::format("frame_samples_per_channel is {}, the Session's frame is {} samples "
                                              "per channel",
                                              input.frame_samples_per_channel, session.frame_samples_per_channel));
        }
        // If the engine reports a mismatch but these three values agree, the message is left as it
        // was, without empty brackets.
        if (!differences.empty()) message += fmt::format(" ({})", fmt::join(differences, "; "));
    }
    return coded(ErrorKind::ValueError, invalid_configuration_code, message);
}

PyResult<PyRef> python_audio_input(PcmSource source) {
    // The output must come from a source: std::get throws std::bad_variant_access for any other
    // origin.
    const auto& origin = std::get<::tindervox::session::declaration::spec::SourceOutputOrigin>(source.output.stream().origin());
    // Both ids are read before the output is moved into Guarded below; afterwards source.output is
    // in a moved-from state.
    const std::uint64_t source_id = origin.source_instance_id.value();
    const std::uint64_t stream_id = source.output.stream_id();
    auto guarded = std::make_unique<Guarded>(std::move(source.input), std::move(source.output));
    return input_class.make(InputValue{std::move(guarded), source_id, stream_id});
}

namespace testing {
void poison_audio_input(PyObject* input) {
    try {
        // Throwing while the guard is alive makes stack unwinding release it during an exception,
        // which is what marks the mutex as poisoned. From then on with_input answers with
        // state_unavailable for this input.
        auto guard = binding::value_of<InputValue>(input).guarded->mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}
}  // namespace testing

// Each class is added by its own function, so a caller has to run all three: begin_output and
// observations create objects of the other two classes.
PyResult<void> register_input_type(PyObject* module) { return input_class.add_to(module); }
PyResult<void> register_observations_type(PyObject* module) { return observations_class.add_to(module); }
PyResult<void> register_generation_type(PyObject* module) { return generation_class.add_to(module); }

}  // namespace tindervox::python::audio_input
