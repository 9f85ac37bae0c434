/*
 * Checks path joining, path cleaning, the relative-path test and the wording of system errors,
 * almost entirely through tables of input and expected text. A loop takes each row, puts its name
 * or path into the failure trace and compares one result, so a wrong row is reported and the later
 * rows still run. The general join table is written once with '/' and converted to the system's
 * separator before comparing, while the tables for Windows volumes are compiled only there and
 * hold their expected text in final form.
 */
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
    // Where the separator is '/' this changes nothing; on Windows "a/b/c" becomes "a\b\c". Only
    // expected texts pass through here, since the pieces must reach path_join as the row wrote
    // them.
    std::replace(text.begin(), text.end(), '/', path_separator);
    return text;
}

// The views in a row point at string literals, which outlive the table.
struct JoinCase {
    const char* name;
    std::vector<std::string_view> pieces;  // passed to path_join in this order
    const char* expected;                  // written with '/'
};

// The length of a braced list is fixed when compiled, so a row's vector has to be spelled out by
// size. A row with five pieces needs a further case here.
std::string join_all(const std::vector<std::string_view>& p) {
    switch (p.size()) {
        case 0: return path_join({});
        case 1: return path_join({p[0]});
        case 2: return path_join({p[0], p[1]});
        case 3: return path_join({p[0], p[1], p[2]});
        case 4: return path_join({p[0], p[1], p[2], p[3]});
    }
    // This records a failure without leaving the function, so an oversized row fails even if it
    // expects the empty text returned below.
    ADD_FAILURE() << "too many pieces for the table";
    return {};
}

TEST(PathJoin, JoinsAndCleansLexically) {
    // Empty text comes only from having no non-empty piece; elements that cancel out give "."
    // instead. Surplus ".." is dropped at a root but kept in a relative path: "a" with "../../b"
    // loses a to the first "..", keeps the second and gives "../b".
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

#ifdef _WIN32
// Windows reads a volume at the start of a path, which the join keeps whole: written
// here with '\', as Windows users write them.
TEST(PathJoin, KeepsWindowsVolumesWhole) {
    // What follows the volume decides how ".." behaves. "C:\..\x" is rooted, so the dots go and
    // "C:\x" is left; "C:..\x" depends on the drive's current folder, so they stay. Only the start
    // of the first piece is read as a volume here: after "a", the text "\\nas\share" is two plain
    // elements.
    const JoinCase cases[] = {
        {"share as storage folder",
         {R"(\\nas\share\tavro)", "h+8080", "crm"},
         R"(\\nas\share\tavro\h+8080\crm)"},
        {"share written with slashes", {"//nas/share/tavro", "h"}, R"(\\nas\share\tavro\h)"},
        {"share is never climbed out of", {R"(\\nas\share)", "..", "x"}, R"(\\nas\share\x)"},
        {"share root stays rooted", {R"(\\nas\share\a\..\..\..)"}, R"(\\nas\share\)"},
        {"share alone", {R"(\\nas\share)"}, R"(\\nas\share)"},
        {"doubled separators inside a share collapse",
         {R"(\\nas\share\\a//b\)"},
         R"(\\nas\share\a\b)"},
        {"drive root is not climbed out of", {R"(C:\..\x)"}, R"(C:\x)"},
        {"drive root alone", {R"(C:\..)"}, R"(C:\)"},
        {"drive with slashes", {"c:/x//y/", "z"}, R"(c:\x\y\z)"},
        {"drive alone is its current folder", {"C:", "h", "crm"}, R"(C:h\crm)"},
        {"drive alone stays", {"C:"}, "C:"},
        {"drive-relative folder", {"C:backup", "h"}, R"(C:backup\h)"},
        {"drive-relative path keeps its two dots", {R"(C:..\x)", "h"}, R"(C:..\x\h)"},
        {"drive-relative path that cleans to nothing", {R"(C:a\..)"}, "C:"},
        {"verbatim prefix kept", {R"(\\?\C:\x)", "h"}, R"(\\?\C:\x\h)"},
        {"verbatim drive is not climbed out of", {R"(\\?\C:\..\x)"}, R"(\\?\C:\x)"},
        {"verbatim share kept whole",
         {R"(\\?\UNC\nas\share\..\x)", "h"},
         R"(\\?\UNC\nas\share\x\h)"},
        {"device prefix kept", {R"(\\.\pipe\name)"}, R"(\\.\pipe\name)"},
        {"root of the current drive", {R"(\x\..\..\y)"}, R"(\y)"},
        {"a volume in a later piece is just joined", {"a", R"(\\nas\share)"}, R"(a\nas\share)"},
        {"relative path still climbs above its start", {R"(a\..\..\b)"}, R"(..\b)"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_all(c.pieces), c.expected);
    }
}

// Unlike the join, the result keeps '/' on Windows too. In the first line one ".." removes cfg and
// the other two stop at the share; in the last, x takes one ".." with it and the second stays
// behind "C:".
TEST(CleanSlashPath, KeepsWindowsVolumesWhole) {
    EXPECT_EQ(clean_slash_path("//nas/share/cfg/../../../x.conf"), "//nas/share/x.conf");
    EXPECT_EQ(clean_slash_path("C:/cfg/../../x.conf"), "C:/x.conf");
    EXPECT_EQ(clean_slash_path("C:x/../../y.conf"), "C:../y.conf");
}
#endif

TEST(IsRelativePath, OnlyPathsThatTheWorkingFolderCanPrecede) {
    struct Case {
        const char* path;
        bool relative;
    };
    // A drive or a leading separator makes a path not relative, even when it still depends on a
    // current drive or folder, as "C:tk.log" does. Elsewhere ':' and '\' are ordinary characters,
    // so the same text is relative.
    const Case cases[] = {
        {"", true},
        {"tk.log", true},
        {"../logs/tk.log", true},
        {"/var/log/tk.log", false},
#ifdef _WIN32
        {R"(..\logs\tk.log)", true},
        {R"(\logs\tk.log)", false},
        {"C:", false},
        {"C:tk.log", false},
        {R"(C:\logs\tk.log)", false},
        {R"(\\nas\share\tk.log)", false},
        {"//nas/share/tk.log", false},
        {R"(\\?\C:\tk.log)", false},
#else
        {"C:tk.log", true},
        {R"(\\nas\share\tk.log)", true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_relative_path(c.path), c.relative);
    }
}

TEST(PathJoin, SeparatorIsTheSystemsOwn) {
    // The std::string on the left makes + append; a literal plus a char would move a pointer
    // instead.
    EXPECT_EQ(path_join({"a", "b"}), std::string("a") + path_separator + "b");
}

// An error category that words its messages as a given system does.
class WordedAs : public std::error_category {
public:
    explicit WordedAs(std::string message) : message_(std::move(message)) {}
    const char* name() const noexcept override { return "worded"; }
    // The code's number is ignored, so the 5 used below has no influence on the text.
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
    // Blanks, line ends and dots are stripped from the end in any mixture: "Not a directory. .
    // \t\n" is cut back to its last letter, then its first is lowered. With nothing left, the line
    // still ends in the colon and blank after the path.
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
        // An error_code refers to its category without owning it, so the category must live until
        // the comparison is done.
        WordedAs category(c.message);
        EXPECT_EQ(system_error_text("open", "/s/h", std::error_code(5, category)),
                  "open /s/h: " + c.reason);
    }
}

}  // namespace
}  // namespace tk
