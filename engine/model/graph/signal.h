// The typed signal contract every port, route, envelope, operator, source and endpoint carries:
// a `SignalClass` (what kind of signal, with its format) inside a `SignalSpec` (plus role and schema).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"
#include "engine/util/result.h"

namespace tindervox::graph {

namespace detail {
template <class T, class... Ts>
concept OneOf = (std::is_same_v<T, Ts> || ...);
}  // namespace detail

enum class AudioCodec : std::uint8_t { Opus, Aac, Mp3, G711Ulaw, G711Alaw, WebmOpus };
enum class TextFormat : std::uint8_t { Utf8, Json, Markdown };
enum class EventFormat : std::uint8_t { Json, Protobuf, Flatbuffers, Cbor };
enum class BinaryFormat : std::uint8_t { Raw, Protobuf, Flatbuffers, Cbor };

inline constexpr EnumName<AudioCodec> audio_codec_names[] = {
    {AudioCodec::Opus, "opus", "Opus"},
    {AudioCodec::Aac, "aac", "Aac"},
    {AudioCodec::Mp3, "mp3", "Mp3"},
    {AudioCodec::G711Ulaw, "g711-ulaw", "G711Ulaw"},
    {AudioCodec::G711Alaw, "g711-alaw", "G711Alaw"},
    {AudioCodec::WebmOpus, "webm-opus", "WebmOpus"},
};
inline constexpr EnumName<TextFormat> text_format_names[] = {
    {TextFormat::Utf8, "utf8", "Utf8"},
    {TextFormat::Json, "json", "Json"},
    {TextFormat::Markdown, "markdown", "Markdown"},
};
inline constexpr EnumName<EventFormat> event_format_names[] = {
    {EventFormat::Json, "json", "Json"},
    {EventFormat::Protobuf, "protobuf", "Protobuf"},
    {EventFormat::Flatbuffers, "flatbuffers", "Flatbuffers"},
    {EventFormat::Cbor, "cbor", "Cbor"},
};
inline constexpr EnumName<BinaryFormat> binary_format_names[] = {
    {BinaryFormat::Raw, "raw", "Raw"},
    {BinaryFormat::Protobuf, "protobuf", "Protobuf"},
    {BinaryFormat::Flatbuffers, "flatbuffers", "Flatbuffers"},
    {BinaryFormat::Cbor, "cbor", "Cbor"},
};
constexpr std::span<const EnumName<AudioCodec>> enum_names(AudioCodec) noexcept { return audio_codec_names; }
constexpr std::span<const EnumName<TextFormat>> enum_names(TextFormat) noexcept { return text_format_names; }
constexpr std::span<const EnumName<EventFormat>> enum_names(EventFormat) noexcept { return event_format_names; }
constexpr std::span<const EnumName<BinaryFormat>> enum_names(BinaryFormat) noexcept { return binary_format_names; }

// The variant of a `SignalClass`; its order is the index used wherever classes are compared or
// tabulated.
enum class SignalClassKind : std::uint8_t { Any, PcmAudio, EncodedAudio, Text, Event, Metrics, Control, Binary, Custom };

inline constexpr EnumName<SignalClassKind> signal_class_kind_names[] = {
    {SignalClassKind::Any, "any", "Any"},
    {SignalClassKind::PcmAudio, "pcm-audio", "PcmAudio"},
    {SignalClassKind::EncodedAudio, "encoded-audio", "EncodedAudio"},
    {SignalClassKind::Text, "text", "Text"},
    {SignalClassKind::Event, "event", "Event"},
    {SignalClassKind::Metrics, "metrics", "Metrics"},
    {SignalClassKind::Control, "control", "Control"},
    {SignalClassKind::Binary, "binary", "Binary"},
    {SignalClassKind::Custom, "custom", "Custom"},
};
constexpr std::span<const EnumName<SignalClassKind>> enum_names(SignalClassKind) noexcept {
    return signal_class_kind_names;
}

// What kind of signal travels on a port or route. `Any` matches every class.
class SignalClass {
public:
    struct Any { friend bool operator==(Any, Any) noexcept = default; };
    struct PcmAudio { friend bool operator==(PcmAudio, PcmAudio) noexcept = default; };
    struct EncodedAudio {
        AudioCodec codec;
        friend bool operator==(EncodedAudio, EncodedAudio) noexcept = default;
    };
    struct Text {
        TextFormat format;
        friend bool operator==(Text, Text) noexcept = default;
    };
    struct Event {
        EventFormat format;
        friend bool operator==(Event, Event) noexcept = default;
    };
    struct Metrics { friend bool operator==(Metrics, Metrics) noexcept = default; };
    struct Control { friend bool operator==(Control, Control) noexcept = default; };
    struct Binary {
        BinaryFormat format;
        friend bool operator==(Binary, Binary) noexcept = default;
    };
    // A signal class of its own, named by an id compared byte for byte.
    struct Custom {
        SignalText id;
        friend bool operator==(const Custom&, const Custom&) noexcept = default;
    };

    // Alternatives in `SignalClassKind` order.
    using Value = std::variant<Any, PcmAudio, EncodedAudio, Text, Event, Metrics, Control, Binary, Custom>;

    constexpr SignalClass() noexcept = default;
    // Implicit from an alternative, so `SignalSpec{SignalClass::PcmAudio{}}` reads naturally.
    template <class A>
        requires detail::OneOf<std::remove_cvref_t<A>, Any, PcmAudio, EncodedAudio, Text, Event, Metrics, Control,
                               Binary, Custom>
    constexpr SignalClass(A&& alternative) : value_(std::forward<A>(alternative)) {}

    [[nodiscard]] static constexpr SignalClass any() noexcept { return Any{}; }
    [[nodiscard]] static constexpr SignalClass pcm_audio() noexcept { return PcmAudio{}; }
    [[nodiscard]] static constexpr SignalClass encoded_audio(AudioCodec codec) noexcept { return EncodedAudio{codec}; }
    [[nodiscard]] static constexpr SignalClass text(TextFormat format) noexcept { return Text{format}; }
    [[nodiscard]] static constexpr SignalClass event(EventFormat format) noexcept { return Event{format}; }
    [[nodiscard]] static constexpr SignalClass metrics() noexcept { return Metrics{}; }
    [[nodiscard]] static constexpr SignalClass control() noexcept { return Control{}; }
    [[nodiscard]] static constexpr SignalClass binary(BinaryFormat format) noexcept { return Binary{format}; }
    // Copies the id.
    [[nodiscard]] static SignalClass custom(std::string_view id) { return Custom{SignalText(id)}; }
    // Shares a literal id without copying it.
    [[nodiscard]] static constexpr SignalClass custom_static(std::string_view id) noexcept {
        return Custom{SignalText::from_static(id)};
    }

    [[nodiscard]] constexpr SignalClassKind kind() const noexcept {
        return static_cast<SignalClassKind>(value_.index());
    }
    // PCM or encoded audio: the classes that travel as audio frames.
    [[nodiscard]] constexpr bool is_audio() const noexcept {
        return kind() == SignalClassKind::PcmAudio || kind() == SignalClassKind::EncodedAudio;
    }
    [[nodiscard]] constexpr const Value& value() const noexcept { return value_; }
    template <class A>
    [[nodiscard]] constexpr const A* get_if() const noexcept {
        return std::get_if<A>(&value_);
    }

    // The stable text by which the class is exchanged with hosts, connectors and peers
    // ("tdv.signal.pcm-audio.v1"); a custom class's id itself. Valid while this class lives.
    [[nodiscard]] std::string_view wire_id() const noexcept;

    // Same variant and, where the variant carries one, the same format or byte-equal custom id.
    friend bool operator==(const SignalClass&, const SignalClass&) noexcept = default;

private:
    Value value_;
};

// `PcmAudio`, `EncodedAudio(Opus)`, `Custom("org.example.signal.v2")`.
[[nodiscard]] std::string debug_form(const SignalClass& signal_class);
// `pcm-audio`, `encoded-audio (opus)`, `custom (org.example.signal.v2)`: the kind and format as a
// program spells them when it declares a signal, for messages a person reads.
[[nodiscard]] std::string readable_form(const SignalClass& signal_class);

enum class SignalSpecError : std::uint8_t { EmptyCustomId, EmptyRole, EmptySchema };

[[nodiscard]] std::string_view to_string(SignalSpecError error) noexcept;

// The typed contract of a port, stream or envelope.
struct SignalSpec {
    SignalClass signal_class = SignalClass::any();
    std::optional<SemanticRole> role = std::nullopt;
    std::optional<SchemaRef> schema = std::nullopt;

    // Refuses a blank custom id, then a blank role, then a blank schema reference.
    [[nodiscard]] util::Result<void, SignalSpecError> validate() const;

    // Whether a producer of one spec may feed a consumer of the other (symmetric). Only class and
    // format count: specs differing in role or schema alone are compatible, though not equal.
    [[nodiscard]] bool is_compatible_with(const SignalSpec& other) const noexcept;

    friend bool operator==(const SignalSpec&, const SignalSpec&) noexcept = default;
};

// `SignalSpec { class: PcmAudio, role: None, schema: None }`; error texts embed it.
[[nodiscard]] std::string debug_form(const SignalSpec& spec);

}  // namespace tindervox::graph

template <>
struct fmt::formatter<tindervox::graph::SignalSpecError>
    : tindervox::util::DisplayFormatter<tindervox::graph::SignalSpecError> {};
