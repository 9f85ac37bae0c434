#include "json_reader.h"

#include <cstring>

#include "text.h"

namespace tk {
namespace {

// The longest look-ahead: a surrogate pair, two escapes of six bytes.
constexpr std::size_t lookahead = 12;
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// JSON's four blanks, not the C locale's six of text.h: a vertical tab or a form feed
// between values makes a text that is not JSON. `c` is a byte or -1 at the end.
bool is_json_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit_byte(int c) { return c >= 0 && is_digit(static_cast<char>(c)); }

// A byte that stands for itself inside a string and needs no look at its neighbours.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The \uXXXX escape at the start of `text` as a number, or -1.
long escaped_unit(std::string_view text) {
    if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int digit = hex_value(text[k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

void append_utf8(std::string& out, unsigned long point) {
    auto put = [&out](unsigned long byte) { out.push_back(static_cast<char>(byte)); };
    if (point < 0x80) {
        put(point);
    } else if (point < 0x800) {
        put(0xC0 | (point >> 6));
        put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        put(0xE0 | (point >> 12));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    } else {
        put(0xF0 | (point >> 18));
        put(0x80 | ((point >> 12) & 0x3F));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    }
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {
    if (text.size() > max_reply_bytes) fail();
}

JsonReader::JsonReader(ReadableStream& body) : stream_(&body), buffer_(chunk_size + lookahead) {
    at_ = end_ = buffer_.data();
}

void JsonReader::fail() {
    failed_ = true;
    at_ = end_;
}

// Moves what is left of the window to the front of the buffer and appends what the
// stream gives next; false when it gives nothing more.
bool JsonReader::refill() {
    if (!stream_ || stream_ended_ || failed_) return false;
    std::size_t kept = static_cast<std::size_t>(end_ - at_);
    if (kept > 0 && at_ != buffer_.data()) std::memmove(buffer_.data(), at_, kept);
    at_ = buffer_.data();
    end_ = at_ + kept;
    for (;;) {
        ReadResult got = stream_->Read({buffer_.data() + kept, buffer_.size() - kept});
        received_ += got.count;
        if (received_ > max_reply_bytes) {
            fail();
            return false;
        }
        end_ += got.count;
        if (got.status != ReadStatus::ok) stream_ended_ = true;
        if (got.count > 0) return true;
        if (stream_ended_) return false;
    }
}

// At least `count` bytes in the window, unless the text ends sooner.
bool JsonReader::ensure(std::size_t count) {
    while (static_cast<std::size_t>(end_ - at_) < count)
        if (!refill()) return false;
    return true;
}

int JsonReader::peek_byte() {
    if (at_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*at_);
}

void JsonReader::skip_space() {
    while (is_json_space(peek_byte())) ++at_;
}

bool JsonReader::expect(char c) {
    if (peek_byte() != static_cast<unsigned char>(c)) {
        fail();
        return false;
    }
    ++at_;
    return true;
}

bool JsonReader::literal(std::string_view word) {
    ensure(word.size());
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
        fail();
        return false;
    }
    at_ += word.size();
    return true;
}

JsonReader::Kind JsonReader::peek() {
    if (failed_) return Kind::invalid;
    if (!started_) {
        started_ = true;
        // A byte order mark may open the text.
        ensure(3);
        if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
    }
    skip_space();
    switch (peek_byte()) {
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '"': return Kind::string;
        case 't':
        case 'f': return Kind::boolean;
        case 'n': return Kind::null;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return Kind::number;
        default: fail(); return Kind::invalid;
    }
}

void JsonReader::after_open(bool object) {
    if (failed_) return;
    if (open_.size() >= max_reply_depth) return fail();
    ++at_;
    open_.push_back({object, true});
}

void JsonReader::enter_object() { after_open(true); }
void JsonReader::enter_array() { after_open(false); }

// Moves past the separator to the next member or element of the innermost container:
// true when one follows, false when the container has ended (it is then closed).
bool JsonReader::next_in(Open& open, std::string* key) {
    skip_space();
    int c = peek_byte();
    if (c == (open.object ? '}' : ']')) {
        ++at_;
        open_.pop_back();
        return false;
    }
    if (!open.first) {
        if (!expect(',')) return false;
        skip_space();
        c = peek_byte();
    }
    open.first = false;
    if (!open.object) return true;
    if (c != '"') {
        fail();
        return false;
    }
    scan_string(key);
    skip_space();
    return expect(':');
}

bool JsonReader::next_member(std::string& key) {
    if (failed_ || open_.empty() || !open_.back().object) {
        fail();
        return false;
    }
    return next_in(open_.back(), &key);
}

bool JsonReader::next_element() {
    if (failed_ || open_.empty() || open_.back().object) {
        fail();
        return false;
    }
    return next_in(open_.back(), nullptr);
}

// Reads the string that starts at the window into `out`, or only checks it when `out`
// is null.
void JsonReader::scan_string(std::string* out) {
    if (out) out->clear();
    ++at_;  // the opening quote
    for (;;) {
        const char* run = at_;
        if (out) {
            while (at_ != end_ && is_plain(static_cast<unsigned char>(*at_))) ++at_;
            out->append(run, at_);
        } else {
            // Any byte from 0x80 up is kept or replaced, never refused.
            while (at_ != end_ && (is_plain(static_cast<unsigned char>(*at_)) ||
                                   static_cast<unsigned char>(*at_) >= 0x80))
                ++at_;
        }
        if (at_ == end_) {
            if (!refill()) return fail();
            continue;
        }
        auto c = static_cast<unsigned char>(*at_);
        if (c == '"') {
            ++at_;
            return;
        }
        if (c == '\\') {
            if (!escape(out)) return fail();
            continue;
        }
        if (c < 0x20) return fail();
        // Only a read gets here: a check's run above stops at nothing else but the quote,
        // the backslash and a control byte.
        ensure(4);
        std::size_t length = utf8_length({at_, static_cast<std::size_t>(end_ - at_)}, 0);
        if (length > 0) {
            out->append(at_, length);
            at_ += length;
        } else {
            out->append(replacement);
            ++at_;
        }
    }
}

// The escape at the window, appended to `out` when it is not null; false when it is
// not one that JSON knows.
bool JsonReader::escape(std::string* out) {
    ensure(lookahead);
    std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
    if (rest.size() < 2) return false;
    if (rest[1] != 'u') {
        static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        std::size_t which = from.find(rest[1]);
        if (which == std::string_view::npos) return false;
        if (out) out->push_back(to[which]);
        at_ += 2;
        return true;
    }
    long unit = escaped_unit(rest);
    if (unit < 0) return false;
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    long low = high ? escaped_unit(rest.substr(6)) : -1;
    if (high && low >= 0xDC00 && low <= 0xDFFF) {
        if (out)
            append_utf8(*out, static_cast<unsigned long>(0x10000 + ((unit - 0xD800) << 10) +
                                                         (low - 0xDC00)));
        at_ += 12;
    } else if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) {
        if (out) out->append(replacement);
        at_ += 6;
    } else {
        if (out) append_utf8(*out, static_cast<unsigned long>(unit));
        at_ += 6;
    }
    return true;
}

void JsonReader::read_string(std::string& out) {
    out.clear();
    if (peek() != Kind::string) return fail();
    scan_string(&out);
}

bool JsonReader::read_boolean() {
    int c = peek() == Kind::boolean ? peek_byte() : -1;
    if (c == 't') return literal("true");
    if (c == 'f')
        literal("false");
    else
        fail();
    return false;
}

void JsonReader::read_null() {
    if (peek() != Kind::null) return fail();
    literal("null");
}

std::string_view JsonReader::read_number() {
    number_.clear();
    if (peek() != Kind::number) {
        fail();
        return {};
    }
    auto take = [this] {
        number_.push_back(*at_);
        ++at_;
    };
    auto digits = [&] {
        if (!is_digit_byte(peek_byte())) return fail();
        while (is_digit_byte(peek_byte())) take();
    };
    if (peek_byte() == '-') take();
    if (peek_byte() == '0')
        take();
    else
        digits();
    if (peek_byte() == '.') {
        take();
        digits();
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        take();
        if (peek_byte() == '+' || peek_byte() == '-') take();
        digits();
    }
    if (failed_) number_.clear();
    return number_;
}

void JsonReader::skip() {
    const std::size_t outer = open_.size();
    do {
        switch (peek()) {
            case Kind::object: enter_object(); break;
            case Kind::array: enter_array(); break;
            case Kind::string: scan_string(nullptr); break;
            case Kind::number: read_number(); break;
            case Kind::boolean: read_boolean(); break;
            case Kind::null: read_null(); break;
            case Kind::invalid: return;
        }
        // Closes the containers that end here, up to the next value inside the skipped
        // one or to its own end.
        while (open_.size() > outer && !next_in(open_.back(), nullptr))
            if (failed_) return;
    } while (open_.size() > outer && !failed_);
}

void JsonReader::keep() {
    if (++kept_ > max_reply_values) fail();
}

bool JsonReader::finish() {
    if (failed_) return false;
    skip_space();
    if (peek_byte() != -1 || !started_ || !open_.empty()) fail();
    return !failed_;
}

}  // namespace tk
