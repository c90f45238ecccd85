// How a signal is represented in memory (`MediaCaps`), with the rules for compatibility, negotiation
// and which media can carry which signal class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/signal.h"

namespace tindervox::graph {

// `Any` accepts either layout.
enum class ChannelLayout : std::uint8_t { Mono, Stereo, Any };
enum class SampleFormat : std::uint8_t { F32Interleaved };

inline constexpr EnumName<ChannelLayout> channel_layout_names[] = {
    {ChannelLayout::Mono, "mono", "Mono"},
    {ChannelLayout::Stereo, "stereo", "Stereo"},
    {ChannelLayout::Any, "any", "Any"},
};
inline constexpr EnumName<SampleFormat> sample_format_names[] = {
    {SampleFormat::F32Interleaved, "f32-interleaved", "F32Interleaved"},
};
constexpr std::span<const EnumName<ChannelLayout>> enum_names(ChannelLayout) noexcept { return channel_layout_names; }
constexpr std::span<const EnumName<SampleFormat>> enum_names(SampleFormat) noexcept { return sample_format_names; }

// The media of PCM audio; an absent rate or frame size means any.
struct AudioCaps {
    std::optional<std::uint32_t> sample_rate_hz = std::nullopt;
    std::optional<std::uint64_t> frame_samples = std::nullopt;
    ChannelLayout channel_layout = ChannelLayout::Any;
    SampleFormat format = SampleFormat::F32Interleaved;

    friend bool operator==(const AudioCaps&, const AudioCaps&) noexcept = default;
};

// `AudioCaps { sample_rate_hz: Some(48000), frame_samples: None, channel_layout: Mono, format: F32Interleaved }`.
[[nodiscard]] std::string debug_form(const AudioCaps& caps);

// The variant of a `MediaCaps`, in its index order.
enum class MediaKind : std::uint8_t { Audio, EncodedAudio, Text, Event, Metrics, Control, Binary, Any };

inline constexpr EnumName<MediaKind> media_kind_names[] = {
    {MediaKind::Audio, "audio", "Audio"},
    {MediaKind::EncodedAudio, "encoded-audio", "EncodedAudio"},
    {MediaKind::Text, "text", "Text"},
    {MediaKind::Event, "event", "Event"},
    {MediaKind::Metrics, "metrics", "Metrics"},
    {MediaKind::Control, "control", "Control"},
    {MediaKind::Binary, "binary", "Binary"},
    {MediaKind::Any, "any", "Any"},
};
constexpr std::span<const EnumName<MediaKind>> enum_names(MediaKind) noexcept { return media_kind_names; }

// The media a port or route carries. Default-constructed it is `Any`, which accepts everything.
class MediaCaps {
public:
    struct EncodedAudio {
        AudioCodec codec;
        friend bool operator==(EncodedAudio, EncodedAudio) noexcept = default;
    };
    struct Text { friend bool operator==(Text, Text) noexcept = default; };
    struct Event { friend bool operator==(Event, Event) noexcept = default; };
    struct Metrics { friend bool operator==(Metrics, Metrics) noexcept = default; };
    struct Control { friend bool operator==(Control, Control) noexcept = default; };
    struct Binary {
        BinaryFormat format;
        friend bool operator==(Binary, Binary) noexcept = default;
    };
    struct Any { friend bool operator==(Any, Any) noexcept = default; };

    // Alternatives in `MediaKind` order.
    using Value = std::variant<AudioCaps, EncodedAudio, Text, Event, Metrics, Control, Binary, Any>;

    constexpr MediaCaps() noexcept : value_(Any{}) {}
    template <class A>
        requires detail::OneOf<std::remove_cvref_t<A>, AudioCaps, EncodedAudio, Text, Event, Metrics, Control, Binary,
                               Any>
    constexpr MediaCaps(A&& alternative) : value_(std::forward<A>(alternative)) {}

    [[nodiscard]] static constexpr MediaCaps audio(AudioCaps caps) noexcept { return caps; }
    [[nodiscard]] static constexpr MediaCaps encoded_audio(AudioCodec codec) noexcept { return EncodedAudio{codec}; }
    [[nodiscard]] static constexpr MediaCaps text() noexcept { return Text{}; }
    [[nodiscard]] static constexpr MediaCaps event() noexcept { return Event{}; }
    [[nodiscard]] static constexpr MediaCaps metrics() noexcept { return Metrics{}; }
    [[nodiscard]] static constexpr MediaCaps control() noexcept { return Control{}; }
    [[nodiscard]] static constexpr MediaCaps binary(BinaryFormat format) noexcept { return Binary{format}; }
    [[nodiscard]] static constexpr MediaCaps any() noexcept { return Any{}; }

    [[nodiscard]] constexpr MediaKind kind() const noexcept { return static_cast<MediaKind>(value_.index()); }
    [[nodiscard]] constexpr const Value& value() const noexcept { return value_; }
    template <class A>
    [[nodiscard]] constexpr const A* get_if() const noexcept {
        return std::get_if<A>(&value_);
    }

    // Whether a producer of this media can feed a consumer of the other (symmetric).
    [[nodiscard]] bool is_compatible_with(const MediaCaps& other) const noexcept;

    // The description both sides can use, or none when they cannot meet. Where both sides leave
    // room, this side's choices win.
    [[nodiscard]] std::optional<MediaCaps> negotiate(const MediaCaps& other) const noexcept;

    // Whether this media can carry a signal of the given spec.
    [[nodiscard]] bool supports_signal(const SignalSpec& signal) const noexcept;

    friend bool operator==(const MediaCaps&, const MediaCaps&) noexcept = default;

private:
    Value value_;
};

// `Audio(AudioCaps { ... })`, `EncodedAudio(Opus)`, `Binary(Raw)`, `Text`; graph compiler errors
// embed it.
[[nodiscard]] std::string debug_form(const MediaCaps& media);

}  // namespace tindervox::graph
