// Fuzz target for the sidecar frame decoder. The first four bytes pick the size limits (so
// that the limit checks are explored too); the rest is one frame body. Whatever decodes must
// encode back to exactly the same bytes, since the frame format has one spelling per message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/runtime/sidecar/sidecar_protocol.h"

using tindervox::runtime::sidecar::SidecarLimits;
using tindervox::runtime::sidecar::SidecarMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const SidecarLimits limits{data[0], data[1], data[2], std::uint64_t{data[3]} * 16};
    const std::span<const std::uint8_t> body(data + 4, size - 4);

    auto message = SidecarMessage::decode(body, limits);
    if (!message) {
        // Every refusal must render its text.
        if (message.error().to_string().empty()) std::abort();
        return 0;
    }
    auto encoded = message->encode(limits);
    if (!encoded || encoded->size() != body.size() ||
        !std::equal(encoded->begin(), encoded->end(), body.begin())) {
        std::abort();
    }
    return 0;
}
