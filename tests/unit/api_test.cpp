/*
 * Checks how reply bodies are decoded and how API addresses are built, mostly from tables of
 * bodies and expected values. A body goes to one of the decode functions as text, and in several
 * tests again as a stream, where Trickle cuts it into small pieces and Endless never finishes it.
 * Text and stream must give the same result, so that the way a reply is split on the network
 * cannot change what is read. Other tests try the depth, size and value limits on both sides of
 * the bound. A refused reply shows as Success false or, for a login, as no value.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "json_reader.h"

namespace tk {
namespace {

// A body that arrives in pieces of at most `piece` bytes.
struct Trickle : ReadableStream {
    Trickle(std::string whole, std::size_t most) : text(std::move(whole)), piece(most) {}
    ReadResult Read(std::span<char> buffer) override {
        // The smallest of the three wins: room in the buffer, the piece size, and what is left.
        // With a piece of 2, "abcde" arrives as "ab", "cd" and "e".
        std::size_t n = std::min({buffer.size(), piece, text.size() - at});
        std::memcpy(buffer.data(), text.data() + at, n);
        at += n;
        // The end is reported together with the last bytes and not by an extra empty read. An
        // empty text gives 0 bytes and the end on the first read.
        return {n, at == text.size() ? ReadStatus::end : ReadStatus::ok, {}};
    }
    std::string text;
    std::size_t piece, at = 0;
};

// A head, then the same bytes for ever; counts in `given` what it gave.
struct Endless : ReadableStream {
    // The counter belongs to the caller. It has to start at 0, or the head is never given, and
    // must outlive the stream.
    Endless(std::string first, std::string then, std::size_t& count)
        : head(std::move(first)), again(std::move(then)), given(count) {}
    ReadResult Read(std::span<char> buffer) override {
        // The head goes out in the first read alone, so the reader's buffer has to hold it whole.
        const std::string& from = given == 0 ? head : again;
        std::size_t n = std::min(buffer.size(), from.size());
        std::memcpy(buffer.data(), from.data(), n);
        given += n;
        // The status is never the end, so only the reader's own limit can stop the reading.
        return {n, ReadStatus::ok, {}};
    }
    std::string head, again;
    std::size_t& given;
};

// A body that is not one whole JSON object must leave nothing behind: the truncated row has
// already shown "success":true when it breaks off, and still expects false. A member of the wrong
// type in valid JSON is milder, since it alone is skipped and its neighbours are kept.
TEST(Envelope, DecodingRules) {
    struct Case {
        const char* name;
        const char* body;
        bool success;
        // What err_text prints for the decoded Err: a string without its quotes, another value as
        // compact JSON, and "<nil>" when Err is null or was not sent.
        std::string err;
        std::size_t results;
    };
    // Numbers inside err show how they are kept. In [1.5, -0, 1E2] the -0 prints as 0 and 1E2 as
    // 100.0, an integer too long for 64 bits prints as a double, and -2.5e-9999 shrinks to -0.0.
    // Only numbers too large for a double keep their original spelling.
    const Case cases[] = {
        {"lower-case keys", R"({"success":true,"result":[1,2]})", true, "<nil>", 2},
        {"capitalised keys", R"({"Success":true,"Err":"x"})", true, "x", 0},
        {"upper-case keys", R"({"SUCCESS":true,"ERR":{"a":1}})", true, "{\"a\":1}", 0},
        {"later key of another case wins", R"({"success":true,"SUCCESS":false})", false, "<nil>",
         0},
        {"wrong type skipped, others kept", R"({"success":"yes","err":"e","result":[0]})", false,
         "e", 1},
        {"Temp of another type", R"({"success":true,"temp":5})", true, "<nil>", 0},
        {"result not a list", R"({"success":true,"result":{"a":1}})", true, "<nil>", 0},
        {"null members", R"({"success":null,"err":null,"result":null})", false, "<nil>", 0},
        {"html page", "<html><body>502</body></html>", false, "<nil>", 0},
        {"truncated", R"({"success":true,"result":[1,)", false, "<nil>", 0},
        {"not an object", "[true]", false, "<nil>", 0},
        {"empty", "", false, "<nil>", 0},
        {"number err", R"({"err":42})", false, "42", 0},
        {"bool err", R"({"err":false})", false, "false", 0},
        {"err printed compactly", R"({"err": {"b" : [1.5, -0, 1E2], "a":null}})", false,
         R"({"b":[1.5,0,100.0],"a":null})", 0},
        {"repeated key inside err keeps its place", R"({"err":{"a":1,"b":2,"a":3}})", false,
         R"({"a":3,"b":2})", 0},
        // A number beyond a double's range is valid JSON: a member of any value keeps it
        // as written, a typed one is skipped.
        {"huge number in a text member", R"({"Success":true,"Temp":1e400,"Result":[]})", true,
         "<nil>", 0},
        {"huge number in a member of no record", R"({"success":true,"x":[-1e400]})", true, "<nil>",
         0},
        {"huge number as err", R"({"success":true,"err":1e400})", true, "1e400", 0},
        {"huge number inside err, the rest kept",
         R"({"Success":false,"Err":{"code":1e400,"text":"disk full"}})", false,
         R"({"code":1e400,"text":"disk full"})", 0},
        {"huge numbers among others", R"({"err":"e","err":{"a":[1E+999,-2.5e-9999,1.5,-1e400]}})",
         false, R"({"a":[1E+999,-0.0,1.5,-1e400]})", 0},
        {"huge number inside result", R"({"result":[1],"result":[2,1e400]})", false, "<nil>", 2},
        {"tiny number reads as zero", R"({"err":1e-400})", false, "0.0", 0},
        {"big integer", R"({"err":123456789012345678901234567890})", false,
         "1.2345678901234568e+29", 0},
        // Keys name members without regard to case, and the later one wins.
        {"null leaves a switch as it was", R"({"Success":true,"Success":null})", true, "<nil>", 0},
        {"the last of three wins", R"({"Success":true,"success":false,"Success":true})", true,
         "<nil>", 0},
        {"later err of another case", R"({"err":"a","ERR":"b"})", false, "b", 0},
        {"null err replaces err", R"({"err":"a","Err":null})", false, "<nil>", 0},
        {"later result replaces", R"({"result":[1,2],"RESULT":[3]})", false, "<nil>", 1},
        {"null empties result", R"({"result":[1,2],"Result":null})", false, "<nil>", 0},
        {"wrong type leaves the earlier value", R"({"success":true,"SUCCESS":1})", true, "<nil>",
         0},
        {"string is no switch", R"({"success":"true"})", false, "<nil>", 0},
        {"unknown members of every kind",
         R"({"a":{"b":[{},[],"\u00e9",-0.5e-3,true,null]},"success":true})", true, "<nil>", 0},
        {"byte order mark", "\xEF\xBB\xBF{\"success\":true}", true, "<nil>", 0},
        {"white space around", " \t\r\n{\"success\" : true } \n", true, "<nil>", 0},
        {"text after the value", R"({"success":true} x)", false, "<nil>", 0},
        {"two values", R"({"success":true}{})", false, "<nil>", 0},
        {"trailing comma", R"({"success":true,})", false, "<nil>", 0},
        {"trailing comma in a skipped list", R"({"success":true,"x":[1,]})", false, "<nil>", 0},
        {"bad escape in a skipped string", R"({"success":true,"x":"\q"})", false, "<nil>", 0},
        {"control character in a skipped string", "{\"success\":true,\"x\":\"\t\"}", false, "<nil>",
         0},
        {"leading zero", R"({"success":true,"x":01})", false, "<nil>", 0},
        {"bare minus", R"({"success":true,"x":-})", false, "<nil>", 0},
        {"misspelt literal", R"({"success":ture})", false, "<nil>", 0},
        {"comment", R"({"success":true /* x */})", false, "<nil>", 0},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, which would otherwise not tell which body it
        // was.
        SCOPED_TRACE(c.name);
        AnswerRet ret = decode_answer(c.body);
        EXPECT_EQ(ret.Success, c.success);
        EXPECT_EQ(err_text(ret.Err), c.err);
        EXPECT_EQ(ret.Result.size(), c.results);
        // The same body as it arrives over the network, a byte at a time.
        AnswerRet streamed = decode_answer(std::make_unique<Trickle>(c.body, 1));
        // The stream is compared with the first result and not with the table, so Err is checked
        // as a value and Result by its entries, not just by their count.
        EXPECT_EQ(streamed.Success, ret.Success);
        EXPECT_EQ(streamed.Err, ret.Err);
        EXPECT_EQ(streamed.Result, ret.Result);
    }
}

// A reply nested beyond the limit, wherever the nesting is, reads as not JSON; at the
// limit it is read as usual. Neither crashes, however deep.
TEST(Envelope, NestingLimit) {
    // nested(3) gives "[[[]]]", which is 3 levels deep.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    struct Case {
        const char* name;
        std::string prefix, suffix;
        // For the list entry these are the envelope object, the result list and the entry object,
        // so 3.
        std::size_t outer;  // levels that the envelope itself adds
    };
    const Case cases[] = {
        {"in err", R"({"success":true,"err":)", "}", 1},
        {"in result", R"({"success":true,"result":)", "}", 1},
        {"in a list entry", R"({"success":true,"result":[{"Id":"1","x":)", "}]}", 3},
        {"in a member of no record", R"({"success":true,"x":)", "}", 1},
        {"as the whole body", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The brackets and the outer levels add up to exactly max_reply_depth; the next body has
        // one level more.
        std::string at_limit = c.prefix + nested(max_reply_depth - c.outer) + c.suffix;
        std::string beyond = c.prefix + nested(max_reply_depth - c.outer + 1) + c.suffix;
        std::string far_beyond = c.prefix + nested(50000) + c.suffix;
        // The row without an envelope is a bare list. It expects Success false even at the limit,
        // because a list has no success member, so that row only shows that decoding returns
        // normally.
        bool envelope = c.outer > 0;
        EXPECT_EQ(decode_answer(at_limit).Success, envelope);
        EXPECT_EQ(decode_getfiles(at_limit).Success, envelope);
        for (const std::string* body : {&beyond, &far_beyond}) {
            EXPECT_FALSE(decode_answer(*body).Success);
            EXPECT_FALSE(decode_getfiles(*body).Success);
            EXPECT_FALSE(decode_createbackup(*body).Success);
            // The first row is already inside err when it passes the limit, so this shows that no
            // half-read value remains.
            EXPECT_TRUE(decode_answer(*body).Err.is_null());
        }
    }
    // Objects count as lists do.
    std::string objects = R"({"success":true,"err":)";
    // Starting at 1 opens max_reply_depth - 1 objects, and the envelope makes up the last level.
    // That is why the closing braces number max_reply_depth.
    for (std::size_t i = 1; i < max_reply_depth; ++i) objects += R"({"a":)";
    objects.append("1").append(max_reply_depth, '}');
    EXPECT_TRUE(decode_answer(objects).Success);
    // Here the text that just fits is wrapped in two more objects, which puts it two levels over
    // the limit.
    EXPECT_FALSE(decode_answer(R"({"success":true,"err":{"a":)" + objects + "}}").Success);
}

// Past the size limit a reply reads as not JSON, also when it arrives without end, and
// also when its body is small enough but would decode to more than the limit.
TEST(Envelope, SizeLimit) {
    const std::string head = R"({"success":true,"temp":")", tail = "\"}";
    std::string at_limit =
        head + std::string(max_reply_bytes - head.size() - tail.size(), 'x') + tail;
    // Guards the arithmetic above: with a body one byte short, the checks for one byte too many
    // would prove nothing.
    ASSERT_EQ(at_limit.size(), max_reply_bytes);
    EXPECT_TRUE(decode_answer(at_limit).Success);
    EXPECT_TRUE(decode_answer(std::make_unique<Trickle>(at_limit, 32768)).Success);
    // A space after the value is valid JSON, so only the size can be the reason for the refusal.
    std::string beyond = at_limit + " ";
    EXPECT_FALSE(decode_answer(beyond).Success);
    EXPECT_FALSE(decode_answer(std::make_unique<Trickle>(beyond, 32768)).Success);

    std::size_t given = 0;
    EXPECT_FALSE(decode_createbackup(std::make_unique<Endless>(R"({"success":true,"temp":")",
                                                               std::string(4096, 'x'), given))
                     .Success);
    // The reader may notice the limit only after taking in a chunk, so a little more than the
    // limit is allowed. Without this check, a reader that gathered far more before giving up would
    // pass.
    EXPECT_LE(given, max_reply_bytes + 2 * chunk_size);

    // Every reply up to the limit that a server can send is read: a page of 100 entries
    // whose long name brings it to the limit, and the most entries as a server writes
    // them (all six members, each at its shortest) that fit.
    const std::string shortest =
        R"({"Id":"","Folder":"","Filename":"","Size":"","IsPreview":"","IdTable":""})";
    // list_of("{}", 2) gives {"success":true,"result":[{},{}]}. Each entry is followed by a comma.
    // Without `last` the final comma is overwritten by the closing bracket, so count must then be
    // at least 1, or the opening bracket would be lost.
    auto list_of = [](std::string_view entry, std::size_t count, std::string_view last = {}) {
        std::string body = R"({"success":true,"result":[)";
        // Each entry needs one more byte for its comma, and the 2 are for the closing bracket and
        // brace.
        body.reserve(body.size() + count * (entry.size() + 1) + last.size() + 2);
        for (std::size_t i = 0; i < count; ++i) (body += entry) += ',';
        if (last.empty())
            body.back() = ']';
        else
            (body += last) += ']';
        return body + "}";
    };
    const std::string last_head = R"({"Id":"100","Filename":")", last_tail = R"("})";
    // The page is first measured with an empty name; what is missing to the limit becomes the
    // length of the name. With the 99 short entries this one makes 100.
    std::size_t name_size = max_reply_bytes - list_of(shortest, 99, last_head + last_tail).size();
    std::string page = list_of(shortest, 99, last_head + std::string(name_size, 'n') + last_tail);
    ASSERT_EQ(page.size(), max_reply_bytes);
    GetFilesRet read = decode_getfiles(std::make_unique<Trickle>(page, 32768));
    EXPECT_TRUE(read.Success);
    ASSERT_EQ(read.Result.size(), 100u);
    // The long name must arrive whole, although it was spread over many reads of 32768 bytes.
    EXPECT_EQ(read.Result.back().Filename.size(), name_size);
    // Each entry takes its own size and a comma, and the envelope adds 27 bytes, so setting 30
    // aside keeps the body within the limit.
    std::string most = list_of(shortest, (max_reply_bytes - 30) / (shortest.size() + 1));
    ASSERT_LE(most.size(), max_reply_bytes);
    EXPECT_TRUE(decode_getfiles(most).Success);
    EXPECT_TRUE(decode_getfiles(list_of("{}", 174763)).Success);

    // Values of a few bytes that take many times that once kept: refused past
    // max_reply_values, a list entry and a value of any kind alike.
    EXPECT_TRUE(decode_getfiles(list_of("{}", max_reply_values)).Success);
    // One entry more is refused, whether the entries are objects or, as in the next check, plain
    // numbers that would leave only empty items.
    EXPECT_FALSE(decode_getfiles(list_of("{}", max_reply_values + 1)).Success);
    EXPECT_FALSE(decode_getfiles(list_of("0", max_reply_values + 1)).Success);
    // The list in `Err` counts, and so does each value in it.
    std::string values = R"({"success":true,"err":[)";
    // The loop writes max_reply_values - 2 zeros and the closing text adds another. With the list
    // itself counted, that makes exactly max_reply_values; the second check has one zero more.
    for (std::size_t i = 1; i < max_reply_values - 1; ++i) values += "0,";
    EXPECT_TRUE(decode_answer(values + "0]}").Success);
    EXPECT_FALSE(decode_answer(values + "0,0]}").Success);
}

// A login reply has three outcomes: true, false, and no value when the body gives no boolean for
// "success". The rules are stricter than the envelope's: "Success" is not accepted, and a later
// null wipes an earlier true where the envelope would keep it. An escaped key still matches,
// because keys are compared after decoding.
TEST(LoginReply, OnlyTheLowerCaseSuccessIsRead) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<bool> success;
    };
    const Case cases[] = {
        {"accepted", R"({"success":true})", true},
        {"refused", R"({"success":false,"message":"no"})", false},
        {"huge number elsewhere", R"({"success":true,"x":1e400})", true},
        {"escaped key", R"({"succ\u0065ss":true})", true},
        {"the later key wins", R"({"success":true,"success":false})", false},
        {"a later null leaves no boolean", R"({"success":true,"success":null})", std::nullopt},
        {"capitalised key", R"({"Success":true})", std::nullopt},
        {"missing", R"({"ok":true})", std::nullopt},
        {"not a boolean", R"({"success":"true"})", std::nullopt},
        {"not an object", "[true]", std::nullopt},
        {"html", "<html></html>", std::nullopt},
        {"too deep",
         R"({"success":true,"x":)" + std::string(50000, '[') + std::string(50000, ']') + "}",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the optionals keeps a refused login apart from an unreadable reply: false and
        // no value are not equal.
        EXPECT_EQ(decode_login(c.body), c.success);
    }
}

// Members of an entry follow the envelope's rules: the later of two keys that differ only
// in letter case wins, and a value of another type, a huge number among them, is skipped.
TEST(Envelope, FileListItemMembers) {
    struct Case {
        const char* name;
        const char* item;
        GetFilesItem expected;
    };
    // The expected values stand in the order Id, Folder, Filename, Size, IsPreview, IdTable. In
    // the row with "Id":"1" followed by 2, null and ["3"] under other spellings, none of the later
    // values is a string, so "1" stays.
    const Case cases[] = {
        {"later key of another case",
         R"({"Filename":"old.txt","filename":"new.txt"})",
         {"", "", "new.txt", "", "", ""}},
        {"three of one member",
         R"({"Id":"1","id":"2","Id":"3","Folder":"1","IdTable":"7"})",
         {"3", "1", "", "", "", "7"}},
        {"later size", R"({"SIZE":"10","Size":"20"})", {"", "", "", "20", "", ""}},
        {"later value of another type is skipped",
         R"({"Id":"1","ID":2,"id":null,"iD":["3"]})",
         {"1", "", "", "", "", ""}},
        {"huge number", R"({"Id":"1","Size":1e400,"Folder":"2"})", {"1", "2", "", "", "", ""}},
        {"unknown members of any depth",
         R"({"x":{"y":[1e999,{}]},"Id":"5"})",
         {"5", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetFilesRet ret =
            decode_getfiles(std::string(R"({"success":true,"result":[)") + c.item + "]}");
        ASSERT_TRUE(ret.Success);
        // An ASSERT, because the line after it takes the first entry, which must exist.
        ASSERT_EQ(ret.Result.size(), 1u);
        const GetFilesItem& item = ret.Result[0];
        EXPECT_EQ(item.Id, c.expected.Id);
        EXPECT_EQ(item.Folder, c.expected.Folder);
        EXPECT_EQ(item.Filename, c.expected.Filename);
        EXPECT_EQ(item.Size, c.expected.Size);
        EXPECT_EQ(item.IsPreview, c.expected.IsPreview);
        EXPECT_EQ(item.IdTable, c.expected.IdTable);
    }
}

// Numbers and booleans are not turned into text: "folder":2 and "ISPREVIEW":true leave their
// members empty. An entry that is no object still takes its place in the list with empty members,
// so the string and the null bring the count to 4.
TEST(Envelope, FileListItemsAreStringsOnly) {
    GetFilesRet ret = decode_getfiles(R"({"success":true,"result":[
        {"Id":"1500","Folder":"3","Filename":"a.pdf","Size":"1000","IsPreview":"1","IdTable":"12"},
        {"id":"7","folder":2,"ISPREVIEW":true,"idtable":"5","unknown":"x"},
        "not an object", null]})");
    ASSERT_TRUE(ret.Success);
    ASSERT_EQ(ret.Result.size(), 4u);
    const GetFilesItem& first = ret.Result[0];
    EXPECT_EQ(first.Id, "1500");
    EXPECT_EQ(first.Folder, "3");
    EXPECT_EQ(first.Filename, "a.pdf");
    EXPECT_EQ(first.Size, "1000");
    EXPECT_EQ(first.IsPreview, "1");
    EXPECT_EQ(first.IdTable, "12");
    const GetFilesItem& second = ret.Result[1];
    EXPECT_EQ(second.Id, "7");
    EXPECT_EQ(second.Folder, "");
    EXPECT_EQ(second.IsPreview, "");
    EXPECT_EQ(second.IdTable, "5");
    // The string entry and the null entry each became an item with nothing in it.
    EXPECT_EQ(ret.Result[2].Id, "");
    EXPECT_EQ(ret.Result[3].Id, "");
}

// Bad encoding is repaired inside the name and does not make the reply fail. Each byte that fits
// no valid sequence becomes one U+FFFD, written EF BF BD here: the three bytes ED A0 80 give three
// of them, and the cut E2 82 gives two. A surrogate escape without its partner gives one, while a
// proper pair becomes a single character.
TEST(Envelope, BadlyEncodedNamesDoNotSpoilThePage) {
    struct Case {
        const char* name;
        std::string body;
        // A std::string and not a plain pointer, so that the name with a null character in it
        // keeps its length of 3.
        std::string filename;
    };
    // Some literals are split before "b" because a hex escape takes in all hex digits that follow:
    // "\xFFb" would be read as one number.
    const Case cases[] = {
        {"invalid byte",
         "{\"success\":true,\"result\":[{\"Id\":\"1\",\"Filename\":\"a\xFF"
         "b\"}]}",
         "a\xEF\xBF\xBD"
         "b"},
        {"lone surrogate escape", R"({"success":true,"result":[{"Id":"1","Filename":"a\ud800b"}]})",
         "a\xEF\xBF\xBD"
         "b"},
        {"lone low surrogate escape",
         R"({"success":true,"result":[{"Id":"1","Filename":"a\udc00b"}]})",
         "a\xEF\xBF\xBD"
         "b"},
        {"low surrogate before a high one",
         R"({"success":true,"result":[{"Id":"1","Filename":"\uDFFF\uD800"}]})",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"paired surrogates kept",
         R"({"success":true,"result":[{"Id":"1","Filename":"\ud83d\ude00"}]})", "\xF0\x9F\x98\x80"},
        {"escaped quote and backslash",
         R"({"success":true,"result":[{"Id":"1","Filename":"q\"\\u"}]})", "q\"\\u"},
        {"encoded surrogate",
         "{\"success\":true,\"result\":[{\"Id\":\"1\",\"Filename\":\"a\xED\xA0\x80"
         "b\"}]}",
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"sequence cut by the closing quote",
         "{\"success\":true,\"result\":[{\"Id\":\"1\",\"Filename\":\"a\xE2\x82\"}]}",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high surrogate before a plain escape",
         R"({"success":true,"result":[{"Id":"1","Filename":"\ud800\u0041"}]})",
         "\xEF\xBF\xBD"
         "A"},
        {"escaped null", R"({"success":true,"result":[{"Id":"1","Filename":"a\u0000b"}]})",
         std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetFilesRet ret = decode_getfiles(c.body);
        ASSERT_TRUE(ret.Success);
        ASSERT_EQ(ret.Result.size(), 1u);
        EXPECT_EQ(ret.Result[0].Filename, c.filename);
        // Cut anywhere, a sequence or an escape reads the same.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
            GetFilesRet streamed = decode_getfiles(std::make_unique<Trickle>(c.body, piece));
            ASSERT_EQ(streamed.Result.size(), 1u);
            EXPECT_EQ(streamed.Result[0].Filename, c.filename);
        }
    }
}

// Member names match in any letter case here too, and the number given for temp is skipped,
// leaving Temp empty without spoiling Success.
TEST(Envelope, CreateBackupReply) {
    CreateBackupRet ret = decode_createbackup(
        R"({"success":true,"filename":"db.sql","BACKUPURL":"/files/backup","temp":1})");
    EXPECT_TRUE(ret.Success);
    EXPECT_EQ(ret.Filename, "db.sql");
    EXPECT_EQ(ret.BackupUrl, "/files/backup");
    EXPECT_EQ(ret.Temp, "");
}

// The base addresses end in a slash, and "api/" and the command are added behind it. The command
// brings its own query, so its "?", "&" and "=" must come through unchanged; escaping them would
// turn the query into a part of the path. The port, the user name and an existing "%20" in the
// base are kept as well.
TEST(Getapi, AppendsApiAndTheCommandUnescaped) {
    struct Case {
        const char* base;
        const char* command;
        const char* address;
    };
    const Case cases[] = {
        {"http://h/", "login", "http://h/api/login"},
        {"https://h:8443/db/", "getfiles?onlyf=1&op=100&from=-3",
         "https://h:8443/db/api/getfiles?onlyf=1&op=100&from=-3"},
        {"http://u@h/a%20b/", "download?id=1&thumb=1",
         "http://u@h/a%20b/api/download?id=1&thumb=1"},
    };
    for (const Case& c : cases) {
        Url base;
        std::string error;
        // A base that does not parse stops the test here with the parser's message, before an
        // unfilled Url is used.
        ASSERT_TRUE(parse_url(c.base, base, error)) << error;
        EXPECT_EQ(getapi(base, c.command), c.address);
    }
}

}  // namespace
}  // namespace tk
