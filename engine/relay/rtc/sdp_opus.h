// The Opus parameters the relay announces in its SDP offer: whatever the offer's generator wrote,
// the Opus format line ends up with our packet time, FEC, channel and bitrate settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tindervox_relay::rtc {

// Sets minptime=10, useinbandfec=0, sprop-stereo and stereo (1 when `stereo`, else 0) and
// maxaveragebitrate on every Opus "a=fmtp" line, keeping the place of keys already there and
// appending the others in that order; inserts such a line after each Opus "a=rtpmap" line when the
// offer has none. An offer without an Opus rtpmap line is returned unchanged.
[[nodiscard]] std::string munge_opus_params(std::string_view sdp, bool stereo, std::uint32_t max_average_bitrate);

}  // namespace tindervox_relay::rtc
