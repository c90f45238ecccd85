// The relay's coded connector errors.
#include "engine/relay/runtime/relay_error.h"

#include <fmt/format.h>

namespace tindervox_relay::runtime {

ConnectorError relay_error(const RelayCode& code) { return relay_error(code, code.message); }

ConnectorError relay_error(const RelayCode& code, std::string_view message) {
    // The codes are this file's constants and the messages never blank, so the connector error
    // takes them as they are; only the cut to 4096 bytes applies.
    return ConnectorError::internal_with_retryability(code.code, code.stage, code.retryability, message);
}

ConnectorError unsupported_sample_rate_error(std::uint32_t sample_rate) {
    return relay_error(codes::unsupported_sample_rate,
                       fmt::format("relay input sample rate is {} Hz; expected 48000 Hz", sample_rate));
}

ConnectorError unsupported_channel_count_error(std::uint32_t channel_count) {
    return relay_error(codes::unsupported_channel_count,
                       fmt::format("relay input has unsupported channel count {}", channel_count));
}

ConnectorError handshake_failed_error(std::string_view handshake_error) {
    return relay_error(codes::handshake_failed, fmt::format("relay handshake failed: {}", handshake_error));
}

ConnectorError feeder_spawn_failed_error(std::string_view os_error) {
    return relay_error(codes::feeder_spawn_failed, fmt::format("relay feeder spawn failed: {}", os_error));
}

ConnectorError audio_processing_failed_error(std::uint64_t encode_errors, std::uint64_t discarded_samples) {
    return relay_error(codes::audio_processing_failed,
                       fmt::format("relay audio processing failed: {} Opus encode errors, {} partial PCM samples "
                                   "discarded",
                                   encode_errors, discarded_samples));
}

}  // namespace tindervox_relay::runtime
