// Wire ids, debug forms, validation and compatibility of signal classes and specs.
#include "engine/model/graph/signal.h"

#include "engine/model/graph/overloaded.h"
#include "engine/util/debug.h"
#include "engine/util/utf8.h"

namespace tindervox::graph {
namespace {

// The switch has no default, which lets the compiler warn when a codec is added without an id. The
// line after it is reached only by a value outside the enumerators, such as one cast from an
// integer. The literals have static storage, so the returned view stays valid.
std::string_view wire_id_of(AudioCodec codec) noexcept {
    switch (codec) {
        case AudioCodec::Opus: return "tdv.signal.encoded.opus.v1";
        case AudioCodec::Aac: return "tdv.signal.encoded.aac.v1";
        case AudioCodec::Mp3: return "tdv.signal.encoded.mp3.v1";
        case AudioCodec::G711Ulaw: return "tdv.signal.encoded.g711-ulaw.v1";
        case AudioCodec::G711Alaw: return "tdv.signal.encoded.g711-alaw.v1";
        case AudioCodec::WebmOpus: return "tdv.signal.encoded.webm-opus.v1";
    }
    return "tdv.signal.encoded.invalid.v1";
}

// Format names recur across classes, and the class part of the id keeps them apart: JSON text is
// "tdv.signal.text.json.v1", a JSON event "tdv.signal.event.json.v1".
std::string_view wire_id_of(TextFormat format) noexcept {
    switch (format) {
        case TextFormat::Utf8: return "tdv.signal.text.utf8.v1";
        case TextFormat::Json: return "tdv.signal.text.json.v1";
        case TextFormat::Markdown: return "tdv.signal.text.markdown.v1";
    }
    return "tdv.signal.text.invalid.v1";
}

std::string_view wire_id_of(EventFormat format) noexcept {
    switch (format) {
        case EventFormat::Json: return "tdv.signal.event.json.v1";
        case EventFormat::Protobuf: return "tdv.signal.event.protobuf.v1";
        case EventFormat::Flatbuffers: return "tdv.signal.event.flatbuffers.v1";
        case EventFormat::Cbor: return "tdv.signal.event.cbor.v1";
    }
    return "tdv.signal.event.invalid.v1";
}

std::string_view wire_id_of(BinaryFormat format) noexcept {
    switch (format) {
        case BinaryFormat::Raw: return "tdv.signal.binary.raw.v1";
        case BinaryFormat::Protobuf: return "tdv.signal.binary.protobuf.v1";
        case BinaryFormat::Flatbuffers: return "tdv.signal.binary.flatbuffers.v1";
        case BinaryFormat::Cbor: return "tdv.signal.binary.cbor.v1";
    }
    return "tdv.signal.binary.invalid.v1";
}

}  // namespace

// `std::visit` needs the same return type from every lambda. Those that return a literal therefore
// spell out `std::string_view`, since they would otherwise deduce `const char*`. The custom
// alternative is taken by reference because the view returned points at the id held in this
// object; a by-value parameter would be gone before the caller could read it.
std::string_view SignalClass::wire_id() const noexcept {
    return std::visit(
        detail::Overloaded{
            [](Any) -> std::string_view { return "tdv.signal.any.v1"; },
            [](PcmAudio) -> std::string_view { return "tdv.signal.pcm-audio.v1"; },
            [](EncodedAudio c) { return wire_id_of(c.codec); },
            [](Text c) { return wire_id_of(c.format); },
            [](Event c) { return wire_id_of(c.format); },
            [](Metrics) -> std::string_view { return "tdv.signal.metrics.v1"; },
            [](Control) -> std::string_view { return "tdv.signal.control.v1"; },
            [](Binary c) { return wire_id_of(c.format); },
            [](const Custom& c) { return c.id.text(); },
        },
        value_);
}

// The last lambda catches the alternatives without a payload: any, PCM audio, metrics and control.
// Overload resolution prefers the exact non-template lambdas, so the others never land there. A
// new alternative with a payload would compile without its own lambda, but would print only its
// kind.
std::string debug_form(const SignalClass& signal_class) {
    const auto name = debug_form(signal_class.kind());
    return std::visit(
        detail::Overloaded{
            [&](const SignalClass::EncodedAudio& c) {
                return util::DebugTuple(name).field(debug_form(c.codec)).finish();
            },
            [&](const SignalClass::Text& c) { return util::DebugTuple(name).field(debug_form(c.format)).finish(); },
            [&](const SignalClass::Event& c) { return util::DebugTuple(name).field(debug_form(c.format)).finish(); },
            [&](const SignalClass::Binary& c) { return util::DebugTuple(name).field(debug_form(c.format)).finish(); },
            [&](const SignalClass::Custom& c) {
                // A custom id is free text, so it is quoted to mark where it begins and ends.
                return util::DebugTuple(name).field(util::debug_quote(c.id.text())).finish();
            },
            [&](const auto&) { return std::string(name); },
        },
        signal_class.value());
}

// Built like the debug form but from the hyphenated names, and with a custom id left unquoted.
std::string readable_form(const SignalClass& signal_class) {
    const auto name = to_text(signal_class.kind());
    return std::visit(
        detail::Overloaded{
            [&](const SignalClass::EncodedAudio& c) { return fmt::format("{} ({})", name, to_text(c.codec)); },
            [&](const SignalClass::Text& c) { return fmt::format("{} ({})", name, to_text(c.format)); },
            [&](const SignalClass::Event& c) { return fmt::format("{} ({})", name, to_text(c.format)); },
            [&](const SignalClass::Binary& c) { return fmt::format("{} ({})", name, to_text(c.format)); },
            [&](const SignalClass::Custom& c) { return fmt::format("{} ({})", name, c.id.text()); },
            [&](const auto&) { return std::string(name); },
        },
        signal_class.value());
}

std::string_view to_string(SignalSpecError error) noexcept {
    switch (error) {
        case SignalSpecError::EmptyCustomId: return "custom signal identifier cannot be empty";
        case SignalSpecError::EmptyRole: return "signal semantic role cannot be empty";
        case SignalSpecError::EmptySchema: return "signal schema reference cannot be empty";
    }
    return "invalid signal spec error";
}

// The first failure wins, so a spec with both a blank role and a blank schema reports `EmptyRole`.
// An absent role or schema passes; only one that is present but blank is refused.
util::Result<void, SignalSpecError> SignalSpec::validate() const {
    // `get_if` yields null for every other class, so the id is read only when there is one.
    if (const auto* custom = signal_class.get_if<SignalClass::Custom>(); custom && util::is_blank(custom->id.text())) {
        return util::fail(SignalSpecError::EmptyCustomId);
    }
    if (role && util::is_blank(role->text())) return util::fail(SignalSpecError::EmptyRole);
    if (schema && util::is_blank(schema->text())) return util::fail(SignalSpecError::EmptySchema);
    return {};
}

bool SignalSpec::is_compatible_with(const SignalSpec& other) const noexcept {
    const auto& a = signal_class;
    const auto& b = other.signal_class;
    // `Any` on either side settles the matter before payloads are compared. This makes the
    // relation symmetric but not transitive: Opus audio matches `Any` and `Any` matches AAC audio,
    // yet Opus does not match AAC. JSON text and a JSON event do not match either, since their
    // variants differ.
    if (a.kind() == SignalClassKind::Any || b.kind() == SignalClassKind::Any) return true;
    // Otherwise the variants must match and so must any payload (format or byte-equal custom id).
    return a == b;
}

// The class is printed under the label "class", a reserved word that the member itself cannot use
// as its name.
std::string debug_form(const SignalSpec& spec) {
    return util::DebugStruct("SignalSpec")
        .field("class", debug_form(spec.signal_class))
        .field("role", util::debug_optional(spec.role, [](const SemanticRole& r) { return debug_form(r); }))
        .field("schema", util::debug_optional(spec.schema, [](const SchemaRef& s) { return debug_form(s); }))
        .finish();
}

}  // namespace tindervox::graph
