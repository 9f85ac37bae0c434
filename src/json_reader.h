// A JSON reader that takes a reply apart as it arrives, value by value, without
// building a tree of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stream.h"

namespace tk {

// Nesting deeper than this reads as a text that is not JSON. The replies nest three
// levels (envelope, list, entry) and a server's error description a few more; the
// limit keeps every walk over a decoded value (printing, comparing, freeing), which
// recurses, far from the end of even a small thread stack under a sanitizer.
inline constexpr std::size_t max_reply_depth = 128;

// A reply is refused past this many values kept from it: the entries of a list and
// every value inside `Err` or an untyped `Result`, nested ones included. A file-list
// entry as a server writes it, with its six members, takes at least 73 bytes, so no
// list that fits in max_reply_bytes comes near; what it stops is a small reply of
// bare values ("{}," is three bytes and a 192-byte entry) swelling in memory. Kept
// values take at most some 200 MiB with their lists, texts at most three times the
// reply's bytes (an ill-formed byte becomes a three-byte U+FFFD).
inline constexpr std::size_t max_reply_values = std::size_t{1} << 19;

// A pull parser over one JSON text. The caller asks for the kind of the next value and
// then reads it, enters it, or skips it; every value must be consumed before the next.
// Strings are repaired as they are read: ill-formed UTF-8 and unpaired surrogate
// escapes become U+FFFD, since one badly encoded name must not make a whole reply
// unreadable. Numbers are handed over as their text, so that one beyond the range of a
// double is still a valid value, to be skipped by whoever cannot hold it.
//
// The first fault (a syntax error, nesting beyond max_reply_depth, more than
// max_reply_bytes of text, more than max_reply_values kept, see keep) makes the
// reader fail: from
// then on every value reads as invalid, nothing more is read from the stream, and
// finish() says false. A read failure of the stream ends the text where it broke.
class JsonReader {
public:
    enum class Kind { object, array, string, number, boolean, null, invalid };

    explicit JsonReader(std::string_view text);
    explicit JsonReader(ReadableStream& body);
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // The kind of the next value, after any white space.
    Kind peek();

    // Enters the object or array that peek() announced.
    void enter_object();
    void enter_array();
    // In the innermost object: true with the next member's key, whose value is the next
    // value; false when the object has ended (or the reader failed).
    bool next_member(std::string& key);
    // In the innermost array: true when another element follows.
    bool next_element();

    // Scalars, each after peek() announced its kind.
    void read_string(std::string& out);
    bool read_boolean();
    void read_null();
    // The number's text, as it stands in the reply.
    std::string_view read_number();

    // Skips the next value, however deeply nested (up to the limit), keeping nothing.
    void skip();

    // Counts a value that the caller keeps; past max_reply_values the reader fails.
    void keep();

    // True when the value just read was the whole text, up to white space, and no fault
    // was met anywhere.
    bool finish();
    bool failed() const { return failed_; }

private:
    struct Open {
        bool object;
        bool first;  // no member or element read yet
    };

    void fail();
    int peek_byte();
    bool refill();
    bool ensure(std::size_t count);
    void skip_space();
    bool expect(char c);
    bool literal(std::string_view word);
    void after_open(bool object);
    bool next_in(Open& open, std::string* key);
    void scan_string(std::string* out);
    bool escape(std::string* out);

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    ReadableStream* stream_ = nullptr;
    std::vector<char> buffer_;
    std::size_t received_ = 0;  // bytes of the stream taken so far
    std::size_t kept_ = 0;
    bool stream_ended_ = false;
    bool started_ = false;
    bool failed_ = false;
    std::vector<Open> open_;
    std::string number_;
};

}  // namespace tk
