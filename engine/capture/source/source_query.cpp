// Query matching over capture sources; application text is compared after full Unicode
// lower-casing, which maps some characters to several ("İ" becomes "i̇").
#include "engine/capture/source/source_query.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/model/graph/overloaded.h"

namespace tindervox::capture::query {

std::string unicode_lowercase(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale: no language-specific rules (no Turkish dotless i), as for identifiers.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool SourceQuery::matches(const identity::CaptureSource& source) const {
    return std::visit(
        graph::detail::Overloaded{
            [](const Any&) { return true; },
            [&](const Application& q) {
                const std::string needle = unicode_lowercase(q.text);
                if (source.application_id &&
                    unicode_lowercase(*source.application_id).find(needle) != std::string::npos) {
                    return true;
                }
                return unicode_lowercase(source.name).find(needle) != std::string::npos;
            },
            [&](const Kind& q) { return source.identity.kind == q.kind; },
            [&](const StableKey& q) { return source.identity.stable_key == q.key; },
            [&](const Playing&) { return source.state == identity::SourceState::Playing; },
        },
        variant_);
}

std::vector<identity::CaptureSource> resolve_query(const SourceQuery& query,
                                                   std::span<const identity::CaptureSource> sources) {
    std::vector<identity::CaptureSource> matching;
    for (const auto& source : sources) {
        if (query.matches(source)) matching.push_back(source);
    }
    return matching;
}

}  // namespace tindervox::capture::query
