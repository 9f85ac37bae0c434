#include "api.h"

#include <gtest/gtest.h>

namespace tk {
namespace {

TEST(Envelope, DecodingRules) {
    struct Case {
        const char* name;
        const char* body;
        bool success;
        std::string err;
        std::size_t results;
    };
    const Case cases[] = {
        {"lower-case keys", R"({"success":true,"result":[1,2]})", true, "<nil>", 2},
        {"capitalised keys", R"({"Success":true,"Err":"x"})", true, "x", 0},
        {"upper-case keys", R"({"SUCCESS":true,"ERR":{"a":1}})", true, "{\"a\":1}", 0},
        {"later key of another case wins", R"({"success":true,"SUCCESS":false})", false, "<nil>", 0},
        {"wrong type skipped, others kept", R"({"success":"yes","err":"e","result":[0]})", false, "e", 1},
        {"Temp of another type", R"({"success":true,"temp":5})", true, "<nil>", 0},
        {"result not a list", R"({"success":true,"result":{"a":1}})", true, "<nil>", 0},
        {"null members", R"({"success":null,"err":null,"result":null})", false, "<nil>", 0},
        {"html page", "<html><body>502</body></html>", false, "<nil>", 0},
        {"truncated", R"({"success":true,"result":[1,)", false, "<nil>", 0},
        {"not an object", "[true]", false, "<nil>", 0},
        {"empty", "", false, "<nil>", 0},
        {"number err", R"({"err":42})", false, "42", 0},
        {"bool err", R"({"err":false})", false, "false", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerRet ret = decode_answer(c.body);
        EXPECT_EQ(ret.Success, c.success);
        EXPECT_EQ(err_text(ret.Err), c.err);
        EXPECT_EQ(ret.Result.size(), c.results);
    }
}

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
    EXPECT_EQ(ret.Result[2].Id, "");
    EXPECT_EQ(ret.Result[3].Id, "");
}

TEST(Envelope, BadlyEncodedNamesDoNotSpoilThePage) {
    struct Case {
        const char* name;
        std::string body;
        std::string filename;
    };
    const Case cases[] = {
        {"invalid byte", "{\"success\":true,\"result\":[{\"Id\":\"1\",\"Filename\":\"a\xFF" "b\"}]}",
         "a\xEF\xBF\xBD" "b"},
        {"lone surrogate escape", R"({"success":true,"result":[{"Id":"1","Filename":"a\ud800b"}]})",
         "a\xEF\xBF\xBD" "b"},
        {"paired surrogates kept", R"({"success":true,"result":[{"Id":"1","Filename":"\ud83d\ude00"}]})",
         "\xF0\x9F\x98\x80"},
        {"escaped quote and backslash", R"({"success":true,"result":[{"Id":"1","Filename":"q\"\\u"}]})",
         "q\"\\u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetFilesRet ret = decode_getfiles(c.body);
        ASSERT_TRUE(ret.Success);
        ASSERT_EQ(ret.Result.size(), 1u);
        EXPECT_EQ(ret.Result[0].Filename, c.filename);
    }
}

TEST(Envelope, CreateBackupReply) {
    CreateBackupRet ret = decode_createbackup(
        R"({"success":true,"filename":"db.sql","BACKUPURL":"/files/backup","temp":1})");
    EXPECT_TRUE(ret.Success);
    EXPECT_EQ(ret.Filename, "db.sql");
    EXPECT_EQ(ret.BackupUrl, "/files/backup");
    EXPECT_EQ(ret.Temp, "");
}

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
        {"http://u@h/a%20b/", "download?id=1&thumb=1", "http://u@h/a%20b/api/download?id=1&thumb=1"},
    };
    for (const Case& c : cases) {
        Url base;
        std::string error;
        ASSERT_TRUE(parse_url(c.base, base, error)) << error;
        EXPECT_EQ(getapi(base, c.command), c.address);
    }
}

}  // namespace
}  // namespace tk
