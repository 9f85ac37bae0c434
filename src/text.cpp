/*
 * Byte-level text helpers: trimming, case-blind comparison, quoting for display, UTF-8 checking
 * and lenient reading of flags and numbers. They keep no state between calls, so they may be
 * called in any order. The two quoting functions share append_hex for their escapes, and
 * lenient_int relies on is_integer_text to vet the text before it does arithmetic. Input that does
 * not parse is reported through the return value (0, false or an empty optional).
 */
#include "text.h"

#include <utf8proc.h>

#include <limits>

namespace tk {

// The result is a view into the caller's text, so it lives no longer than that text does. When
// every character is in `set`, it is the empty view at the end of `text`.
std::string_view trim(std::string_view text, std::string_view set) {
    std::size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    // Equal sizes let one index serve both views in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view start) {
    // The size test comes first because substr would shorten its result silently; an empty `start`
    // matches any text.
    return text.size() >= start.size() && equals_nocase(text.substr(0, start.size()), start);
}

// Appends exactly `digits` digits, highest first, with leading zeros; higher bits of `value` are
// dropped. 0x1F with 2 digits takes shift 4 for "1", then shift 0 for "f". `digits` may be at most
// 8, the width of `value`.
void append_hex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
    const char* hex = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

// Matches are taken left to right without overlap, and inserted text is not searched again: "aa"
// to "a" turns "aaa" into "aa". `from` must not be empty, since the search moves on by its length.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos;
         at = hit + from.size()) {
        out.append(text.substr(at, hit - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

std::string join_values(std::initializer_list<std::string_view> values) {
    std::string line;
    // A flag rather than a test for an empty line, so that an empty first value still gets its
    // separator: "" and "a" give " a".
    bool first = true;
    for (std::string_view value : values) {
        if (!first) line += ' ';
        line += value;
        first = false;
    }
    return line;
}

namespace {

// Letters, marks, numbers, punctuation and symbols, and the ASCII blank; every other
// character (other blanks, line and paragraph separators, controls, format
// characters, private use, unassigned code points) is invisible or ambiguous on a
// screen. The classes come from utf8proc's tables rather than a table of our own.
bool is_printable(utf8proc_int32_t code_point) {
    // The blank belongs to the space separators, a class that the switch rejects, so it is let
    // through beforehand.
    if (code_point == ' ') return true;
    switch (utf8proc_category(code_point)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO: return true;
        default: return false;
    }
}

}  // namespace

std::string quote_c_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
        utf8proc_int32_t code_point = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - i), &code_point);
        if (length <= 0) {
            // Not UTF-8: the byte alone, so the text can still be told apart.
            out += "\\x";
            append_hex(out, bytes[0], 2, HexCase::lower);
            // Moving on by one byte lets decoding pick up again at the next valid character; a
            // cut-off E2 82 comes out as \xe2\x82.
            ++i;
            continue;
        }
        // Quote and backslash are printable and the named controls lie below 0x20, so these cases
        // must come before the general tests.
        switch (code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (is_printable(code_point)) {
                    out.append(text.substr(i, static_cast<std::size_t>(length)));
                } else if (code_point < 0x20 || code_point == 0x7F) {
                    out += "\\x";
                    append_hex(out, static_cast<std::uint32_t>(code_point), 2, HexCase::lower);
                } else if (code_point < 0x10000) {
                    out += "\\u";
                    append_hex(out, static_cast<std::uint32_t>(code_point), 4, HexCase::lower);
                } else {
                    out += "\\U";
                    append_hex(out, static_cast<std::uint32_t>(code_point), 8, HexCase::lower);
                }
        }
        i += static_cast<std::size_t>(length);
    }
    return out + "\"";
}

// Works on bytes without decoding: those from 0x80 up pass unchanged, valid UTF-8 or not. A
// newline becomes \x0A.
std::string quote_ascii_controls(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // The cast in the test above matters where char is signed: bytes from 0x80 up would be
            // negative there and be escaped as controls.
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(c), 2, HexCase::upper);
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Gives the length in bytes of the character starting at `at`, or 0 when the bytes there are not
// well-formed UTF-8. `at` must lie inside `text`.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms, and F5 and up only values beyond U+10FFFF, so
    // neither counts as a lead byte.
    std::size_t length = c >= 0xC2 && c < 0xE0   ? 2
                         : c >= 0xE0 && c < 0xF0 ? 3
                         : c >= 0xF0 && c < 0xF5 ? 4
                                                 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    // The second byte also rules out overlong forms, surrogates and code points above
    // U+10FFFF.
    unsigned char second = byte(at + 1);
    // For example, E0 9F BF would spell U+07FF, which fits in two bytes; ED A0 80 is the surrogate
    // U+D800; F4 90 80 80 is U+110000.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

// Only these exact spellings count; "tRUE" or " true" gives no value, which lets a caller tell an
// unknown word from a false one.
std::optional<bool> parse_bool_word(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == yes) return true;
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == no) return false;
    return std::nullopt;
}

bool reads_as_true(std::string_view text) { return parse_bool_word(text).value_or(false); }

// One leading sign is allowed but needs a digit after it. The range is not checked, so a text that
// passes may still exceed 64 bits.
bool is_integer_text(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// Text that is no integer gives 0, the same as "0"; a number out of range gives the nearest 64-bit
// limit.
std::int64_t lenient_int(std::string_view text) {
    if (!is_integer_text(text)) return 0;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);

    // The magnitude is gathered unsigned so that INT64_MIN, one beyond INT64_MAX, fits.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t magnitude = 0;
    // The test divides instead of multiplying, so it cannot overflow. With the positive limit,
    // 922337203685477580 followed by 7 lands exactly on the limit; followed by 8 it exceeds
    // 922337203685477579 and is clamped.
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Past the limit it stays clamped, digits after it included.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive int64_t counterpart to negate, so the minimum, exact or clamped, is
    // returned directly.
    if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

}  // namespace tk
