#include "path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tk {
namespace {

// Test texts are written with '/'; this gives the text the system itself writes.
std::string native(std::string text) {
    std::replace(text.begin(), text.end(), '/', path_separator);
    return text;
}

struct JoinCase {
    const char* name;
    std::vector<std::string_view> pieces;  // passed to path_join in this order
    const char* expected;                  // written with '/'
};

std::string join_all(const std::vector<std::string_view>& p) {
    switch (p.size()) {
        case 0: return path_join({});
        case 1: return path_join({p[0]});
        case 2: return path_join({p[0], p[1]});
        case 3: return path_join({p[0], p[1], p[2]});
        case 4: return path_join({p[0], p[1], p[2], p[3]});
    }
    ADD_FAILURE() << "too many pieces for the table";
    return {};
}

TEST(PathJoin, JoinsAndCleansLexically) {
    const JoinCase cases[] = {
        {"store root from storage, host with port and server path",
         {"/srv/keep", "crm.example.com:8443", "/crm/"},
         "/srv/keep/crm.example.com:8443/crm"},
        {"server path of only a slash adds nothing", {"/srv/keep", "host", "/"}, "/srv/keep/host"},
        {"stored file below the root", {"/s/h", "12", "3", "1500"}, "/s/h/12/3/1500"},
        {"relative storage folder stays relative", {"keep", "host", "app"}, "keep/host/app"},
        {"empty pieces are dropped", {"s", "", "h", ""}, "s/h"},
        {"all pieces empty", {"", "", ""}, ""},
        {"no pieces", {}, ""},
        {"doubled separators collapse", {"a//b", "/c//"}, "a/b/c"},
        {"trailing separators go", {"a/", "b/"}, "a/b"},
        {"dot elements go", {"./a/./b/.", "."}, "a/b"},
        {"element followed by two dots goes with it", {"a/b/..", "c"}, "a/c"},
        {"two dots across pieces", {"/s/h", "..", "x"}, "/s/x"},
        {"cleans to nothing gives dot", {"a", ".."}, "."},
        {"only a dot", {"."}, "."},
        {"two dots at the root go", {"/..", "../x"}, "/x"},
        {"climbing past the root stops there", {"/a/b", "../../.."}, "/"},
        {"root alone", {"/"}, "/"},
        {"leading two dots of a relative path stay", {"../../a", "b"}, "../../a/b"},
        {"relative path climbs above its start", {"a", "../../b"}, "../b"},
        {"two dots pile up when nothing is left to remove", {"a", "..", ".."}, ".."},
        {"first non-empty piece decides absoluteness", {"", "/abs", "x"}, "/abs/x"},
        {"later absolute piece is just joined", {"a", "/b"}, "a/b"},
        {"dotted names are ordinary elements", {"a/...", ".b/..c"}, "a/.../.b/..c"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_all(c.pieces), native(c.expected));
    }
}

TEST(PathJoin, SeparatorIsTheSystemsOwn) {
    EXPECT_EQ(path_join({"a", "b"}), std::string("a") + path_separator + "b");
}

// An error category that words its messages as a given system does.
class WordedAs : public std::error_category {
public:
    explicit WordedAs(std::string message) : message_(std::move(message)) {}
    const char* name() const noexcept override { return "worded"; }
    std::string message(int) const override { return message_; }

private:
    std::string message_;
};

TEST(SystemErrorText, OneLineInTheSameWordsOnEverySystem) {
    struct Case {
        const char* name;
        std::string message;  // as the system's category words it
        std::string reason;   // as the line shows it
    };
    const Case cases[] = {
        {"a POSIX text stays", "Permission denied", "permission denied"},
        {"a Windows sentence loses its full stop and line end", "Access is denied.\r\n",
         "access is denied"},
        {"blanks and dots at the end go", "Not a directory. . \t\n", "not a directory"},
        {"dots inside stay", "The file name is e.g. too long.\r\n",
         "the file name is e.g. too long"},
        {"only the first letter is lowered", "Is A Directory", "is A Directory"},
        {"a text of nothing but a full stop", ".\r\n", ""},
        {"an empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WordedAs category(c.message);
        EXPECT_EQ(system_error_text("open", "/s/h", std::error_code(5, category)),
                  "open /s/h: " + c.reason);
    }
}

}  // namespace
}  // namespace tk
