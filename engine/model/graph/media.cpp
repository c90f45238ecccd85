// Compatibility, negotiation and signal support of media descriptions.
#include "engine/model/graph/media.h"

#include <fmt/format.h>

#include "engine/util/debug.h"

namespace tindervox::graph {
namespace {

// Decides whether two media descriptions can meet, what they settle on, and which signals a medium
// can carry. Compatibility and negotiation take the same path: Any on either side matches first,
// different kinds are then refused, PCM audio is compared field by field, and the remaining kinds
// by equality. An absent audio field acts as a wildcard through the helper below. negotiate yields
// a result exactly when is_compatible_with is true, so a rule changed in one must change in the
// other.
template <class T>
bool both_present_and_differ(const std::optional<T>& a, const std::optional<T>& b) noexcept {
    return a && b && *a != *b;
}

// Merges two PCM descriptions field by field, or gives none at the first contradiction. For
// example, 48000 Hz, no frame size and Any merged with no rate, 480 samples and Mono gives 48000
// Hz, 480 samples and Mono.
std::optional<AudioCaps> negotiate_audio(const AudioCaps& mine, const AudioCaps& theirs) noexcept {
    // 48000 against 44100 is a conflict; 48000 against an absent rate is not.
    if (both_present_and_differ(mine.sample_rate_hz, theirs.sample_rate_hz)) return std::nullopt;
    if (both_present_and_differ(mine.frame_samples, theirs.frame_samples)) return std::nullopt;
    ChannelLayout layout;
    // When this side is Any it takes the other's layout, which may itself be Any, so the merged
    // layout can stay open.
    if (mine.channel_layout == ChannelLayout::Any) {
        layout = theirs.channel_layout;
    } else if (theirs.channel_layout == ChannelLayout::Any || theirs.channel_layout == mine.channel_layout) {
        layout = mine.channel_layout;
    } else {
        return std::nullopt;
    }
    // Two present values are known to be equal here, so taking this side's first loses nothing. A
    // field absent on both sides stays absent. The format has one possible value and is set
    // without comparison.
    return AudioCaps{
        .sample_rate_hz = mine.sample_rate_hz ? mine.sample_rate_hz : theirs.sample_rate_hz,
        .frame_samples = mine.frame_samples ? mine.frame_samples : theirs.frame_samples,
        .channel_layout = layout,
        .format = SampleFormat::F32Interleaved,
    };
}

}  // namespace

std::string debug_form(const AudioCaps& caps) {
    // Generic because the two fields differ in width, 32 and 64 bits.
    const auto number = [](auto n) { return fmt::format("{}", n); };
    return util::DebugStruct("AudioCaps")
        .field("sample_rate_hz", util::debug_optional(caps.sample_rate_hz, number))
        .field("frame_samples", util::debug_optional(caps.frame_samples, number))
        .field("channel_layout", debug_form(caps.channel_layout))
        .field("format", debug_form(caps.format))
        .finish();
}

bool MediaCaps::is_compatible_with(const MediaCaps& other) const noexcept {
    // Must come before the kind comparison, which would otherwise refuse Any against Text.
    if (kind() == MediaKind::Any || other.kind() == MediaKind::Any) return true;
    if (kind() != other.kind()) return false;
    if (const auto* mine = get_if<AudioCaps>()) {
        // The kinds are equal by now, so the other side also holds AudioCaps and the pointer
        // cannot be null.
        const auto& theirs = *other.get_if<AudioCaps>();
        if (both_present_and_differ(mine->sample_rate_hz, theirs.sample_rate_hz)) return false;
        if (both_present_and_differ(mine->frame_samples, theirs.frame_samples)) return false;
        return mine->channel_layout == ChannelLayout::Any || theirs.channel_layout == ChannelLayout::Any ||
               mine->channel_layout == theirs.channel_layout;
    }
    // Encoded audio and binary need the same codec or format; the payload-free variants always match.
    return *this == other;
}

std::optional<MediaCaps> MediaCaps::negotiate(const MediaCaps& other) const noexcept {
    // The other description is returned unchanged, so two Any sides negotiate to Any.
    if (kind() == MediaKind::Any) return other;
    if (other.kind() == MediaKind::Any) return *this;
    if (kind() != other.kind()) return std::nullopt;
    if (const auto* mine = get_if<AudioCaps>()) {
        const auto merged = negotiate_audio(*mine, *other.get_if<AudioCaps>());
        if (!merged) return std::nullopt;
        return MediaCaps(*merged);
    }
    // There is nothing to merge outside PCM audio: two different codecs or binary formats give
    // none.
    if (*this == other) return *this;
    return std::nullopt;
}

bool MediaCaps::supports_signal(const SignalSpec& signal) const noexcept {
    if (kind() == MediaKind::Any) return true;
    const auto& signal_class = signal.signal_class;
    switch (signal_class.kind()) {
        case SignalClassKind::Any: return true;
        case SignalClassKind::PcmAudio: return kind() == MediaKind::Audio;
        case SignalClassKind::EncodedAudio: {
            // get_if is null for another kind of media, so one test covers both kind and codec.
            // The signal side needs no null check because the switch has already fixed its class.
            const auto* media = get_if<EncodedAudio>();
            return media && media->codec == signal_class.get_if<SignalClass::EncodedAudio>()->codec;
        }
        // The text or event format does not change the representation.
        case SignalClassKind::Text: return kind() == MediaKind::Text;
        case SignalClassKind::Event: return kind() == MediaKind::Event;
        case SignalClassKind::Metrics: return kind() == MediaKind::Metrics;
        case SignalClassKind::Control: return kind() == MediaKind::Control;
        case SignalClassKind::Binary: {
            const auto* media = get_if<Binary>();
            return media && media->format == signal_class.get_if<SignalClass::Binary>()->format;
        }
        // A custom signal travels as opaque bytes, and only a schema says how to read them.
        case SignalClassKind::Custom: return kind() == MediaKind::Binary && signal.schema.has_value();
    }
    // A signal class that matched no case is refused.
    return false;
}

std::string debug_form(const MediaCaps& media) {
    const auto name = debug_form(media.kind());
    if (const auto* audio = media.get_if<AudioCaps>()) return util::DebugTuple(name).field(debug_form(*audio)).finish();
    if (const auto* encoded = media.get_if<MediaCaps::EncodedAudio>()) {
        return util::DebugTuple(name).field(debug_form(encoded->codec)).finish();
    }
    if (const auto* binary = media.get_if<MediaCaps::Binary>()) {
        return util::DebugTuple(name).field(debug_form(binary->format)).finish();
    }
    // Text, Event, Metrics, Control and Any have no payload, so the bare name is their whole form.
    return std::string(name);
}

}  // namespace tindervox::graph
