// The methods of the Python class Session that declare what the session is made of before it
// starts: captures, typed sources, pushed audio inputs, endpoints, operators and the relay.
#pragma once

#include <Python.h>

#include <span>

namespace tindervox::python::declarations {

// capture, source, audio_input, pcm_source, polled_audio, browser, endpoint, operator, relay.
[[nodiscard]] std::span<const PyMethodDef> methods() noexcept;

}  // namespace tindervox::python::declarations
