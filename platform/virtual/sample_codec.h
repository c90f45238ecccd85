// Encodes f32 samples into the audio-input library's sample formats, little-endian, as a device would
// deliver them.
#pragma once

#include <cstddef>

#include "platform/api/audio_input.h"

namespace tindervox::platform::vhost {

// Writes `value` (clamped to the format's range) at `out`, which has room for the format's width.
// Realtime-safe. Unknown formats write nothing.
void encode_sample(float value, SampleFormat format, std::byte* out) noexcept;

}  // namespace tindervox::platform::vhost
