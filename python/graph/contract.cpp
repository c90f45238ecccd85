// `_SignalSpec`, `_MediaCaps` and `_PortSpec`: their constructors, attributes and methods. Every
// text selects an engine variant exactly (case-sensitive, untrimmed); a refused text is quoted in
// the message as the engine renders texts everywhere.
#include "python/graph/contract.h"

#include <array>
#include <optional>
#include <string>

#include "engine/util/debug.h"
#include "python/errors.h"
#include "python/binding/values.h"
#include "python/graph/arguments.h"
#include "python/graph/classes.h"
#include "python/graph/near_text.h"

namespace tindervox::python::pygraph {

namespace {

using binding::PyError;
using binding::computed;
using binding::to_python;

// `_MediaCaps.kind` texts, in `MediaKind` order; the signal vocabularies are the engine's own.
constexpr std::array<std::string_view, 8> media_kind_texts = {
    "audio-pcm", "audio-encoded", "text", "event", "metrics", "control", "binary", "any",
};
// Only the number of texts is checked here. Their order matters just as much, because
// parse_media_kind and media_kind_text convert between array index and enumerator by a plain cast;
// a swapped pair would still compile and rename two kinds.
static_assert(media_kind_texts.size() == std::variant_size_v<graph::MediaCaps::Value>);

// The index of the matching text becomes the enumerator: "text" sits at index 2, so it gives the
// MediaKind whose value is 2. A text that matches no entry gives nullopt, and build_media turns
// that into the Python error.
std::optional<graph::MediaKind> parse_media_kind(std::string_view text) {
    for (std::size_t i = 0; i < media_kind_texts.size(); ++i) {
        if (media_kind_texts[i] == text) {
            return static_cast<graph::MediaKind>(i);
        }
    }
    return std::nullopt;
}

// The inverse of parse_media_kind, behind the `kind` attribute. The bound check keeps a value past
// the eighth entry from reading outside the array; such a value reads as "invalid". The views
// point to static storage, so they outlive the media value they describe.
std::string_view media_kind_text(graph::MediaKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < media_kind_texts.size() ? media_kind_texts[index] : std::string_view("invalid");
}

// The quoted text is appended directly, so `what` has to end with its own space, as "unsupported
// signal kind " does. This form carries no hint.
PyError unsupported(std::string_view what, std::string_view text) {
    return invalid_contract(std::string(what) + util::debug_quote(text));
}

// The refusal of a text that is none of `names`, with a hint when it is near one.
PyError unsupported_near(std::string_view what, std::string_view text, std::optional<std::string_view> near) {
    // As in unsupported(), nothing is put between `what` and the quote. The hint is a suffix, so
    // the message begins the same way whether or not a near name was found.
    std::string message = std::string(what) + util::debug_quote(text);
    if (near) message += "; did you mean " + util::debug_quote(*near) + "?";
    return invalid_contract(message);
}

// Looks for the hint among the texts of E itself, so callers pass only the refused text and the
// prefix of the message.
template <class E>
PyError unsupported_named(std::string_view what, std::string_view text) {
    return unsupported_near(what, text, nearest_text<E>(text));
}

// Parses through the engine's own vocabulary for E. The search for a near text runs only after the
// parse has failed, so an accepted text never pays for it.
template <class E>
PyResult<E> parse_named(std::string_view what, std::string_view text) {
    if (auto value = graph::parse<E>(text)) {
        return *value;
    }
    return std::unexpected(unsupported_named<E>(what, text));
}

// The format text a value carries, if its kind has one.
template <class E>
PyResult<E> required_format(const std::optional<std::string>& format, std::string_view missing,
                            PyResult<E> (*parse)(std::string_view)) {
    // Only an absent format gets the `missing` message. An empty string passed from Python counts
    // as present, so it goes on to `parse` and is judged there like every other text.
    if (!format) {
        return std::unexpected(invalid_contract(missing));
    }
    return parse(*format);
}

// Binds the message prefix so that the result has the plain function type that required_format
// takes as its `parse` parameter; parse_named itself takes two arguments and would not fit.
PyResult<graph::TextFormat> parse_text_format(std::string_view text) {
    return parse_named<graph::TextFormat>("unsupported text format ", text);
}

PyResult<graph::EventFormat> parse_event_format(std::string_view text) {
    return parse_named<graph::EventFormat>("unsupported event format ", text);
}

// ---- _MediaCaps ----

constexpr std::array<const char*, 5> media_names = {"kind", "format", "sample_rate_hz", "frame_samples",
                                                    "channel_layout"};
// The name array also sizes the Parsed buffer in convert_media, and the slots there are read by
// number, so reordering the names means renumbering the reads.
constexpr binding::Signature media_signature{"_MediaCaps", media_names, media_names.size(), 1};

// The constructor's arguments as C++ values, before the kind is known to be valid. An empty
// optional stands for an argument that was left out or passed as None; to_optional makes no
// difference between the two.
struct MediaArguments {
    std::string kind;
    std::optional<std::string> format;
    std::optional<std::uint32_t> sample_rate_hz;
    std::optional<std::uint64_t> frame_samples;
    std::optional<std::string> channel_layout;
};

// First half of the constructor: it settles Python types only and leaves the meaning of the texts
// to build_media. Arguments are converted in signature order and the first failure returns, so a
// call with a bad `kind` and a bad `format` reports `kind`.
PyResult<MediaArguments> convert_media(PyObject* args, PyObject* kwargs) {
    binding::Parsed<media_names.size()> parsed;
    if (auto matched = binding::parse_tuple(media_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    auto kind = binding::argument("kind", binding::to_string(parsed[0]));
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto format = binding::argument("format", to_optional_string(parsed[1]));
    if (!format) return std::unexpected(std::move(format.error()));
    auto rate = binding::argument("sample_rate_hz", to_optional(parsed[2], binding::to_uint<std::uint32_t>));
    if (!rate) return std::unexpected(std::move(rate.error()));
    auto frames = binding::argument("frame_samples", to_optional(parsed[3], binding::to_uint<std::uint64_t>));
    if (!frames) return std::unexpected(std::move(frames.error()));
    auto layout = binding::argument("channel_layout", to_optional_string(parsed[4]));
    if (!layout) return std::unexpected(std::move(layout.error()));
    return MediaArguments{std::move(*kind), std::move(*format), *rate, *frames, std::move(*layout)};
}

// Second half of the constructor: picks the engine variant by kind and reads only the arguments
// that kind uses. For example, kind "text" with sample_rate_hz=48000 gives the plain text caps,
// and the rate is not looked at.
PyResult<graph::MediaCaps> build_media(const MediaArguments& a) {
    const auto kind = parse_media_kind(a.kind);
    if (!kind) {
        return std::unexpected(
            unsupported_near("unsupported media kind ", a.kind, nearest_name(a.kind, media_kind_texts)));
    }
    switch (*kind) {
        case graph::MediaKind::Audio: {
            // A layout left out means Any, while a given one must parse. The explicit PyResult
            // around Any gives both branches of the conditional the same type.
            auto layout = a.channel_layout
                              ? parse_named<graph::ChannelLayout>("unsupported channel layout ", *a.channel_layout)
                              : PyResult<graph::ChannelLayout>(graph::ChannelLayout::Any);
            if (!layout) return std::unexpected(std::move(layout.error()));
            // A missing rate or frame size stays an empty optional in the caps. `format` is not
            // read for this kind, so AudioCaps keeps its own default sample format, which the
            // `format` attribute then reports.
            return graph::MediaCaps::audio(graph::AudioCaps{
                .sample_rate_hz = a.sample_rate_hz, .frame_samples = a.frame_samples, .channel_layout = *layout});
        }
        case graph::MediaKind::EncodedAudio: {
            // Here `format` carries the codec name. required_format separates the two failures: no
            // codec at all, and a codec text that does not parse.
            auto codec = required_format(a.format, "encoded audio requires a codec", parse_codec);
            if (!codec) return std::unexpected(std::move(codec.error()));
            return graph::MediaCaps::encoded_audio(*codec);
        }
        case graph::MediaKind::Binary: {
            auto format = required_format(a.format, "binary media requires a format", parse_binary_format);
            if (!format) return std::unexpected(std::move(format.error()));
            return graph::MediaCaps::binary(*format);
        }
        case graph::MediaKind::Text: return graph::MediaCaps::text();
        case graph::MediaKind::Event: return graph::MediaCaps::event();
        case graph::MediaKind::Metrics: return graph::MediaCaps::metrics();
        case graph::MediaKind::Control: return graph::MediaCaps::control();
        case graph::MediaKind::Any: return graph::MediaCaps::any();
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a newly added kind. This return covers a value that matches none of the cases.
    return std::unexpected(
        unsupported_near("unsupported media kind ", a.kind, nearest_name(a.kind, media_kind_texts)));
}

// Runs conversion, build and instance creation in that order, so a refused argument ends the call
// before a Python object is made. The instance is made from the `type` Python passed in, whereas
// python_media_caps goes through the registered class.
PyObject* construct_media(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto arguments = convert_media(args, kwargs);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto media = build_media(*arguments);
        if (!media) return std::unexpected(std::move(media.error()));
        return binding::make_instance(type, std::move(*media));
    });
}

// The caps hold one alternative at a time, so at most one get_if succeeds and the order of the
// tests does not matter. Raw audio reports its sample format, encoded audio its codec and binary
// its format; the remaining kinds have none and give nullopt.
std::optional<std::string_view> media_format(const graph::MediaCaps& media) {
    if (const auto* audio = media.get_if<graph::AudioCaps>()) return graph::to_text(audio->format);
    if (const auto* encoded = media.get_if<graph::MediaCaps::EncodedAudio>()) return graph::to_text(encoded->codec);
    if (const auto* binary = media.get_if<graph::MediaCaps::Binary>()) return graph::to_text(binary->format);
    return std::nullopt;
}

constexpr std::array<const char*, 1> other_name = {"other"};
// Shared by the is_compatible_with methods of _MediaCaps and _SignalSpec, which take the same
// single argument; a change here alters both.
constexpr binding::Signature compatible_signature{"is_compatible_with", other_name, 1, 1};
constexpr binding::Signature negotiate_signature{"negotiate", other_name, 1, 1};
constexpr std::array<const char*, 1> signal_name = {"signal"};
constexpr binding::Signature supports_signature{"supports_signal", signal_name, 1, 1};

PyObject* media_is_compatible_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(compatible_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // value_in yields a pointer to the value inside the argument object, not a copy. It is
        // valid here because the caller keeps its arguments alive during the call. The double
        // dereference below first opens the result, then follows that pointer.
        auto other = binding::argument("other", media_caps_class.value_in<graph::MediaCaps>(parsed[0]));
        if (!other) return std::unexpected(std::move(other.error()));
        return to_python(binding::value_of<graph::MediaCaps>(self).is_compatible_with(**other));
    });
}

// Failing to agree is an ordinary outcome: an empty result from the engine becomes None, and an
// exception is left for a wrong argument. An agreement is returned as a new _MediaCaps object.
PyObject* media_negotiate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(negotiate_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto other = binding::argument("other", media_caps_class.value_in<graph::MediaCaps>(parsed[0]));
        if (!other) return std::unexpected(std::move(other.error()));
        auto agreed = binding::value_of<graph::MediaCaps>(self).negotiate(**other);
        return agreed ? python_media_caps(std::move(*agreed)) : to_python(std::nullopt);
    });
}

// The argument is a _SignalSpec here, not another _MediaCaps, so this method depends on
// signal_spec_class being registered too; until then value_in answers with a RuntimeError.
PyObject* media_supports_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(supports_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto signal = binding::argument("signal", signal_spec_class.value_in<graph::SignalSpec>(parsed[0]));
        if (!signal) return std::unexpected(std::move(signal.error()));
        return to_python(binding::value_of<graph::MediaCaps>(self).supports_signal(**signal));
    });
}

// The setter slots are null, so Python code cannot assign these attributes. Each lambda is a
// template argument of `computed` and therefore must not capture; it receives the stored value as
// its parameter. The all-null entry ends the table, and CPython would read past the array without
// it.
PyGetSetDef media_getters[] = {
    {"kind", computed<graph::MediaCaps, [](const graph::MediaCaps& m) { return media_kind_text(m.kind()); }>,
     nullptr, nullptr, nullptr},
    {"format", computed<graph::MediaCaps, [](const graph::MediaCaps& m) { return media_format(m); }>,
     nullptr, nullptr, nullptr},
    {"sample_rate_hz",
     computed<graph::MediaCaps,
              [](const graph::MediaCaps& m) {
                  // The rate exists only in raw audio caps, so other kinds read as None. Both
                  // branches call to_python because a conditional expression needs one common
                  // type.
                  const auto* audio = m.get_if<graph::AudioCaps>();
                  return audio ? to_python(audio->sample_rate_hz) : to_python(std::nullopt);
              }>,
     nullptr, nullptr, nullptr},
    {"frame_samples",
     computed<graph::MediaCaps,
              [](const graph::MediaCaps& m) {
                  const auto* audio = m.get_if<graph::AudioCaps>();
                  return audio ? to_python(audio->frame_samples) : to_python(std::nullopt);
              }>,
     nullptr, nullptr, nullptr},
    {"channel_layout",
     computed<graph::MediaCaps,
              [](const graph::MediaCaps& m) {
                  const auto* audio = m.get_if<graph::AudioCaps>();
                  return audio ? to_python(graph::to_text(audio->channel_layout)) : to_python(std::nullopt);
              }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match the function form: fast_method casts the pointer's type away, so the
// compiler would not notice a mismatch. The "name($self, ...)" line followed by "--" is the layout
// from which CPython derives the text signature shown by help() and inspect.
PyMethodDef media_methods[] = {
    {"is_compatible_with", fast_method(media_is_compatible_with), fast_call, "is_compatible_with($self, other)\n--\n\n"},
    {"negotiate", fast_method(media_negotiate), fast_call, "negotiate($self, other)\n--\n\n"},
    {"supports_signal", fast_method(media_supports_signal), fast_call, "supports_signal($self, signal)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// basicsize, dealloc and the getters must all name the same value type, since the value lives
// inside the Python object. ClassSlot::add_to uses the part of spec_name after its last dot, here
// _MediaCaps, as the module attribute.
const binding::TypeDef media_def{
    .spec_name = "tindervox._native._MediaCaps",
    .doc = "_MediaCaps(kind, format=None, sample_rate_hz=None, frame_samples=None, channel_layout=None)\n--\n\n",
    .basicsize = sizeof(binding::Object<graph::MediaCaps>),
    .construct = construct_media,
    .dealloc = binding::dealloc<graph::MediaCaps>,
    .getters = media_getters,
    .methods = media_methods,
};

// ---- _SignalSpec ----

constexpr std::array<const char*, 5> signal_names = {"kind", "format", "custom_id", "role", "schema"};
// The order of these names is used twice in convert_signal: for the slots of the parsed arguments
// and for the field list of its loop.
constexpr binding::Signature signal_signature{"_SignalSpec", signal_names, signal_names.size(), 1};

// Counterpart of MediaArguments for signals. Which of the optional texts are needed depends on
// `kind`, and that is decided only in build_signal_class.
struct SignalArguments {
    std::string kind;
    std::optional<std::string> format;
    std::optional<std::string> custom_id;
    std::optional<std::string> role;
    std::optional<std::string> schema;
};

PyResult<SignalArguments> convert_signal(PyObject* args, PyObject* kwargs) {
    binding::Parsed<signal_names.size()> parsed;
    if (auto matched = binding::parse_tuple(signal_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    SignalArguments out;
    auto kind = binding::argument("kind", binding::to_string(parsed[0]));
    if (!kind) return std::unexpected(std::move(kind.error()));
    out.kind = std::move(*kind);
    // The four fields must stand in the order of signal_names after "kind". With i = 1 the loop
    // reads parsed[2], names it signal_names[2], "custom_id", and stores it in out.custom_id. All
    // four have the same type, so a swapped pair would compile and silently exchange values.
    std::optional<std::string>* optional_fields[] = {&out.format, &out.custom_id, &out.role, &out.schema};
    for (std::size_t i = 0; i < 4; ++i) {
        auto value = binding::argument(signal_names[i + 1], to_optional_string(parsed[i + 1]));
        if (!value) return std::unexpected(std::move(value.error()));
        *optional_fields[i] = std::move(*value);
    }
    return out;
}

// Chooses the signal class from `kind` plus the one argument that kind needs: a format, a codec or
// a custom ID. Role and schema belong to the whole spec and are left to build_signal. Arguments
// the kind does not use are not read, so kind-specific texts are parsed only under their own kind.
PyResult<graph::SignalClass> build_signal_class(const SignalArguments& a) {
    const auto kind = graph::parse<graph::SignalClassKind>(a.kind);
    if (!kind) {
        return std::unexpected(unsupported_named<graph::SignalClassKind>("unsupported signal kind ", a.kind));
    }
    switch (*kind) {
        case graph::SignalClassKind::Text: {
            auto format = required_format(a.format, "text requires a format", parse_text_format);
            if (!format) return std::unexpected(std::move(format.error()));
            return graph::SignalClass::text(*format);
        }
        case graph::SignalClassKind::Event: {
            auto format = required_format(a.format, "event requires a format", parse_event_format);
            if (!format) return std::unexpected(std::move(format.error()));
            return graph::SignalClass::event(*format);
        }
        case graph::SignalClassKind::Binary: {
            auto format = required_format(a.format, "binary requires a format", parse_binary_format);
            if (!format) return std::unexpected(std::move(format.error()));
            return graph::SignalClass::binary(*format);
        }
        case graph::SignalClassKind::EncodedAudio: {
            auto codec = required_format(a.format, "encoded audio requires a codec", parse_codec);
            if (!codec) return std::unexpected(std::move(codec.error()));
            return graph::SignalClass::encoded_audio(*codec);
        }
        case graph::SignalClassKind::Custom:
            // Only presence is tested at this point; an empty ID is passed on to the engine's
            // custom().
            if (!a.custom_id) return std::unexpected(invalid_contract("custom signal requires a stable ID"));
            return graph::SignalClass::custom(*a.custom_id);
        case graph::SignalClassKind::Any: return graph::SignalClass::any();
        case graph::SignalClassKind::PcmAudio: return graph::SignalClass::pcm_audio();
        case graph::SignalClassKind::Metrics: return graph::SignalClass::metrics();
        case graph::SignalClassKind::Control: return graph::SignalClass::control();
    }
    // Reached only by a kind that parsed but has no case above, so a spelling hint would be
    // pointless and the plain message is used.
    return std::unexpected(unsupported("unsupported signal kind ", a.kind));
}

// Builds the class first, so a bad kind or format is reported before role and schema are looked
// at. An omitted role or schema leaves the field as the spec's default; an empty string is still
// set.
PyResult<graph::SignalSpec> build_signal(const SignalArguments& a) {
    auto signal_class = build_signal_class(a);
    if (!signal_class) return std::unexpected(std::move(signal_class.error()));
    graph::SignalSpec spec{.signal_class = std::move(*signal_class)};
    if (a.role) spec.role = graph::SemanticRole(*a.role);
    if (a.schema) spec.schema = graph::SchemaRef(*a.schema);
    // Validation comes last because it has to see the class, role and schema together. The
    // engine's error is turned into text and raised under the same code as a refused kind or
    // format, so Python callers handle one error for both.
    if (auto valid = spec.validate(); !valid) {
        return std::unexpected(invalid_contract(graph::to_string(valid.error())));
    }
    return spec;
}

// Follows the same three steps as construct_media, with the spec already validated by the time an
// instance is made from it.
PyObject* construct_signal(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto arguments = convert_signal(args, kwargs);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto spec = build_signal(*arguments);
        if (!spec) return std::unexpected(std::move(spec.error()));
        return binding::make_instance(type, std::move(*spec));
    });
}

// Encoded audio answers with its codec, and text, event and binary with their format. Custom
// signals give nullopt here, as their ID has an attribute of its own, and so do the kinds without
// a payload.
std::optional<std::string_view> signal_format(const graph::SignalClass& c) {
    if (const auto* encoded = c.get_if<graph::SignalClass::EncodedAudio>()) return graph::to_text(encoded->codec);
    if (const auto* text = c.get_if<graph::SignalClass::Text>()) return graph::to_text(text->format);
    if (const auto* event = c.get_if<graph::SignalClass::Event>()) return graph::to_text(event->format);
    if (const auto* binary = c.get_if<graph::SignalClass::Binary>()) return graph::to_text(binary->format);
    return std::nullopt;
}

// One template serves both role and schema, which are NamedText types differing only in their tag.
// An unset value stays nullopt instead of becoming an empty text, so Python can tell the two
// apart.
template <class Tag>
std::optional<std::string_view> named_text(const std::optional<graph::NamedText<Tag>>& value) {
    return value ? std::optional(value->text()) : std::nullopt;
}

// Takes another _SignalSpec; media caps are matched against a signal through
// _MediaCaps.supports_signal instead.
PyObject* signal_is_compatible_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(compatible_signature, args, nargs, kwnames,
                          [&](const auto& parsed) -> PyResult<PyRef> {
                              auto other = binding::argument(
                                  "other", signal_spec_class.value_in<graph::SignalSpec>(parsed[0]));
                              if (!other) return std::unexpected(std::move(other.error()));
                              return to_python(binding::value_of<graph::SignalSpec>(self).is_compatible_with(**other));
                          });
}

// Read-only like the media attributes. The first five mirror the constructor's parameters, while
// wire_id and is_audio have no parameter and are worked out from the signal class at each read.
PyGetSetDef signal_getters[] = {
    {"kind",
     computed<graph::SignalSpec,
              [](const graph::SignalSpec& s) { return to_python(graph::to_text(s.signal_class.kind())); }>,
     nullptr, nullptr, nullptr},
    {"format",
     computed<graph::SignalSpec,
              [](const graph::SignalSpec& s) { return to_python(signal_format(s.signal_class)); }>,
     nullptr, nullptr, nullptr},
    {"custom_id",
     computed<graph::SignalSpec,
              [](const graph::SignalSpec& s) {
                  // Null for every class but Custom, so custom_id reads as None for the others.
                  const auto* custom = s.signal_class.get_if<graph::SignalClass::Custom>();
                  return custom ? to_python(custom->id.text()) : to_python(std::nullopt);
              }>,
     nullptr, nullptr, nullptr},
    {"role", computed<graph::SignalSpec, [](const graph::SignalSpec& s) { return named_text(s.role); }>,
     nullptr, nullptr, nullptr},
    {"schema",
     computed<graph::SignalSpec, [](const graph::SignalSpec& s) { return named_text(s.schema); }>,
     nullptr, nullptr, nullptr},
    {"wire_id", computed<graph::SignalSpec, [](const graph::SignalSpec& s) { return s.signal_class.wire_id(); }>,
     nullptr, nullptr, nullptr},
    {"is_audio", computed<graph::SignalSpec, [](const graph::SignalSpec& s) { return s.signal_class.is_audio(); }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef signal_methods[] = {
    {"is_compatible_with", fast_method(signal_is_compatible_with), fast_call, "is_compatible_with($self, other)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The same value type, graph::SignalSpec, has to appear in basicsize, dealloc and the getters, for
// the reason given at media_def.
const binding::TypeDef signal_def{
    .spec_name = "tindervox._native._SignalSpec",
    .doc = "_SignalSpec(kind, format=None, custom_id=None, role=None, schema=None)\n--\n\n",
    .basicsize = sizeof(binding::Object<graph::SignalSpec>),
    .construct = construct_signal,
    .dealloc = binding::dealloc<graph::SignalSpec>,
    .getters = signal_getters,
    .methods = signal_methods,
};

// ---- _PortSpec ----

constexpr std::array<const char*, 6> port_names = {"name", "direction", "signal", "media", "multiplicity", "required"};
// The size is given twice because, unlike the two classes above, a port has no optional parameter:
// all six have to be passed.
constexpr binding::Signature port_signature{"_PortSpec", port_names, port_names.size(), port_names.size()};

// Converts all six arguments before interpreting any text. A call with direction "up" and a
// multiplicity of the wrong Python type therefore fails on the multiplicity, although direction
// comes first in the signature.
PyResult<graph::PortSpec> build_port(PyObject* args, PyObject* kwargs) {
    binding::Parsed<port_names.size()> parsed;
    if (auto matched = binding::parse_tuple(port_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    auto name = binding::argument("name", binding::to_string(parsed[0]));
    if (!name) return std::unexpected(std::move(name.error()));
    auto direction = binding::argument("direction", binding::to_string(parsed[1]));
    if (!direction) return std::unexpected(std::move(direction.error()));
    // Signal and media stay pointers into the caller's objects, which the argument tuple or
    // keyword dict keeps alive until the port has been created.
    auto signal = binding::argument("signal", signal_spec_class.value_in<graph::SignalSpec>(parsed[2]));
    if (!signal) return std::unexpected(std::move(signal.error()));
    auto media = binding::argument("media", media_caps_class.value_in<graph::MediaCaps>(parsed[3]));
    if (!media) return std::unexpected(std::move(media.error()));
    auto multiplicity = binding::argument("multiplicity", binding::to_string(parsed[4]));
    if (!multiplicity) return std::unexpected(std::move(multiplicity.error()));
    auto required = binding::argument("required", binding::to_bool(parsed[5]));
    if (!required) return std::unexpected(std::move(required.error()));

    // Direction and multiplicity have two accepted texts each, so the messages simply name both
    // and neither quote the refused text nor offer a hint.
    const auto port_direction = graph::parse<graph::PortDirection>(*direction);
    if (!port_direction) return std::unexpected(invalid_contract("port direction must be input or output"));
    const auto port_multiplicity = graph::parse<graph::PortMultiplicity>(*multiplicity);
    if (!port_multiplicity) return std::unexpected(invalid_contract("port multiplicity must be one or many"));
    // The name is moved because it is a local copy that is not needed again. Signal and media are
    // reached through const pointers and remain the property of the argument objects. The engine
    // can still refuse the combination, and its reason becomes the message.
    auto port = graph::PortSpec::create(std::move(*name), *port_direction, **signal, **media, *port_multiplicity,
                                        *required);
    if (!port) return std::unexpected(invalid_contract(graph::to_string(port.error())));
    // The engine's result has another error type than PyResult, so the port is moved out of it and
    // wrapped anew.
    return std::move(*port);
}

PyObject* construct_port(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto port = build_port(args, kwargs);
        if (!port) return std::unexpected(std::move(port.error()));
        return binding::make_instance(type, std::move(*port));
    });
}

// Reading `signal` or `media` makes a new Python object each time from the port's stored value, so
// port.signal is port.signal is False in Python. Both need their classes registered, because the
// objects are made through the class slots.
PyGetSetDef port_getters[] = {
    {"name", computed<graph::PortSpec, [](const graph::PortSpec& p) { return p.name(); }>, nullptr, nullptr,
     nullptr},
    {"direction", computed<graph::PortSpec, [](const graph::PortSpec& p) { return graph::to_text(p.direction()); }>,
     nullptr, nullptr, nullptr},
    {"signal", computed<graph::PortSpec, [](const graph::PortSpec& p) { return python_signal_spec(p.signal()); }>,
     nullptr, nullptr, nullptr},
    {"media", computed<graph::PortSpec, [](const graph::PortSpec& p) { return python_media_caps(p.media()); }>, nullptr,
     nullptr, nullptr},
    {"multiplicity",
     computed<graph::PortSpec, [](const graph::PortSpec& p) { return graph::to_text(p.multiplicity()); }>,
     nullptr, nullptr, nullptr},
    {"required", computed<graph::PortSpec, [](const graph::PortSpec& p) { return p.required(); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no methods table, as a port offers attributes only.
const binding::TypeDef port_def{
    .spec_name = "tindervox._native._PortSpec",
    .doc = "_PortSpec(name, direction, signal, media, multiplicity, required)\n--\n\n",
    .basicsize = sizeof(binding::Object<graph::PortSpec>),
    .construct = construct_port,
    .dealloc = binding::dealloc<graph::PortSpec>,
    .getters = port_getters,
};

// Turns the borrowed pointer from value_in into an owned value, so the result stays usable after
// the Python object has been released. An error passes through unchanged.
template <class T>
PyResult<T> copied(PyResult<const T*> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return **value;
}

}  // namespace

// The slots are the external handles to the tables above, which are local to this unit. Each
// starts with its table alone; until add_to has stored the type object, make and value_in return a
// RuntimeError.
ClassSlot signal_spec_class{signal_def};
ClassSlot media_caps_class{media_def};
ClassSlot port_spec_class{port_def};

// The single place that ties this unit's refusals to ValueError and the code
// "graph.invalid_contract". Arguments of the wrong Python type do not come through here; their
// errors are made by the converters.
PyError invalid_contract(std::string_view detail) {
    return coded(binding::ErrorKind::ValueError, "graph.invalid_contract", detail);
}

// Used for both _MediaCaps and _SignalSpec, so a bad codec gives the same message and hint from
// either constructor.
PyResult<graph::AudioCodec> parse_codec(std::string_view text) {
    return parse_named<graph::AudioCodec>("unsupported codec ", text);
}

PyResult<graph::BinaryFormat> parse_binary_format(std::string_view text) {
    return parse_named<graph::BinaryFormat>("unsupported binary format ", text);
}

// Takes the spec by value and moves it into the instance: a caller with a temporary avoids a copy,
// and one passing a stored spec, like the port's `signal` attribute, keeps its own.
PyResult<PyRef> python_signal_spec(graph::SignalSpec spec) { return signal_spec_class.make(std::move(spec)); }

PyResult<PyRef> python_media_caps(graph::MediaCaps media) { return media_caps_class.make(std::move(media)); }

PyResult<PyRef> python_port_spec(graph::PortSpec port) { return port_spec_class.make(std::move(port)); }

// Returns a copy, so changing the result does not touch the Python object. An object that is not a
// _SignalSpec gives the conversion's TypeError.
PyResult<graph::SignalSpec> signal_spec_of(PyObject* object) {
    return copied(signal_spec_class.value_in<graph::SignalSpec>(object));
}

PyResult<graph::MediaCaps> media_caps_of(PyObject* object) {
    return copied(media_caps_class.value_in<graph::MediaCaps>(object));
}

PyResult<graph::PortSpec> port_spec_of(PyObject* object) {
    return copied(port_spec_class.value_in<graph::PortSpec>(object));
}

}  // namespace tindervox::python::pygraph
