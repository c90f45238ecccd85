// libFuzzer target for the STUN decoder: any datagram either decodes into a message whose every
// attribute reader stays within it, or is refused with a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/relay/rtc/stun_message.h"

namespace stun = tindervox_relay::rtc::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = stun::StunMessage::decode(std::span(data, size));
    if (!message) {
        if (stun::to_string(message.error()).empty()) std::abort();
        return 0;
    }
    if (message->bytes().size() != size) std::abort();
    (void)message->xor_mapped_address();
    (void)message->username();
    (void)message->error_code();
    (void)message->priority();
    (void)message->use_candidate();
    (void)message->ice_controlling();
    (void)message->ice_controlled();
    static const std::uint8_t key[] = {'k', 'e', 'y'};
    (void)message->verify_message_integrity(key);
    (void)message->verify_fingerprint();
    return 0;
}
