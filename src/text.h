// Small text helpers that several modules share. ASCII only, but for the one quoting
// rule that knows Unicode: <cctype> depends on the locale and is undefined for the
// negative chars that UTF-8 bytes become.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tk {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

enum class HexCase { lower, upper };
// Appends the low `digits` hexadecimal digits of `value`, the most significant first.
void append_hex(std::string& out, std::uint32_t value, int digits, HexCase letters);

// The six blanks of the C locale: space, tab, line feed, carriage return, vertical
// tab and form feed.
inline constexpr std::string_view blanks = " \t\n\r\v\f";
constexpr bool is_space(char c) { return blanks.find(c) != std::string_view::npos; }

// `text` without the characters of `set` at either end.
std::string_view trim(std::string_view text, std::string_view set = blanks);

std::string lower_ascii(std::string_view text);
// Equal, or `text` begins with `start`, with ASCII letters compared without regard to case.
bool equals_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view start);

// Every `from` in `text` replaced by `to`, left to right, never rescanning what it wrote.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Joins values with exactly one blank, even after a value that ends in a blank.
std::string join_values(std::initializer_list<std::string_view> values);

// Two quoting rules, each for its messages; both put `text` in double quotes on one line.
// The C string literal's escapes: \" \\ \a \b \f \n \r \t \v, other control bytes and
// bytes that are not well-formed UTF-8 as \xHH, other characters that do not show on a
// screen (C1 controls, other blanks, format characters, private use, unassigned) as
// \uHHHH or \UHHHHHHHH, lower-case digits; printable ASCII and visible characters stay
// as they are.
std::string quote_c_literal(std::string_view text);
// Byte by byte: `"` and `\` after a backslash, ASCII control bytes and DEL as \xHH with
// upper-case digits, every other byte (those of UTF-8 included) as it is.
std::string quote_ascii_controls(std::string_view text);

// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII), or 0 for a byte
// that does not begin one: a stray continuation byte, an overlong form, a surrogate, a
// code point above U+10FFFF, or a sequence cut short by the end of the text.
std::size_t utf8_length(std::string_view text, std::size_t at);

// Switch words: 1 t T TRUE true True / 0 f F FALSE false False; nothing for any other.
std::optional<bool> parse_bool_word(std::string_view text);
// True for exactly the six true switch words, false for every other text.
bool reads_as_true(std::string_view text);

// An optional sign and one or more decimal digits, nothing else.
bool is_integer_text(std::string_view text);
// Integer text read as int64, clamped to its limits when out of range; any other text
// (empty, blanks, letters, dots, "_") reads as 0.
std::int64_t lenient_int(std::string_view text);

}  // namespace tk
