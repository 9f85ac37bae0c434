#include "json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace tk {
namespace {

using Kind = JsonReader::Kind;

// Hands out `text` at most `piece` bytes per read, then ends, or fails when `fails`.
struct Pieces : ReadableStream {
    Pieces(std::string_view whole, std::size_t most, bool breaks = false)
        : text(whole), piece(most), fails(breaks) {}
    ReadResult Read(std::span<char> buffer) override {
        ++reads;
        std::size_t n = std::min({buffer.size(), piece, text.size() - at});
        std::memcpy(buffer.data(), text.data() + at, n);
        at += n;
        if (at < text.size()) return {n, ReadStatus::ok, {}};
        if (fails) return {n, ReadStatus::failed, "connection reset"};
        return {n, ReadStatus::end, {}};
    }
    std::string text;
    std::size_t piece, at = 0;
    bool fails;
    int reads = 0;
};

// Walks one value and writes what the reader handed over: keys before ':', strings in
// double quotes as decoded, numbers as their text, a skipped value (that of every
// key "skip") as '_'. "invalid" when the reader says the text is not JSON.
std::string walk(JsonReader& in) {
    std::string out;
    auto value = [&](auto& self) -> void {
        switch (in.peek()) {
            case Kind::object: {
                in.enter_object();
                out += '{';
                std::string key;
                for (bool first = true; in.next_member(key); first = false) {
                    if (!first) out += ',';
                    out += key + ':';
                    if (key == "skip") {
                        in.skip();
                        out += '_';
                    } else {
                        self(self);
                    }
                }
                out += '}';
                break;
            }
            case Kind::array:
                in.enter_array();
                out += '[';
                for (bool first = true; in.next_element(); first = false) {
                    if (!first) out += ',';
                    self(self);
                }
                out += ']';
                break;
            case Kind::string: {
                std::string text;
                in.read_string(text);
                out += '"' + text + '"';
                break;
            }
            case Kind::number: out += in.read_number(); break;
            case Kind::boolean: out += in.read_boolean() ? "true" : "false"; break;
            case Kind::null:
                in.read_null();
                out += "null";
                break;
            case Kind::invalid: break;
        }
    };
    value(value);
    return in.finish() ? out : "invalid";
}

std::string walk_text(std::string_view text) {
    JsonReader in(text);
    return walk(in);
}

TEST(JsonReader, HandsOverEveryValueOfTheText) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view seen;
    };
    const Case cases[] = {
        {"every kind", R"({"a":1,"b":[true,false,null],"c":{},"d":"x"})",
         R"({a:1,b:[true,false,null],c:{},d:"x"})"},
        {"numbers as written, a double's range or not",
         "[0,-0,1.5e+10,-2E-3,1e400,123456789012345678901234567890]",
         "[0,-0,1.5e+10,-2E-3,1e400,123456789012345678901234567890]"},
        {"escapes", R"(["\"\\\/\b\f\n\r\t","\u00e9\u20AC","\ud83d\ude00"])",
         "[\"\"\\/\b\f\n\r\t\",\"\xC3\xA9\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\"]"},
        {"an escaped key", R"({"\u0061b":1})", "{ab:1}"},
        {"the four blanks", " \t\n\r[ 1 ,\n2 ]\r\n", "[1,2]"},
        {"a byte order mark first", "\xEF\xBB\xBF[1]", "[1]"},
        {"nested empties", "[[],{},[[]],{\"a\":{}}]", "[[],{},[[]],{a:{}}]"},
        {"a skipped value of every kind, the next member read",
         R"({"skip":[{"x":"]}"},[[]],-1e5,"\"",true,null],"after":2,"skip":"}","end":0})",
         "{skip:_,after:2,skip:_,end:0}"},
        {"a scalar alone", R"("just text")", R"("just text")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk_text(c.text), c.seen);
        // The same text as it arrives over the network, cut anywhere.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
            Pieces body(c.text, piece);
            JsonReader in(body);
            EXPECT_EQ(walk(in), c.seen) << "in pieces of " << piece;
        }
    }
}

TEST(JsonReader, RefusesTextsThatAreNotJson) {
    const std::string_view cases[] = {
        "",
        " \r\n",
        " \xEF\xBB\xBF[1]",  // a byte order mark after a blank
        "[1,\v2]",           // the C locale's blanks that JSON lacks
        "\f[1]",
        "[1 2]",
        "[1]]",
        "[1],",
        "[,1]",
        "{,}",
        R"({"a" 1})",
        "{1:2}",
        R"({'a':1})",
        "[.5]",
        "[1.]",
        "[1e]",
        "[1e+]",
        "[+1]",
        "[-01]",
        "[0x10]",
        "[-]",
        R"(["\u12"])",
        R"(["\u12G4"])",
        R"(["\x41"])",
        R"(["\U0041"])",
        R"(["open)",
        "{\"a\tb\":1}",  // a raw control byte in a key
        "[nul]",
        "[tru]",
        "[truex]",
        "[TRUE]",
        "[Null]",
        "[NaN]",
        "[Infinity]",
        "[\"a\"",
        "{\"a\":1",
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(walk_text(text), "invalid");
        Pieces body(text, 1);
        JsonReader in(body);
        EXPECT_EQ(walk(in), "invalid");
    }
}

// A broken connection ends the text where it broke: whole when the value had come.
TEST(JsonReader, AReadFailureEndsTheText) {
    for (std::string_view text : {R"({"a":[1,2]})", R"({"a":[1,2]} )"}) {
        Pieces body(text, 3, true);
        JsonReader in(body);
        EXPECT_EQ(walk(in), "{a:[1,2]}") << text;
    }
    for (std::string_view text : {R"({"a":[1,2])", R"({"a":[1,)", R"({"a":"tex)"}) {
        Pieces body(text, 3, true);
        JsonReader in(body);
        EXPECT_EQ(walk(in), "invalid") << text;
    }
}

// After the first fault the stream is left alone, however much more it would give.
TEST(JsonReader, ReadsNothingMoreAfterAFault) {
    std::string text = "[1,x" + std::string(4 * chunk_size, '0');
    Pieces body(text, 4);
    JsonReader in(body);
    EXPECT_EQ(walk(in), "invalid");
    const int reads = body.reads;
    EXPECT_EQ(in.peek(), Kind::invalid);
    in.skip();
    EXPECT_FALSE(in.next_element());
    EXPECT_FALSE(in.finish());
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(body.reads, reads);
}

// The stream's bytes pass through a window of one chunk: an escape pair or a UTF-8
// sequence that straddles its edge reads as one anywhere else does.
TEST(JsonReader, SequencesAcrossTheWindowEdge) {
    const std::string tail = R"(\ud83d\ude00)"
                             "\xC3\xA9\xE2\x82\xAC"
                             R"(\u0041\n)";
    const std::string decoded =
        "\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC"
        "A\n";
    for (std::size_t pad = chunk_size - 24; pad <= chunk_size; ++pad) {
        SCOPED_TRACE(pad);
        const std::string text = "[\"" + std::string(pad, 'x') + tail + "\"]";
        Pieces body(text, chunk_size);
        JsonReader in(body);
        ASSERT_EQ(walk(in), "[\"" + std::string(pad, 'x') + decoded + "\"]");
    }
}

}  // namespace
}  // namespace tk
