// Debug-form rendering shared by all error texts.
#include "engine/util/debug.h"

#include "engine/util/utf8.h"

namespace tindervox::util {

// Escapes text into a quoted literal and joins already rendered pieces into nested forms. The
// quoting loop consumes one UTF-8 sequence per pass, while the builders append to a string as
// calls arrive. Builders insert pieces verbatim, so text has to go through `debug_quote` first.
// `finish` returns a closed copy and leaves the builder unchanged.
std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = utf8_sequence_length(text.substr(i));
        // Zero means no valid sequence starts here; skipping just one byte lets decoding resume at
        // the very next one.
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (len > 1) {
            // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) are as invisible as the C0 ones.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            // After a C2 lead the second byte equals the code point: C2 85 decodes to (2 << 6) | 5
            // = 0x85, so `next` is printed directly.
            if (c == 0xc2 && next <= 0x9f) {
                out += fmt::format("\\u{{{:x}}}", next);
            } else {
                out.append(text.substr(i, len));
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string debug_some(std::string_view rendered) { return fmt::format("Some({})", rendered); }

std::string debug_optional_text(const std::optional<std::string>& value) {
    return value ? debug_some(debug_quote(*value)) : debug_none();
}

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
    // The first field opens the brace, and `finish` closes it on the same flag, so the two stay
    // balanced.
    out_ += has_fields_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    has_fields_ = true;
    return *this;
}

std::string DebugStruct::finish() const { return has_fields_ ? out_ + " }" : out_; }

DebugTuple::DebugTuple(std::string_view name) : out_(name) {}

DebugTuple& DebugTuple::field(std::string_view rendered) {
    out_ += has_fields_ ? ", " : "(";
    out_ += rendered;
    has_fields_ = true;
    return *this;
}

std::string DebugTuple::finish() const { return has_fields_ ? out_ + ")" : out_; }

DebugList& DebugList::entry(std::string_view rendered) {
    if (has_entries_) out_ += ", ";
    out_ += rendered;
    has_entries_ = true;
    return *this;
}

// The opening bracket is there from construction, so an empty list renders as `[]`.
std::string DebugList::finish() const { return out_ + "]"; }

}  // namespace tindervox::util
