#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tk {
namespace {

TEST(LenientInt, ReadsSignedDecimalsAndNothingElse) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {"0", 0},
        {"1500", 1500},
        {"0042", 42},
        {"+12", 12},
        {"-5", -5},
        {"-0", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {" 1", 0},
        {"1 ", 0},
        {"12abc", 0},
        {"12.jpg", 0},
        {"1.5", 0},
        {"_1500", 0},
        {"1_000", 0},
        {"+-1", 0},
        {"--1", 0},
        {"0x10", 0},
        {"\xd9\xa1", 0},  // a non-ASCII digit
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"+99999999999999999999999", max},
        {"-9223372036854775808", min},
        {"-9223372036854775809", min},
        {"-99999999999999999999999", min},
        {"000000000000000000000000001", 1},
        {"99999999999999999999x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(lenient_int(c.text), c.expected);
    }
}

TEST(ReadsAsTrue, TrueForExactlySixTexts) {
    for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(reads_as_true(text));
    }
    for (const char* text :
         {"", "0", "yes", "f", "false", "tRUE", "TRue", "TRUE ", " 1", "11", "tr"}) {
        SCOPED_TRACE(std::string("text \"") + text + "\"");
        EXPECT_FALSE(reads_as_true(text));
    }
}

TEST(QuoteCLiteral, EscapesLikeThePrintedMessages) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\n", R"("tab\there\n")"},
        {"\x01\x7f", R"("\x01\x7f")"},
        {"\0"sv, R"("\x00")"},
        // Letters, marks, numbers, punctuation and symbols stand as they are.
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"e\xCC\x81 \xE4\xB8\xAD \xE2\x82\xAC \xD9\xA3 \xC2\xBF \xF0\x9F\x98\x80",
         "\"e\xCC\x81 \xE4\xB8\xAD \xE2\x82\xAC \xD9\xA3 \xC2\xBF \xF0\x9F\x98\x80\""},
        // Every other character is escaped by its code point, so that nothing
        // invisible hides in a message.
        {"\xC2\xA0", R"("\u00a0")"},  // no-break space
        {"a\xC2\x85"
         "b",
         R"("a\u0085b")"},  // C1 control
        {"\xC2\x80", R"("\u0080")"},
        {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen
        {"\xE2\x80\x8B", R"("\u200b")"},          // zero width space
        {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
        {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
        {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
        {"\xEE\x80\x80", R"("\ue000")"},          // private use
        {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
        {"\xCD\xB8", R"("\u0378")"},              // unassigned
        {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // the last code point
        // Bytes that are not UTF-8 are escaped one by one.
        {"bad\xFF", R"("bad\xff")"},
        {"\xE0\x80\x80", R"("\xe0\x80\x80")"},          // overlong form
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xC2", R"("\xc2")"},                          // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quote_c_literal(c.text), c.quoted);
    }
}

TEST(QuoteAsciiControls, EscapesControlBytesAndKeepsEveryOtherByte) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"http://h/a", R"("http://h/a")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        // Control bytes by their number, upper-case digits, not by their C letter.
        {"tab\there\n", R"("tab\x09here\x0A")"},
        {"\x1F\x7F"sv, R"("\x1F\x7F")"},
        {"\0"sv, R"("\x00")"},
        // UTF-8, a C1 control and bytes that are no UTF-8 at all pass as they are.
        {"caf\xC3\xA9 \xC2\x85 \xFF", "\"caf\xC3\xA9 \xC2\x85 \xFF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quote_ascii_controls(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace tk
