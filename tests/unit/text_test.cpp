#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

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

}  // namespace
}  // namespace tk
