// The http/https subset of the URL Standard's basic URL parser and host parser, kept to what an
// origin needs: scheme, host (domain, IPv4 in all its number forms, IPv6), port, and the checks
// that nothing but an empty or "/" path follows.
#include "engine/relay/config/relay_origin.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tindervox_relay::configuration {

namespace util = tindervox::util;

namespace {

// Plain range comparisons depend on no locale and take negative char values without trouble, which
// the functions from <cctype> do not.
[[nodiscard]] bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives -1 for anything that is no hexadecimal digit, so callers test for a negative result before
// they use the value. parse_ipv4_number also reads decimal and octal digits with it and compares
// the result with its radix.
[[nodiscard]] int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
[[nodiscard]] std::string preprocess(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hexadecimal
// digits after it is copied unchanged, and parse_host then refuses the host because '%' is a
// forbidden character.
[[nodiscard]] std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// Applied by parse_host after percent-decoding, so an encoded delimiter counts like a plain one:
// "a%2Fb" decodes to "a/b" and is refused for its '/'.
[[nodiscard]] bool is_forbidden_domain_code_point(char ch) noexcept {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c == 0x7F) return true;
    switch (c) {
        case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// The parts are views into `text`, which must outlive them. The result has at least one element,
// so callers may use back() unchecked: "" gives one empty part and "a." gives "a" and "".
[[nodiscard]] std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the part after the final dot is pushed too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Any value above 2^32 fails every later check, so larger numbers saturate there.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 33;

// Decimal, octal after a leading "0", hexadecimal after "0x"; "0x" alone is zero.
[[nodiscard]] std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) noexcept {
    // An empty part, as between the dots of "1..2", is no number, unlike "0x", whose digits are
    // empty only once the prefix is gone.
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        // A digit outside the radix fails the whole number, so "08" is refused as octal instead of
        // being read as decimal 8.
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        // Clamping at every digit keeps the arithmetic in range: the largest intermediate is 2^33
        // * 16 + 15, far below 2^64. Once the cap is reached the value stays there however many
        // digits follow.
        value = std::min(value * radix + static_cast<unsigned>(digit), ipv4_number_cap);
    }
    return value;
}

// Decides whether parse_host treats the name as IPv4. Only the last part counts, after one
// trailing dot is dropped, so "example.0x1" and "1.2.3.4." both qualify while "1.example" does
// not.
[[nodiscard]] bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    // All-digit parts count even when they are no valid number. "a.09" is bad octal, yet it
    // answers true here, so it fails in parse_ipv4 instead of passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With n numbers the last one has 5 - n bytes: below 2^32 for one number, 2^24 for two, 2^8
    // for four. A saturated value of 2^33 fails even the widest of these.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Earlier numbers take the high bytes in order. For "127.1" the sum is 1 + (127 << 24).
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// Reads the text without its brackets. `p` is the read position, `piece` the next 16-bit slot to
// fill, and `compress` the slot that follows "::". Unwritten slots stay zero, which is what "::"
// stands for.
[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives '\0', which is neither ':' nor '.' nor a digit, so the look-ahead
    // needs no bounds check of its own.
    const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    const auto eof = [&] { return p >= input.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // One slot is consumed for the "::" itself, which is why it stands for at least one zero
        // piece.
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits. A fifth is then neither ':' nor '.', so the piece is refused
        // below.
        while (length < 4 && !eof() && hex_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (!eof() && at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal are the first decimal number, so the position
            // goes back to read them again.
            p -= length;
            // The dotted form fills two slots, so it can begin at slot 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_ascii_digit(at(p))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one slot, high byte first: for "192.168" it holds 192,
                // then 192 * 256 + 168 = 0xC0A8. The slot advances after the second and the fourth
                // number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", announces a piece that does not come. For
            // "1::" the second colon is still unread here, so it goes on.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end of the address and zeros into their place.
        // For "::1" the value sits in slot 1 with `compress` 1 and `piece` 2, so one swap takes it
        // to slot 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces as "::".
[[nodiscard]] std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    std::optional<std::size_t> compress;
    // Starting at one and requiring a strictly longer run leaves a lone zero piece written out and
    // lets the first of two equal runs win.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        // `j` equals `i` at a non-zero piece, and without the extra step the loop would stand
        // still.
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // A piece before the run has already written its own ':', so one more completes the
            // "::". At index 0 nothing has been written and both are needed.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

struct ParsedHost {
    std::string text;
    RelayHostKind kind;
};

// The order matters: decoding comes before the ASCII, case and forbidden-character checks so that
// these see the real characters, and the number test comes last, on the lower-cased name.
[[nodiscard]] std::optional<ParsedHost> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return ParsedHost{serialize_ipv6(*address), RelayHostKind::Ipv6};
    }
    std::string domain = percent_decode(input);
    // Non-ASCII hosts would need IDNA processing, which the relay does not do.
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        c = ascii_lower(c);
    }
    if (domain.empty() || std::any_of(domain.begin(), domain.end(), is_forbidden_domain_code_point)) {
        return std::nullopt;
    }
    if (ends_in_a_number(domain)) {
        auto ipv4 = parse_ipv4(domain);
        if (!ipv4) return std::nullopt;
        return ParsedHost{std::move(*ipv4), RelayHostKind::Ipv4};
    }
    return ParsedHost{std::move(domain), RelayHostKind::Domain};
}

[[nodiscard]] bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

[[nodiscard]] bool is_single_dot(std::string_view s) noexcept { return s == "." || equals_ignoring_case(s, "%2e"); }
[[nodiscard]] bool is_double_dot(std::string_view s) noexcept {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Whether the path that follows the authority serializes as "/": dot segments are resolved, and
// any other segment, even an empty one between two slashes, stays.
[[nodiscard]] bool path_is_root(std::string_view tail) {
    if (tail.empty()) return true;
    tail.remove_prefix(1);  // the separator that ended the authority
    // Emptiness is all that is kept of a segment, since the root path is exactly one empty
    // segment.
    std::vector<bool> segments;  // whether each kept segment is empty
    std::size_t start = 0;
    for (std::size_t i = 0; i <= tail.size(); ++i) {
        const bool end = i == tail.size();
        if (!end && !is_separator(tail[i])) continue;
        const auto buffer = tail.substr(start, i - start);
        if (is_double_dot(buffer)) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the very end leaves an empty segment behind, as a trailing slash
            // would. "/a/.." pushes `false`, pops it and pushes `true`, which is the root; "//"
            // ends with two empty segments and is not.
            if (end) segments.push_back(true);
        } else if (is_single_dot(buffer)) {
            if (end) segments.push_back(true);
        } else {
            segments.push_back(buffer.empty());
        }
        start = i + 1;
    }
    return segments.size() == 1 && segments.front();
}

}  // namespace

std::string_view RelayOrigin::scheme_text() const noexcept { return scheme == RelayScheme::Http ? "http" : "https"; }

std::uint16_t RelayOrigin::port_or_default() const noexcept {
    if (port) return *port;
    return scheme == RelayScheme::Http ? 80 : 443;
}

// An IPv6 host carries its brackets, so the last colon is the port's: "[::1]:443".
std::string RelayOrigin::host_and_port() const { return fmt::format("{}:{}", host, port_or_default()); }

std::string RelayOrigin::to_string() const {
    if (port) return fmt::format("{}://{}:{}", scheme_text(), host, *port);
    return fmt::format("{}://{}", scheme_text(), host);
}

bool RelayOrigin::is_loopback() const noexcept {
    switch (host_kind) {
        case RelayHostKind::Domain: return host == "localhost";
        case RelayHostKind::Ipv4: return host.starts_with("127.");
        case RelayHostKind::Ipv6: return host == "[::1]";
    }
    return false;
}

util::Result<RelayOrigin, RelayUrlFault> parse_relay_origin(std::string_view url) {
    const auto not_an_origin = util::fail(RelayUrlFault::NotAnOrigin);
    // The views below point into this local copy, so whatever goes into the result must own its
    // text.
    const std::string input = preprocess(url);
    const std::string_view text = input;

    if (text.empty() || !is_ascii_alpha(text.front())) return not_an_origin;
    std::size_t colon = 1;
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon == text.size() || text[colon] != ':') return not_an_origin;
    RelayOrigin origin;
    const auto scheme = text.substr(0, colon);
    if (equals_ignoring_case(scheme, "http")) {
        origin.scheme = RelayScheme::Http;
    } else if (equals_ignoring_case(scheme, "https")) {
        origin.scheme = RelayScheme::Https;
    } else {
        return not_an_origin;
    }

    std::string_view rest = text.substr(colon + 1);
    // The standard would also take "https:host"; an origin is written with its slashes.
    if (rest.empty() || rest.front() != '/') return not_an_origin;
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);

    const auto authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
    // The '@' test below covers the authority alone and comes before the port is read. Otherwise
    // "user:pw@host" would fail on "pw@host" as a port and report NotAnOrigin instead of
    // Credentials.
    const auto authority = rest.substr(0, authority_end);
    const auto tail = rest.substr(authority_end);
    // User information would pass the standard but travel into probes and error texts.
    if (authority.find('@') != std::string_view::npos) return util::fail(RelayUrlFault::Credentials);

    // The first colon outside brackets starts the port. In "[::1]:8080" that is index 5; the
    // colons of the address are passed over.
    std::size_t port_colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        if (authority[i] == ':' && !inside_brackets) {
            port_colon = i;
            break;
        }
    }
    const auto host_text = authority.substr(0, port_colon);
    if (host_text.empty()) return not_an_origin;
    if (port_colon != std::string_view::npos) {
        const auto port_text = authority.substr(port_colon + 1);
        if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return not_an_origin;
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (const char c : port_text) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checking after each digit keeps the 32-bit value from overflowing on long input.
                // Leading zeros do no harm: "00080" is 80.
                if (port > 65535) return not_an_origin;
            }
            if (port != (origin.scheme == RelayScheme::Http ? 80U : 443U)) {
                origin.port = static_cast<std::uint16_t>(port);
            }
        }
    }
    auto host = parse_host(host_text);
    if (!host) return not_an_origin;
    origin.host = std::move(host->text);
    origin.host_kind = host->kind;

    // A query or a fragment, even an empty one, is not part of an origin.
    if (tail.find_first_of("?#") != std::string_view::npos) return not_an_origin;
    // With '?' and '#' excluded above, a non-empty tail must begin with a separator, which
    // path_is_root removes without looking.
    if (!path_is_root(tail)) return not_an_origin;
    return origin;
}

}  // namespace tindervox_relay::configuration
