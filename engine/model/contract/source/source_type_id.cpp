// Validation of source type ids.
#include "engine/model/contract/source/source_type_id.h"

#include <algorithm>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::session::extensions::source {

// Decides whether a text may become a source type id and words the refusals. `create` goes from
// general checks to the id syntax and last to the source category, and stops at the first failure.
// An accepted text is copied into the id, so code holding one need not check its form again.
std::string SourceTypeIdError::to_string() const {
    switch (kind_) {
        case Kind::Empty: return "source type identifier cannot be empty";
        case Kind::SurroundingWhitespace: return "source type identifier cannot contain surrounding whitespace";
        case Kind::TooLong:
            return fmt::format("source type identifier is {} bytes; maximum is {}", length_bytes_, max_bytes);
        case Kind::UnsupportedCharacters: return "source type identifier contains unsupported characters";
        case Kind::NotPortable: return "source type identifier must use bounded reverse-domain syntax ending in vN";
        case Kind::MissingCategory:
            return "source type identifier must contain a source category and concrete source name";
    }
    return "source type identifier is invalid";
}

// In "io.tindervox.source.pcm.v1" the name part is "io.tindervox.source.pcm", 23 bytes long. The
// category starts at 12 and ends at 20, two segments stand before it and "pcm" follows, so the id
// passes. "io.source.pcm.v1" fails, with only one segment before the category.
bool has_source_category(std::string_view text) noexcept {
    const auto last_dot = text.rfind('.');
    if (last_dot == std::string_view::npos) return false;
    // The version is cut off first so that it cannot pass for the source name:
    // "io.tindervox.source.v1" leaves "io.tindervox.source", where ".source." is not found.
    const auto name_part = text.substr(0, last_dot);
    constexpr std::string_view category = ".source.";
    const auto at = name_part.rfind(category);
    if (at == std::string_view::npos) return false;
    const auto before = name_part.substr(0, at);
    // There is one more segment than there are dots, so an empty part still counts as one and is
    // refused below.
    const auto segments_before = static_cast<std::size_t>(std::count(before.begin(), before.end(), '.')) + 1;
    const bool has_concrete_name = at + category.size() < name_part.size();
    return segments_before >= 2 && has_concrete_name;
}

util::Result<SourceTypeId, SourceTypeIdError> SourceTypeId::create(std::string_view text) {
    using Kind = SourceTypeIdError::Kind;
    if (text.empty()) return util::fail(SourceTypeIdError(Kind::Empty));
    if (util::has_surrounding_whitespace(text)) return util::fail(SourceTypeIdError(Kind::SurroundingWhitespace));
    // The limit is inclusive: 255 bytes pass and 256 are refused, with the length kept for the
    // message.
    if (text.size() > SourceTypeIdError::max_bytes) return util::fail(SourceTypeIdError::too_long(text.size()));
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed and would pass
    // as ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return util::fail(SourceTypeIdError(Kind::UnsupportedCharacters));
    if (!graph::is_portable_contract_id(text)) return util::fail(SourceTypeIdError(Kind::NotPortable));
    if (!has_source_category(text)) return util::fail(SourceTypeIdError(Kind::MissingCategory));
    return SourceTypeId(std::string(text));
}

}  // namespace tindervox::session::extensions::source
