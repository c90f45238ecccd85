// Copying engine envelopes into owned values.
#include "python/signals/owned_envelope.h"

#include <bit>
#include <cstring>
#include <span>

namespace tindervox::python::signals {

namespace {

// Turns a borrowed engine envelope into values that own their memory: copy_envelope converts the
// timing, picks the payload alternative, then fills derivation and lineage only where the envelope
// has them. Upstream timing and lineage go through the same two helpers as the envelope's own, so
// both levels follow one mapping. Audio is copied as raw memory, which is why the build stops on a
// target whose floats are not four little-endian bytes.
static_assert(sizeof(float) == 4 && std::endian::native == std::endian::little,
              "samples are copied byte for byte as little-endian 32-bit floats");

OwnedSignalAudio copy_audio(const frame::SharedLineagedAudioFrame& lineaged) {
    const frame::SharedAudioFrame& frame = lineaged.frame();
    const std::span<const float> samples = frame.samples();
    OwnedSignalAudio audio;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) {
        audio.samples_f32le.resize(samples.size_bytes());
        std::memcpy(audio.samples_f32le.data(), samples.data(), samples.size_bytes());
    }
    // Counts floats, not bytes or frames: 240 stereo frames give 480 here and 1920 bytes in
    // samples_f32le.
    audio.sample_count = samples.size();
    audio.sample_rate_hz = frame.sample_rate_hz();
    audio.channel_count = frame.channels();
    audio.stream_id = frame.stream_id();
    audio.source_id = frame.source_id();
    audio.sequence_number = frame.sequence_number();
    audio.timestamp_ns = frame.timestamp_ns();
    return audio;
}

OwnedSignalPayload copy_payload(const graph::SignalPayload& payload) {
    if (const auto* text = payload.as_text()) {
        return OwnedSignalText{*text};
    }
    if (const auto* bytes = payload.as_bytes()) {
        return OwnedSignalBytes{*bytes};
    }
    // Audio is what remains once text and bytes are ruled out, so the pointer is used unchecked; a
    // new payload kind needs its own branch above.
    return copy_audio(*payload.as_audio());
}

}  // namespace

OwnedSignalTiming python_timing(const graph::SignalTiming& timing) noexcept {
    // An engine session timestamp of 500 without an observed one becomes observed_timestamp_ns =
    // 500 and an empty session_timestamp_ns.
    return OwnedSignalTiming{
        .source_timestamp_ns = timing.source_timestamp_ns(),
        .session_timestamp_ns = timing.observed_timestamp_ns(),
        .duration_ns = timing.duration_ns(),
        .observed_timestamp_ns = timing.session_timestamp_ns(),
    };
}

OwnedSignalLineage owned_lineage(const graph::SignalLineage& lineage) noexcept {
    return OwnedSignalLineage{
        .session_id = lineage.session_id(),
        .stream_id = lineage.stream_id(),
        .source_id = lineage.source_id(),
        .sequence_number = lineage.sequence_number(),
        .discontinuity_epoch = lineage.discontinuity_epoch(),
        .policy_epoch = lineage.policy_epoch(),
        .clock_id = lineage.clock_id(),
        .source_generation = lineage.source_generation(),
    };
}

OwnedSignalEnvelope copy_envelope(const graph::SignalEnvelope& envelope) {
    OwnedSignalEnvelope owned{
        .timing = python_timing(envelope.timing),
        .lineage = std::nullopt,
        .derivation = std::nullopt,
        .signal = envelope.signal,
        .payload = copy_payload(envelope.payload),
    };
    if (const auto& derivation = envelope.derivation) {
        owned.derivation = OwnedSignalDerivation{
            .operator_id = derivation->operator_id(),
            .operator_revision = derivation->operator_revision(),
            .operator_generation = derivation->operator_generation(),
            .connector_id = derivation->connector_id(),
            .upstream_lineage = owned_lineage(derivation->upstream_lineage()),
            .upstream_timing = python_timing(derivation->upstream_timing()),
        };
    }
    if (envelope.lineage) {
        owned.lineage = owned_lineage(*envelope.lineage);
    }
    return owned;
}

}  // namespace tindervox::python::signals
