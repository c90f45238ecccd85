// The label of an AudioBus a relay route publishes: what a bus may be called on the wire.
#pragma once

#include <string>
#include <string_view>

#include "engine/util/result.h"

namespace tindervox_relay::frame_publisher {

// 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-'; otherwise the reason as text.
[[nodiscard]] tindervox::util::Result<void, std::string> validate_bus(std::string_view label);

}  // namespace tindervox_relay::frame_publisher
