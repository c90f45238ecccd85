// PCM pushed from Python: `_AudioInput` (the writer of one declared push-PCM source, with its output
// stream), `_AudioInputObservations` and `_OutputGeneration`, and the configuration check the
// Session declarations run before touching the draft.
#pragma once

#include <Python.h>

#include <cstdint>

#include "engine/runtime/pcm_input/config.h"
#include "engine/session_engine/session.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::audio_input {

namespace pcm = ::tindervox::session::extensions::audio_input;

// The engine's configuration, or ValueError "[audio_input.invalid_configuration] {message}".
[[nodiscard]] binding::PyResult<pcm::AudioInputConfig> configuration(std::uint32_t sample_rate_hz,
                                                                      std::uint8_t channels,
                                                                      std::uint64_t capacity_frames,
                                                                      std::uint64_t frame_samples_per_channel);

// The rate, channel count and frame of an audio input, or of the session it is declared on.
struct InputFormat {
    std::uint32_t sample_rate_hz;
    std::uint8_t channels;
    std::uint64_t frame_samples_per_channel;
};

// ValueError "[audio_input.invalid_configuration] {the engine's message}" for a refused declaration;
// a format mismatch names, after the message, the input's and the session's rate, channel count and
// frame size where they differ.
[[nodiscard]] binding::PyError declaration_error(const pcm::AudioInputError& error, InputFormat input,
                                                InputFormat session);

// A new `_AudioInput` over the declared source.
[[nodiscard]] binding::PyResult<binding::PyRef> python_audio_input(PcmSource source);

// Start-up steps 1 to 3, one class each.
[[nodiscard]] binding::PyResult<void> register_input_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_observations_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_generation_type(PyObject* module);

namespace testing {
// Leaves an _AudioInput's lock as a holder that failed would.
void poison_audio_input(PyObject* input);
}  // namespace testing

}  // namespace tindervox::python::audio_input
