// What the harnesses share: the invariant check, which turns a broken promise into a
// crash that libFuzzer keeps like any sanitizer finding, and the splitting of one
// input into several texts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk::fuzz {

// Printable ASCII as it stands, every other byte as \xNN: the report must show the
// exact bytes, and it must not lean on the quoting code that is under test.
inline std::string shown(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + "\"";
}

using Shown = std::pair<std::string_view, std::string_view>;  // label, value

[[noreturn]] inline void fail(const char* invariant, const char* file, int line,
                              std::initializer_list<Shown> values) {
    std::fprintf(stderr, "\n==== broken invariant at %s:%d\n     %s\n", file, line, invariant);
    for (const auto& [label, value] : values)
        std::fprintf(stderr, "     %.*s = %s\n", static_cast<int>(label.size()), label.data(),
                     shown(value).c_str());
    std::fflush(stderr);
    std::abort();
}

// Pieces of `data` between the separator bytes. With `max_pieces` set, the last piece
// keeps the rest, separators included.
inline std::vector<std::string_view> split(std::string_view data, char separator,
                                           std::size_t max_pieces = 0) {
    std::vector<std::string_view> pieces;
    while (true) {
        std::size_t at = data.find(separator);
        if (at == std::string_view::npos || pieces.size() + 1 == max_pieces) {
            pieces.push_back(data);
            return pieces;
        }
        pieces.push_back(data.substr(0, at));
        data.remove_prefix(at + 1);
    }
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tk::fuzz

// Checks a promise of the code under test; on failure prints it with the labelled
// values, e.g. FUZZ_EXPECT(a == b, {"a", a}, {"b", b}), and aborts. The values are
// only looked at when the check fails.
#define FUZZ_EXPECT(condition, ...)                                                        \
    do {                                                                                   \
        if (!(condition)) ::tk::fuzz::fail(#condition, __FILE__, __LINE__, {__VA_ARGS__}); \
    } while (0)
