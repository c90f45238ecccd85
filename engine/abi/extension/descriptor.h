// The rules a registration descriptor and its port records must meet before anything is read from
// them, the first part of the exported validator and of every path that registers an extension
// (validate_description in registration.h adds what the build asks of the texts and the kind).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/abi/checks.h"
#include "engine/abi/status.h"
#include "include/tindervox/extension.h"

namespace tindervox::abi::extension {

inline constexpr InputRule descriptor_rule{TDV_EXTENSION_ABI_MINOR, TDV_EXTENSION_DESCRIPTOR_MIN_SIZE};
inline constexpr InputRule port_rule{TDV_EXTENSION_ABI_MINOR, TDV_EXTENSION_PORT_MIN_SIZE};
inline constexpr InputRule library_version_rule{TDV_EXTENSION_ABI_MINOR, sizeof(TdvAbiVersion)};

enum class TextPresence : std::uint8_t { Required, Optional };

// A text field: at most 1024 bytes (INVALID_ARGUMENT), a pointer when it has bytes (NULL_POINTER),
// not empty when required, UTF-8. The view points into the caller's memory.
[[nodiscard]] AbiResult<std::string_view> check_text(const char* text, std::uint32_t length, TextPresence presence);

// The descriptor whole first (its pointer, header and own fields: the id, a source's a source
// type id, and the port count, which must equal `port_count` and the kind's), then the `ports`
// pointer and each port, then the directions the kind needs; the first failing check decides.
[[nodiscard]] AbiResult<void> validate_descriptor(const TdvExtensionDescriptor* descriptor,
                                                  const TdvExtensionPort* ports, std::uint32_t port_count);

}  // namespace tindervox::abi::extension
