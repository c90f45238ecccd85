// Audio as Python sees it: the classes AudioFrame, AudioBatch and ClockDomainDescriptor, made from
// the owned frame copies (python/streams/audio_copy.h) with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding/error.h"
#include "python/streams/audio_copy.h"

namespace tindervox::python::streams {

// A new AudioFrame: the sample bytes become one Python bytes object (the byte vector is freed),
// every other field moves over.
[[nodiscard]] binding::PyResult<binding::PyRef> python_audio_frame(OwnedAudioFrame&& frame);
// The same object from a frame that stays the caller's: the samples are copied into the bytes
// object and the frame keeps its sample vector, capacity and all, to be refilled.
[[nodiscard]] binding::PyResult<binding::PyRef> python_audio_frame_keeping_samples(OwnedAudioFrame& frame);

// None for no batch; otherwise a new AudioBatch of the frames in order, or the error of the first
// frame that could not be made (the ones made before are released).
[[nodiscard]] binding::PyResult<binding::PyRef> python_audio_batch(std::optional<std::vector<OwnedAudioFrame>>&& frames);

// A new ClockDomainDescriptor for a clock id: 0 unspecified, 1 the process monotonic clock, any
// other provider-defined.
[[nodiscard]] binding::PyResult<binding::PyRef> python_clock_domain(std::uint32_t clock_id);

// A new read-only memoryview (format "B") over a bytes object.
[[nodiscard]] binding::PyResult<binding::PyRef> read_only_view(PyObject* bytes);

// Adds ClockDomainDescriptor, AudioFrame and AudioBatch, in this order.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::streams
