// libFuzzer target for the SDP answer parser: any text is either refused with a text or read into
// an answer whose every value the session would use is within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/relay/rtc/sdp.h"

namespace sdp = tindervox_relay::rtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto answer = sdp::parse_answer(text);
    if (!answer) {
        if (sdp::to_string(answer.error()).empty()) std::abort();
        return 0;
    }
    if (answer->media.empty() || answer->ice_ufrag.size() < 4 || answer->ice_pwd.size() < 22) std::abort();
    for (const auto& media : answer->media) {
        if (media.mid.empty() || media.opus_payload_type > 127) std::abort();
        for (const auto id : {media.audio_level_extension_id, media.mid_extension_id}) {
            if (id && (*id < 1 || *id > 14)) std::abort();
        }
    }
    for (const auto& candidate : answer->candidates) (void)tindervox_relay::rtc::parse_candidate(candidate);
    return 0;
}
