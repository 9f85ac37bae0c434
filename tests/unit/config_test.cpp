/*
 * Exercises the path from configuration text to option values: the value and path rules, reading
 * with imports, loading into an option set, dumping, the start-up step and the background
 * re-reading. Most tests put text into an in-memory source under the path that the loader will
 * resolve, run a load, and then check option values, messages and the map of changes. Temporary
 * files and a local HTTP server serve the tests of the real source. The re-reading tests share
 * their options and source with background threads, so they poll with eventually() for what must
 * happen and sleep briefly to show that nothing more happens. There the first load comes before
 * the re-readers start.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "config_source.h"
#include "http.h"
#include "log.h"
#include "memory_source.h"
#include "options.h"
#include "rereaders.h"

namespace tk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Waits for a condition that another thread brings about; the bound only keeps a
// broken build from hanging, it measures nothing.
bool eventually(const std::function<bool()>& done) {
    // The deadline is fixed once, before the first check, on a clock that changes to the system
    // time cannot move.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is checked before the deadline, so one that already holds returns without a
    // sleep. It runs on the calling thread, so whatever it reads from another thread needs its own
    // protection.
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using test::LogCapture;

// An options object as the program has it, with shorthands for the tests.
struct TestOptions {
    Options set;
    // A fatal assertion returns from the function it stands in, which is why this returns void. A
    // failure here marks the test as failed but does not stop the test body that called it.
    void parse(const std::vector<std::string>& args) { ASSERT_TRUE(set.parse(args).ok); }
    // The "?" stands for a name without a value text, which keeps that case apart from an option
    // whose text is empty.
    std::string value(const std::string& name) const { return set.value_text(name).value_or("?"); }
};

constexpr const char* program = "/opt/tk/tavrokeep";
// Where "tk.conf" lands when resolved against the program path: the last segment, tavrokeep, gives
// way to the file name. Text put under another path would not be found by loads of "tk.conf".
constexpr const char* main_conf = "/opt/tk/tk.conf";

class ConfigLoad : public ::testing::Test {
protected:
    TestOptions options;
    MemorySource source;
    // Must stay below the options and the source: members are initialised in the order of their
    // declaration, and the loader is built from both. It works on these very objects, so text put
    // into the source later is what the next load reads.
    ConfigLoader loader{options.set, source, program};

    // Putting text under the same path again replaces the earlier text, so a test may call this
    // more than once on the same options.
    LoadResult load_text(const std::string& text) {
        source.put(main_conf, text);
        return loader.load("tk.conf");
    }
};

// The first character decides the rule. A value that starts with a quote runs to the last quote in
// the text, keeps # and ; inside, and loses whatever follows. Any other value ends at the first #
// or ; and is trimmed, with later quotes as plain characters: x"y" # not quoted gives x"y". A lone
// quote cannot be both opening and closing, so it counts as unclosed.
TEST(ConfigValue, AppliesTheValueRules) {
    struct Case {
        const char* text;
        std::optional<std::string> value;  // nothing: unclosed quote
    };
    // The order of the unescaping passes shows in "a\\"": between the outer quotes stand a, two
    // backslashes and a quote. The quote pass joins the second backslash with the quote, which
    // leaves a single backslash, so the last pass finds no pair to shorten and the result is a\".
    const Case cases[] = {
        {"  plain words  ", "plain words"},
        {"", ""},
        {"   ", ""},
        {"value # comment", "value"},
        {"value ; comment", "value"},
        {"a ; b # c", "a"},
        {"a # b ; c", "a"},
        {"# nothing but a comment", ""},
        {"; nothing but a comment", ""},
        {"x\"y\" # not quoted", "x\"y\""},
        {R"("  keeps # and ; and blanks  ")", "  keeps # and ; and blanks  "},
        {R"("cut" after the quote)", "cut"},
        {R"("up to" the "last" quote)", "up to\" the \"last"},
        {R"("say \"hi\"")", "say \"hi\""},
        {R"("line\nbreak")", "line\nbreak"},
        {R"("back\\slash")", "back\\slash"},
        // The quote pass runs first, the backslash pass last: \\n is a backslash that
        // the line-feed pass already took half of.
        {R"("a\\nb")", "a\\\nb"},
        {R"("a\\"")", "a\\\""},
        {R"("")", ""},
        {R"("unclosed)", std::nullopt},
        {R"(")", std::nullopt},
    };
    for (const Case& c : cases) {
        // Failures inside the loop are reported together with this text, which tells the rows
        // apart; the expectations are not fatal, so the remaining rows still run.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config_value(c.text), c.value);
    }
}

// The base names a file, so its last segment is dropped before the join. Local results are cleaned
// of doubled slashes, "." and "..", but a path that is already absolute comes back as written,
// doubled slash included. An http base follows the rules for URL references, where a leading "/"
// keeps the host and a leading "//" replaces it.
TEST(ConfigPath, ResolvesAgainstLocalAndHttpBases) {
    struct Case {
        const char* base;
        const char* relative;
        const char* resolved;
    };
    // How far ".." climbs depends on the base. From /a.conf the path ../../x.conf stops at the
    // root and gives /x.conf, while from bin/tavrokeep the first ".." uses up bin and the second
    // stays, giving ../x.conf.
    const Case cases[] = {
        {"/opt/tk/tavrokeep", "tk.conf", "/opt/tk/tk.conf"},
        {"/opt/tk/tavrokeep", "../etc//a/./b.conf", "/opt/etc/a/b.conf"},
        {"/opt/tk/tavrokeep", "sub/", "/opt/tk/sub"},
        {"/a.conf", "../../x.conf", "/x.conf"},
        {"tavrokeep", "tk.conf", "tk.conf"},
        {"bin/tavrokeep", "../../x.conf", "../x.conf"},
        {"./tavrokeep", "./tk.conf", "tk.conf"},
        // Only "/" separates, so a Windows path has no folder part.
        {"C:\\tk\\tavrokeep.exe", "tk.conf", "tk.conf"},
        {"/opt/main.conf", "", ""},
        {"/opt/main.conf", "/etc//tk.conf", "/etc//tk.conf"},
        {"/opt/main.conf", "HTTPS://h/x/../y.conf", "HTTPS://h/x/../y.conf"},
        {"http://h/cfg/main.conf", "sub.conf", "http://h/cfg/sub.conf"},
        {"http://h/cfg/main.conf", "../x.conf", "http://h/x.conf"},
        {"http://h/cfg/main.conf", "/root.conf", "http://h/root.conf"},
        {"http://h/cfg/main.conf", "//other/x.conf", "http://other/x.conf"},
        {"http://h/cfg/main.conf", "?v=2", "http://h/cfg/main.conf?v=2"},
        {"http://h/cfg/main.conf", "https://o/c.conf", "https://o/c.conf"},
        {"HtTp://h:8080/cfg/main.conf", "x.conf", "http://h:8080/cfg/x.conf"},
#ifdef _WIN32
        // Paths that Windows reads without the working folder stay as written; a share
        // written with "/" is a volume that the join keeps.
        {"C:/tk/main.conf", R"(D:\other.conf)", R"(D:\other.conf)"},
        {"C:/tk/main.conf", R"(\\nas\share\tk.conf)", R"(\\nas\share\tk.conf)"},
        {"C:/tk/main.conf", "C:tk.conf", "C:tk.conf"},
        {"C:/tk/main.conf", R"(\tk.conf)", R"(\tk.conf)"},
        {"//nas/share/cfg/main.conf", "sub.conf", "//nas/share/cfg/sub.conf"},
        {"//nas/share/main.conf", "../../x.conf", "//nas/share/x.conf"},
#else
        {"/opt/main.conf", "C:tk.conf", "/opt/C:tk.conf"},
#endif
        {"http://h", "x.conf", "http://h/x.conf"},
        // Escaping the blank keeps the escaped "/" escaped; only a literal ".." climbs.
        {"http://a/b/c/d;p?q", "x%2Fy z", "http://a/b/c/x%2Fy%20z"},
        {"http://h/a/b/x.conf", "%2e%2e/y.conf", "http://h/a/b/%2e%2e/y.conf"},
        {"http://h/a/b/x.conf", "../y.conf", "http://h/a/y.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
        std::string resolved, error;
        EXPECT_TRUE(resolve_config_path(c.base, c.relative, resolved, error)) << error;
        EXPECT_EQ(resolved, c.resolved);
    }
}

// The message says which of the two addresses failed and ends with the reason from parsing it. The
// same %zz is refused for different reasons: as a bad character in a host name and as a bad escape
// in a path.
TEST(ConfigPath, ReportsAddressesThatDoNotParse) {
    std::string resolved, error;
    EXPECT_FALSE(resolve_config_path("http://h%zz/main.conf", "x.conf", resolved, error));
    EXPECT_EQ(
        error,
        R"(error when parsing http base path [http://h%zz/main.conf]: parse "http://h%zz/main.conf": invalid character "%" in host name)");
    // The base is valid here, so the blame falls on the relative path; the base is still named,
    // since it tells which file held the import.
    EXPECT_FALSE(resolve_config_path("http://h/main.conf", "a%zz", resolved, error));
    EXPECT_EQ(
        error,
        R"(error when parsing http rel path [a%zz] for base [http://h/main.conf]: parse "a%zz": invalid URL escape "%zz")");
}

TEST(ConfigRead, ClassifiesLines) {
    struct Case {
        const char* name;
        const char* text;
        // Each entry carries the file and the line it came from, counted from 1; the load messages
        // about unknown names and bad values quote both.
        std::vector<ConfigEntry> entries;
        std::vector<std::string> messages;  // empty: the read succeeds
    };
    const std::string f = "/c/f.conf";
    const Case cases[] = {
        {"key and value, trimmed", "  Key =  value  ", {{"Key", "value", f, 1}}, {}},
        {"split at the first equals sign", "a = b = c", {{"a", "b = c", f, 1}}, {}},
        {"comments, sections and blank lines skipped; numbers count them",
         "; one\n# two\n[section]\n\n   \n\tk=v\r\n",
         {{"k", "v", f, 6}},
         {}},
        {"#import needs its blank to be a directive",
         "#import\n#importx = 1\n#Import x.conf",
         {},
         {}},
        {"a last line without a line feed counts",
         "a=1\nb=2",
         {{"a", "1", f, 1}, {"b", "2", f, 2}},
         {}},
        {"nothing after the equals sign is the empty text",
         "k =   \nk2 = ; note",
         {{"k", "", f, 1}, {"k2", "", f, 2}},
         {}},
        {"an empty key is kept for the apply step to refuse", " = v", {{"", "v", f, 1}}, {}},
        {"a line without an equals sign",
         "k=v\n  no split here  ",
         {},
         {"cannot split [no split here] at line 2 into key and value in config file [/c/f.conf]"}},
        {"an unclosed quote",
         "\n k =  \"open # x  ",
         {},
         {"unclosed string found [\"open # x] at line 2 in config file [/c/f.conf]"}},
        {"an unclosed quote in an import path",
         "#import \"x.conf",
         {},
         {"unclosed string found [\"x.conf] at line 1 in config file [/c/f.conf]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source;
        source.put(f, c.text);
        std::vector<ConfigEntry> entries;
        std::vector<std::string> messages;
        // The return value and the messages have to agree: true goes with no message, false with
        // the one that is expected.
        EXPECT_EQ(read_config(source, f, entries, messages), c.messages.empty());
        // For a faulty text the list must be empty even when earlier lines were good, as with k=v
        // on the line before "no split here".
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(messages, c.messages);
    }
}

// Order matters because a later entry replaces an earlier one when applied, so imported entries
// must stand exactly where their directive stood, with the file and line of their own text.
TEST(ConfigRead, PlacesImportedEntriesAtTheirDirectives) {
    MemorySource source;
    source.put(
        "/c/main.conf",
        "a = 1\n#import part.conf\nb = 2\n#import  \"sub/deep.conf\" ; why\n#import part.conf\n");
    // Imported three times, twice from the main file and once through deep.conf. That is no
    // recursion, since the file is never among the files that led to its own import.
    source.put("/c/part.conf", "p = x\n");
    source.put("/c/sub/deep.conf", "\n#import ../part.conf\nd = y");
    std::vector<ConfigEntry> entries;
    std::vector<std::string> messages;
    // The streamed messages[0] is evaluated only if the assertion fails, so a good read does not
    // index the empty vector.
    ASSERT_TRUE(read_config(source, "/c/main.conf", entries, messages)) << messages[0];
    EXPECT_THAT(entries, ElementsAre(ConfigEntry{"a", "1", "/c/main.conf", 1},
                                     ConfigEntry{"p", "x", "/c/part.conf", 1},
                                     ConfigEntry{"b", "2", "/c/main.conf", 3},
                                     ConfigEntry{"p", "x", "/c/part.conf", 1},
                                     ConfigEntry{"d", "y", "/c/sub/deep.conf", 3},
                                     ConfigEntry{"p", "x", "/c/part.conf", 1}));
}

TEST(ConfigRead, SkipsAUtf8MarkAndRefusesUtf16) {
    MemorySource source;
    // The three bytes EF BB BF are the UTF-8 mark. They have to be dropped at the start of
    // imported files as well, or the key in part.conf would be the mark followed by Psw. The two
    // bytes of the u with dots pass through unchanged.
    source.put("/c/main.conf", "\xEF\xBB\xBF[Tavro]\nUser = J\xC3\xBCrgen\n#import part.conf\n");
    source.put("/c/part.conf", "\xEF\xBB\xBFPsw = x");
    std::vector<ConfigEntry> entries;
    std::vector<std::string> messages;
    ASSERT_TRUE(read_config(source, "/c/main.conf", entries, messages)) << messages[0];
    EXPECT_THAT(entries, ElementsAre(ConfigEntry{"User", "J\xC3\xBCrgen", "/c/main.conf", 2},
                                     ConfigEntry{"Psw", "x", "/c/part.conf", 1}));

    // "User" in UTF-16, little and big end first, behind their marks; also as an import.
    const std::string little("\xFF\xFEU\0s\0e\0r\0", 10), big("\xFE\xFF\0U\0s\0e\0r", 10);
    // The length of 10 given for both strings counts two bytes of mark and four characters of two
    // bytes; without it each string would end at its first zero byte. The third file is ordinary
    // text whose only line imports a UTF-16 file.
    const std::pair<std::string, std::string> files[] = {
        {"/c/le.conf", little}, {"/c/be.conf", big}, {"/c/imports.conf", "#import le.conf"}};
    for (const auto& [path, text] : files) source.put(path, text);
    for (const char* name : {"le.conf", "be.conf", "imports.conf"}) {
        SCOPED_TRACE(name);
        // The vector is shared by the three rounds, and the check below expects exactly one
        // message in it.
        messages.clear();
        EXPECT_FALSE(read_config(source, std::string("/c/") + name, entries, messages));
        // For imports.conf the message must name le.conf, the file that holds the UTF-16 text, not
        // the one that was asked for. Comparing with a std::string compares characters, where two
        // const char pointers would compare addresses.
        const std::string read = name == std::string("be.conf") ? "/c/be.conf" : "/c/le.conf";
        EXPECT_THAT(messages,
                    ElementsAre("config file [" + read + "] is UTF-16 text; it must be UTF-8"));
    }
}

TEST(ConfigRead, ReportsFailuresOfImportedFiles) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // the first one is read
        std::string message;
    };
    // Recursion is recognised by the resolved path: ../a.conf inside /c/sub/c.conf becomes
    // /c/a.conf, which already heads the chain a, b, c. The http row needs no network, because the
    // in-memory source takes the address as a plain key, yet the import in it is resolved by URL
    // rules.
    const Case cases[] = {
        {"a file that imports itself",
         {{"/c/a.conf", "k=v\n#import a.conf"}},
         "import recursion found for [/c/a.conf]: [/c/a.conf]"},
        {"recursion through other files, the chain outermost first",
         {{"/c/a.conf", "#import b.conf"},
          {"/c/b.conf", "#import sub/c.conf"},
          {"/c/sub/c.conf", "#import ../a.conf"}},
         "import recursion found for [/c/a.conf]: [/c/a.conf /c/b.conf /c/sub/c.conf]"},
        {"a missing import",
         {{"/c/a.conf", "#import gone.conf"}},
         "cannot open config file at [/c/gone.conf]: [No such file or directory]"},
        {"a fault deep inside an import",
         {{"/c/a.conf", "ok = 1\n#import b.conf\nlater = 2"}, {"/c/b.conf", "\nbroken"}},
         "cannot split [broken] at line 2 into key and value in config file [/c/b.conf]"},
        {"an http import whose path does not parse",
         {{"http://h/a.conf", "#import %zz"}},
         R"(error when parsing http rel path [%zz] for base [http://h/a.conf]: parse "%zz": invalid URL escape "%zz")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source;
        for (const auto& [path, text] : c.files) source.put(path, text);
        std::vector<ConfigEntry> entries;
        std::vector<std::string> messages;
        EXPECT_FALSE(read_config(source, c.files[0].first, entries, messages));
        // Exactly one message is allowed, so a fault inside an import must not be reported again
        // by the files that imported it.
        EXPECT_THAT(messages, ElementsAre(c.message));
        // In the row with the deep fault, ok = 1 was read before the import failed and still must
        // not come out.
        EXPECT_THAT(entries, IsEmpty()) << "a failed read yields nothing";
    }
}

TEST_F(ConfigLoad, ResolvesTheConfigValue) {
    struct Case {
        const char* program;
        const char* config;
        const char* path;  // where the file must be looked for
    };
    const Case cases[] = {
        {"/opt/tk/tavrokeep", "tk.conf", "/opt/tk/tk.conf"},
        {"/opt/tk/tavrokeep", "etc/../tk.conf", "/opt/tk/tk.conf"},
        {"/opt/tk/tavrokeep", "./tk.conf", "./tk.conf"},
        {"/opt/tk/tavrokeep", ".//x/../tk.conf", ".//x/../tk.conf"},
        {"/opt/tk/tavrokeep", "/etc/tk.conf", "/etc/tk.conf"},
        {"tavrokeep", "tk.conf", "tk.conf"},
        {"/opt/tk/tavrokeep", "http://h/tk.conf", "http://h/tk.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " with " + c.config);
        // The file exists under the expected path alone, so a load that succeeds proves which path
        // was asked for.
        MemorySource only;
        only.put(c.path, "User = found");
        // New options for each row; otherwise the "found" of the row before could pass for the
        // result of this one.
        TestOptions fresh;
        ConfigLoader resolver(fresh.set, only, c.program);
        LoadResult result = resolver.load(c.config);
        EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.messages);
        EXPECT_EQ(fresh.value("User"), "found");
    }
}

TEST_F(ConfigLoad, EmptyConfigReadsNothing) {
    LoadResult result = loader.load("");
    EXPECT_TRUE(result.ok);
    EXPECT_THAT(result.messages, IsEmpty());
    // The count shows that the source was not asked at all, which a successful result alone would
    // not tell.
    EXPECT_EQ(source.reads(), 0);
}

// User and u are two names of one value, but the command line protects a name, not the value. With
// -u given, a file line for u is skipped while one for User still replaces the value.
TEST_F(ConfigLoad, CommandLineWinsOnlyForTheNameItUsed) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* file;
        const char* login;
    };
    // In the last row -m was given, so m = maybe is skipped before its value is parsed and causes
    // no error; User = f then replaces the login given with -u.
    const Case cases[] = {
        {"the long name in the file replaces -u", {"-u", "cli"}, "User = file", "file"},
        {"the same name in the file is skipped", {"-u", "cli"}, "u = file", "cli"},
        {"the shorthand in the file replaces -User", {"-User", "cli"}, "u = file", "file"},
        {"later entries replace earlier ones under either name", {}, "User = one\nu = two", "two"},
        {"a skipped entry is not even parsed", {"-u", "cli", "-m"}, "m = maybe\nUser = f", "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestOptions fresh;
        fresh.parse(c.args);
        MemorySource files;
        files.put(main_conf, c.file);
        ConfigLoader apply(fresh.set, files, program);
        // Taken after the parsing and before the load, so the comparison below covers the load
        // alone.
        std::set<std::string> given = fresh.set.given();
        EXPECT_TRUE(apply.load("tk.conf").ok);
        EXPECT_EQ(fresh.value("User"), c.login);
        EXPECT_EQ(fresh.set.given(), given) << "the file must not count as the command line";
    }
}

// All entries are checked before any is applied. One faulty entry refuses the whole file, and the
// check goes on after the first fault so that each faulty line gets its message.
TEST_F(ConfigLoad, ReportsEveryFaultyEntryAndChangesNothing) {
    // Puts Tavro among the given names, so the last line of the file is skipped and adds no
    // message.
    options.parse({"-Tavro", "http://cli/"});
    // Text set this way does not count as given, as the last expectation shows. Storage is
    // therefore open to the file, and keeps "before" only because the load as a whole is refused.
    options.set.set_text("Storage", "before");
    LoadResult result = load_text(
        "User = new\n"
        "user = other case\n"
        "Storage = changed\n"
        "Mirror = maybe\n"
        "configUpdateInterval = 5x\n"
        "Tavro = not parsed\n");
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.messages,
                ElementsAre("unknown flag name=[user] found at line [2] of file [/opt/tk/tk.conf]",
                            "error when parsing flag [Mirror] value [maybe] at line [4] of file "
                            "[/opt/tk/tk.conf]: [parse error]",
                            "error when parsing flag [configUpdateInterval] value [5x] at line [5] "
                            "of file [/opt/tk/tk.conf]: [parse error]"));
    EXPECT_THAT(result.changed, IsEmpty());
    EXPECT_EQ(options.value("User"), "");
    EXPECT_EQ(options.value("Storage"), "before");
    EXPECT_EQ(options.value("Mirror"), "false");
    EXPECT_EQ(options.set.given(), std::set<std::string>{"Tavro"});
}

TEST_F(ConfigLoad, CountsChangesByTextForm) {
    struct Case {
        const char* name;
        const char* before;  // a file loaded first
        const char* file;
        // Keyed by the name used in the file, with the text form of the value after the load.
        std::map<std::string, std::string> changed;
    };
    // Values are compared as text before and after the whole load, not entry by entry. Starting
    // from b, the lines Tavro = a and t = b pass through a but end at b, so nothing counts as
    // changed. Starting from nothing, both names are listed, each with the final b and neither
    // with a.
    const Case cases[] = {
        {"a new value", "", "Mirror = 1\nUser = me", {{"Mirror", "true"}, {"User", "me"}}},
        {"the same switch in other words", "Mirror = true", "Mirror = T", {}},
        {"the same interval in other words",
         "configUpdateInterval = 1m",
         "configUpdateInterval = 60s",
         {}},
        {"an interval shown in its own notation",
         "",
         "configUpdateInterval = 90s",
         {{"configUpdateInterval", "1m30s"}}},
        {"blanks after the equals sign empty a text",
         "Storage = x",
         "Storage =   ",
         {{"Storage", ""}}},
        {"the loader's own options are options too", "", "dumpflags = 1", {{"dumpflags", "true"}}},
        {"a field named twice that ends as it was", "Tavro = b", "Tavro = a\nt = b", {}},
        {"a field named twice shows its final value",
         "",
         "Tavro = a\nt = b",
         {{"Tavro", "b"}, {"t", "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestOptions fresh;
        MemorySource files;
        ConfigLoader apply(fresh.set, files, program);
        files.put(main_conf, c.before);
        // This load sets the state that the second one is compared with, so it has to run on the
        // same options.
        ASSERT_TRUE(apply.load("tk.conf").ok);
        files.put(main_conf, c.file);
        LoadResult result = apply.load("tk.conf");
        EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.messages);
        EXPECT_EQ(result.changed, c.changed);
    }
}

TEST_F(ConfigLoad, LogsEachMessageOnOneLineWithThePrefix) {
    LogCapture log;
    // The quoted \n in the value turns into a real line feed when read. The log must show it as a
    // backslash and an n again, or one message would spread over two lines.
    EXPECT_FALSE(load_text("Mirror = \"two\\nlines\"\nUser = x\nuser = y").ok);
    EXPECT_THAT(log.messages(),
                ElementsAre("config: error when parsing flag [Mirror] value [two\\nlines] at line "
                            "[1] of file [/opt/tk/tk.conf]: [parse error]",
                            "config: unknown flag name=[user] found at line [3] of file "
                            "[/opt/tk/tk.conf]"));
}

TEST(ConfigFiles, ReadsLocalFilesAndReportsTheirFaults) {
    test::TempDir dir;
    test::write_file(dir / "tk.conf", "#import sub/more.conf\nUser = local\n");
    test::write_file(dir / "sub" / "more.conf", "Storage = /data\n");
    // A folder under the name of a configuration file: the path exists, but it has no text to
    // read.
    std::filesystem::create_directory(dir / "folder.conf");
    // No file of this name is created; only its folder matters for resolving "tk.conf".
    std::string base = dir.str() + "/tavrokeep";

    TestOptions options;
    FileAndHttpSource source;
    ConfigLoader loader(options.set, source, base);
    EXPECT_TRUE(loader.load("tk.conf").ok);
    EXPECT_EQ(options.value("User"), "local");
    EXPECT_EQ(options.value("Storage"), "/data");

    EXPECT_THAT(loader.load("none.conf").messages,
                ElementsAre("cannot open config file at [" + dir.str() +
                            "/none.conf]: [No such file or directory]"));
    EXPECT_THAT(loader.load("folder.conf").messages,
                ElementsAre("error when reading file [" + dir.str() +
                            "/folder.conf] at line 1: [Is a directory]"));
}

// A small HTTP server for the configuration texts.
class ConfigHttp : public ::testing::Test {
protected:
    // The order counts: handlers are registered before the server runs, and the port is bound
    // before the thread starts, so address() has a real port from then on.
    void SetUp() override {
        server.Get("/cfg/main.conf", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("#import extra.conf\nUser = remote\n", "text/plain");
        });
        server.Get("/cfg/extra.conf", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("Storage = from extra\n", "text/plain");
        });
        server.Get("/cfg/broken.conf", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("#import gone.conf\n", "text/plain");
        });
        server.Get("/cfg/gone.conf", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
        });
        // The server sees the names decoded; what arrived escaped is kept in `targets`.
        server.Get("/cfg/my main.conf",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       note(request.target);
                       response.set_content("#import my extra.conf\nUser = blank\n", "text/plain");
                   });
        server.Get("/cfg/my extra.conf",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       note(request.target);
                       response.set_content("Storage = beside\n", "text/plain");
                   });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits for the listening loop, so that neither the requests of a test nor the stop in
        // TearDown can come ahead of it.
        ASSERT_TRUE(eventually([this] { return server.is_running(); }));
    }
    void TearDown() override {
        // Stopping makes the listening call return, which lets the join finish. The join is needed
        // before the fixture goes away, because the thread uses its server, and destroying a
        // std::thread that is still joinable ends the process.
        server.stop();
        thread.join();
    }
    std::string address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Called from the server's threads while the test thread may read the list through noted(),
    // hence the lock in both.
    void note(const std::string& target) {
        std::lock_guard lock(mutex);
        targets.push_back(target);
    }
    std::vector<std::string> noted() {
        std::lock_guard lock(mutex);
        // The copy is made while the lock is still held, so the caller can look at it without
        // locking.
        return targets;
    }

    CurlGlobal curl;
    std::mutex mutex;
    std::vector<std::string> targets;
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

TEST_F(ConfigHttp, FetchesFilesAndTheirRelativeImports) {
    TestOptions options;
    FileAndHttpSource source;
    ConfigLoader loader(options.set, source, program);
    EXPECT_TRUE(loader.load(address("/cfg/main.conf")).ok);
    EXPECT_EQ(options.value("User"), "remote");
    EXPECT_EQ(options.value("Storage"), "from extra");

    // broken.conf itself arrives without fault; its import answers 404, and the message names the
    // address of that import.
    EXPECT_THAT(loader.load(address("/cfg/broken.conf")).messages,
                ElementsAre("unexpected http status code when obtaining config file [" +
                            address("/cfg/gone.conf") + "]: 404. Expected 200"));

    // A blank in the -config address is escaped as it is in a resolved import.
    EXPECT_TRUE(loader.load(address("/cfg/my main.conf")).ok);
    EXPECT_EQ(options.value("User"), "blank");
    EXPECT_EQ(options.value("Storage"), "beside");
    // The handlers are registered with blanks in their names, while the request lines carried %20.
    // The exact list also shows that each file was fetched once.
    EXPECT_THAT(noted(), ElementsAre("/cfg/my%20main.conf", "/cfg/my%20extra.conf"));

    // Port 1 on the local machine is expected to have no listener, so the request fails before
    // there is any status code.
    std::string unreachable = "http://127.0.0.1:1/x.conf";
    LoadResult failed = loader.load(unreachable);
    // Fatal, because the next check indexes the vector. Only the start of the message is compared,
    // as the rest depends on how the connection failed.
    ASSERT_EQ(failed.messages.size(), 1u);
    EXPECT_THAT(failed.messages[0],
                ::testing::StartsWith("cannot load config file at [" + unreachable + "]: [Get "));
}

// Byte order puts capital letters before small ones, so User comes before configUpdateInterval.
// Both names of a value are written: setting Mirror also shows as m = true. An empty value leaves
// three blanks before the #, one after the equals sign and two ahead of the comment.
TEST(ConfigDump, WritesEveryOptionInByteOrder) {
    TestOptions options;
    options.set.set_text("Tavro", "http://h/");
    options.set.set_text("Mirror", "true");
    options.set.set_text("configUpdateInterval", "90s");
    // Set to a value of its own so that its absence from the expected text means something: the
    // dump leaves config out, and dumpflags as well.
    options.set.set_text("config", "hidden.conf");
    EXPECT_EQ(dump(options.set),
              "Dbackup = false  # Backup database\n"
              "Help = false  # Open homepage\n"
              "Log =   # Log file\n"
              "Mirror = true  # Mirror synchronization\n"
              "Psw =   # Password\n"
              "Storage =   # Local storage path\n"
              "Tavro = http://h/  # Tavro URL\n"
              "User =   # Login\n"
              "configUpdateInterval = 1m30s  # Update interval for re-reading config file set via "
              "-config flag. Zero disables config file re-reading.\n"
              "db = false  # Backup database (shorthand)\n"
              "h = false  # Open homepage (shorthand)\n"
              "l =   # Log file (shorthand)\n"
              "m = true  # Mirror synchronization (shorthand)\n"
              "p =   # Password (shorthand)\n"
              "s =   # Local storage path (shorthand)\n"
              "t = http://h/  # Tavro URL (shorthand)\n"
              "u =   # Login (shorthand)\n");
}

// Quotes are added only for a #, a ;, a line feed, or a blank or tab at either end. Escapes are
// written only inside such quotes, since reading does not undo them in an unquoted value; that is
// why back\slash "q" goes out unchanged.
TEST(ConfigDump, QuotesValuesThatWouldNotReadBack) {
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"back\\slash \"q\"", "back\\slash \"q\""},
        {"a#b", R"("a#b")"},
        {"a;b", R"("a;b")"},
        {" lead", R"(" lead")"},
        {"trail\t", "\"trail\t\""},
        {"two\nlines", R"("two\nlines")"},
        {"all \\ \" ; \n", R"("all \\ \" ; \n")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TestOptions options;
        options.set.set_text("Storage", c.value);
        std::string text = dump(options.set);
        // The line feed in front and the usage text behind pin down the whole line, so neither
        // extra characters around the value nor the shorthand line can satisfy the search.
        EXPECT_NE(text.find("\nStorage = " + std::string(c.written) + "  # Local storage path\n"),
                  std::string::npos)
            << text;
    }
}

// No password is set here, because a dump replaces one with a mask, which would read back as the
// mask itself.
TEST(ConfigDump, ReadsBackAsAConfigurationFile) {
    TestOptions original;
    // Blanks at both ends, a # and a ; force the quoted form. The next two values hold quotes and
    // backslashes but start with a letter, so they must survive unquoted.
    original.set.set_text("Tavro", "  http://h/#frag; ");
    original.set.set_text("User", "say \"hi\"");
    original.set.set_text("Storage", "C:\\store\\a");
    original.set.set_text("db", "true");
    original.set.set_text("configUpdateInterval", "1.5s");
    MemorySource source;
    // The dump holds both names of each value. They agree, so it does not matter which of the two
    // lines is applied last.
    source.put("/d/tk.conf", dump(original.set));

    TestOptions copy;
    ConfigLoader loader(copy.set, source, "/d/tavrokeep");
    LoadResult result = loader.load("tk.conf");
    ASSERT_TRUE(result.ok) << ::testing::PrintToString(result.messages);
    for (const std::string& name :
         original.set.inspect([](const FlagSet& flags) { return flags.names(); })) {
        SCOPED_TRACE(name);
        EXPECT_EQ(copy.value(name), original.value(name));
    }
}

TEST(ConfigDump, MasksThePasswordAndContinuesUsageComments) {
    TestOptions options;
    // This value would need quotes if written out. The mask appears without any, so the dump does
    // not give away what kind of characters the password has.
    options.set.set_text("Psw", "secret;#");
    std::string text = dump(options.set);
    EXPECT_NE(text.find("\nPsw = *****  # Password\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\np = *****  # Password (shorthand)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);

    // A usage text with a line feed must go on behind a # of its own; otherwise its second line
    // would be read back as an entry without an equals sign.
    FlagSet custom;
    std::string variable = "v";
    custom.add_text(variable, "multi", "first line\nsecond line");
    EXPECT_EQ(dump(custom), "multi = v  # first line\n    # second line\n");
}

// Runs the configuration step with an in-memory file and a captured standard output.
struct StepRun {
    TestOptions options;
    test::TempDir dir;
    // Declared after the options, so it is destroyed before them: a step can hold running
    // re-readers that write to those options.
    ConfigStep step;
    std::string out;

    StepRun(const std::vector<std::string>& args, const std::string& file) {
        options.parse(args);
        // The source is handed over to the step, so the text has to be put in before the move.
        auto source = std::make_unique<MemorySource>();
        source->put(main_conf, file);
        std::FILE* output = std::fopen((dir / "out").string().c_str(), "wb");
        step = configuration_step(options.set, program, std::move(source), output);
        // Closing writes out what is still buffered; reading the file before that could miss part
        // of the output.
        std::fclose(output);
        out = test::read_file(dir / "out");
    }
};

TEST(ConfigStep, DumpsTheMergedOptionsAndEndsWithZero) {
    // The switch that asks for the dump comes from the file here, so it must take effect after the
    // load. The two searches show the sources merged: Tavro from the file, u from the command
    // line.
    StepRun run({"-config", "tk.conf", "-u", "cli"}, "dumpflags = true\nTavro = from file\n");
    EXPECT_EQ(run.step.exit_status, 0);
    EXPECT_NE(run.out.find("\nTavro = from file  # Tavro URL\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nu = cli  # Login (shorthand)\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.step.rereaders, nullptr);
}

// The command line asks for a dump, but the failed load takes precedence: status 1 and no output,
// not even the options that were already known.
TEST(ConfigStep, FailedLoadEndsWithOneAndWritesNothing) {
    StepRun run({"-config", "tk.conf", "-dumpflags"}, "Help = perhaps\n");
    EXPECT_EQ(run.step.exit_status, 1);
    EXPECT_EQ(run.out, "");
}

// A source whose reads can be held at the door, to have a signal arrive mid-read.
class GatedSource : public ConfigSource {
public:
    // Reads are counted in here, behind the gate, so a read that is being held does not show in
    // the count yet.
    MemorySource files;

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // True only while a reader stands at the closed gate, which tells a test that a re-read has
    // begun and not finished.
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    bool read(const std::string& path, std::string& text, std::string& error) override {
        {
            std::unique_lock lock(mutex_);
            // Set under the same lock that guards held_, so it cannot claim a wait when the gate
            // is open.
            waiting_ = held_;
            // With the gate open this returns at once; the condition is checked again after each
            // wake-up, so a spurious one does not let the reader through.
            changed_.wait(lock, [this] { return !held_; });
            waiting_ = false;
        }
        // Outside the block, so the gate's lock is free while the text is read and the test thread
        // can go on using the gate.
        return files.read(path, text, error);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool waiting_ = false;
};

class ConfigReread : public ::testing::Test {
protected:
    LogCapture log;
    TestOptions options;
    GatedSource source;
    ConfigLoader loader{options.set, source, program};

    // This load runs on the test thread and counts as the first read, which the exact read counts
    // in the tests below include.
    void start(const std::string& file) {
        source.files.put(main_conf, file);
        ASSERT_TRUE(loader.load("tk.conf").ok);
    }
    // Only replaces the text; the options follow when a re-reader next loads it.
    void change(const std::string& file) { source.files.put(main_conf, file); }
    bool login_becomes(const std::string& login) {
        return eventually([&] { return options.value("User") == login; });
    }
};

TEST_F(ConfigReread, PeriodicRereadAppliesChangesAndNamesThem) {
    start("configUpdateInterval = 5ms\nUser = first\n");
    // Created after the load, because the interval it works with comes from the file just loaded.
    Rereaders rereaders(loader, "tk.conf");
    change("configUpdateInterval = 5ms\nUser = second\nPsw = hidden\n");
    ASSERT_TRUE(login_becomes("second"));
    // Waited for separately, since the new login may be visible before the log line is written.
    // The names come in sorted order, the password is masked, and the interval is missing because
    // it did not change.
    EXPECT_TRUE(eventually([&] {
        return log.contains(
            "config: read updated config. Modified flags are: map[Psw:***** User:second]");
    }));
}

// A load used to set its entries one at a time, each under a lock of its own, and the
// run read the login and the password in two reads: a reader could pair the login of
// one file with the password of the other.
TEST(ConfigRereadSnapshot, NeverPairsTheLoginOfOneFileWithThePasswordOfAnother) {
    TestOptions options;
    MemorySource files;
    ConfigLoader loader{options.set, files, program};
    // Login and password are equal within each text, so a snapshot in which they differ must have
    // mixed two loads.
    const std::string texts[] = {"User = one\nPsw = one\n", "User = two\nPsw = two\n"};
    files.put(main_conf, texts[0]);
    ASSERT_TRUE(loader.load("tk.conf").ok);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    std::thread reader([&] {
        while (!done) {
            // Both fields come from one call. Asking for the two values separately could mix two
            // loads even if each load were applied in one step.
            AppFlags now = options.set.snapshot();
            if (now.login != now.pass) ++torn;
            ++reads;
        }
    });
    // Bounded by loads, not by time: enough reads to meet many loads half done.
    for (long load = 1; load <= 200'000 && (load < 2'000 || reads < 200'000); ++load) {
        // The first round takes texts[1], as texts[0] is already loaded, so each load changes both
        // fields. The loop makes at least 1,999 loads and at most 200,000, and in between ends
        // once the reader has made 200,000 reads.
        files.put(main_conf, texts[load % 2]);
        ASSERT_TRUE(loader.load("tk.conf").ok);
    }
    // Has to come before the join, because the reader leaves its loop only when it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(ConfigReread, FailedRereadChangesNothingAndTheRunGoesOn) {
    start("configUpdateInterval = 5ms\nUser = first\n");
    Rereaders rereaders(loader, "tk.conf");
    change("configUpdateInterval = 5ms\nUser = second\nbogus = 1\n");
    int reads = source.files.reads();
    // Waits for two further reads. The periodic re-reads follow one another, so when the second
    // has begun, the first has been dealt with completely, its log message included.
    ASSERT_TRUE(eventually([&] { return source.files.reads() > reads + 1; }));
    EXPECT_EQ(options.value("User"), "first");
    EXPECT_TRUE(log.contains(
        "config: unknown flag name=[bogus] found at line [3] of file [/opt/tk/tk.conf]"));
    // Shows that the re-reader survived the failed loads and takes up the next good text.
    change("configUpdateInterval = 5ms\nUser = fixed\n");
    EXPECT_TRUE(login_becomes("fixed"));
}

// The stop must wake the periodic re-reader out of its wait; an interval of centuries
// must also wait, not overflow into a deadline in the past and re-read at once.
TEST_F(ConfigReread, StopsPromptlyDuringALongWait) {
    // The second interval is the largest a signed 64-bit count of nanoseconds can hold, about 292
    // years, so adding it to the present time would overflow.
    for (const char* interval : {"30s", "2562047h47m16.854775807s"}) {
        SCOPED_TRACE(interval);
        // The source and its count live through both rounds, so the check below is relative: the
        // one extra read is the load in start().
        int reads_before = source.files.reads();
        start(std::string("configUpdateInterval = ") + interval + "\n");
        // An optional, so that the destruction can be set off by reset() and timed.
        std::optional<Rereaders> rereaders;
        rereaders.emplace(loader, "tk.conf");
        // Long enough for the thread to begin its wait, far below the interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(source.files.reads(), reads_before + 1) << "re-read before the interval";
        auto asked = std::chrono::steady_clock::now();
        rereaders.reset();
        auto stopping = std::chrono::steady_clock::now() - asked;
        // A bound far below the interval and far above any stop: a guard, not a timing.
        EXPECT_LT(stopping, std::chrono::seconds(5)) << "the stop waited for the interval";
    }
}

TEST_F(ConfigReread, ZeroOrNegativeIntervalStopsThePeriodicRereader) {
    start("configUpdateInterval = -1s\n");
    {
        // The block ends these re-readers before the second half starts others on the same loader.
        Rereaders rereaders(loader, "tk.conf");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(source.files.reads(), 1) << "a negative interval must not re-read at all";
    }
    // A positive interval is set directly so that the next re-readers do start; the zero must then
    // reach them through the file they re-read.
    options.set.set_text("configUpdateInterval", "5ms");
    change("configUpdateInterval = 0\n");
    Rereaders rereaders(loader, "tk.conf");
    // Once the value reads "0", the re-read that brought it has been applied, so the count taken
    // next is final if the re-reading ends. At 5 ms, the 50 ms below would leave room for about
    // ten more reads.
    ASSERT_TRUE(eventually([&] { return options.value("configUpdateInterval") == "0"; }));
    int reads = source.files.reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.files.reads(), reads) << "a re-read that set zero must end the re-reading";
}

#ifdef SIGHUP  // Windows has no hang-up signal
TEST_F(ConfigReread, HangupRereadsOnceAndDropsSignalsDuringTheRead) {
    start("User = first\n");
    // Must exist before the first raise, since the default action of SIGHUP is to end the process.
    Rereaders rereaders(loader, "tk.conf");
    change("User = second\n");
    source.hold();
    std::raise(SIGHUP);
    // The re-read is now held at the gate, so the three signals that follow are certain to arrive
    // during it.
    ASSERT_TRUE(eventually([&] { return source.waiting(); }));
    for (int i = 0; i < 3; ++i) std::raise(SIGHUP);
    source.release();
    ASSERT_TRUE(login_becomes("second"));

    // Changed only after the held read is done. Had one of the three signals been kept for later,
    // it would load this text and raise the count to 3.
    change("User = third\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.files.reads(), 2) << "hang-ups during a re-read must be dropped";
    EXPECT_EQ(options.value("User"), "second");

    // A signal after the re-read works again, so dropping is limited to the time of the read. The
    // count of 3 is the first load plus two re-reads.
    std::raise(SIGHUP);
    EXPECT_TRUE(login_becomes("third"));
    EXPECT_EQ(source.files.reads(), 3);
}
#endif

TEST(ConfigStepReread, StartsTheRereadersAfterASuccessfulLoad) {
    LogCapture log;
    TestOptions options;
    auto owned = std::make_unique<MemorySource>();
    // Moving the unique_ptr hands over ownership but leaves the object where it is, so this
    // reference still reaches the source that the step reads from.
    MemorySource& files = *owned;
    files.put(main_conf, "configUpdateInterval = 5ms\nUser = first\n");
    options.parse({"-config", "tk.conf"});
    ConfigStep step = configuration_step(options.set, program, std::move(owned));
    // No exit status means that the program is to go on running, in contrast to 0 after a dump and
    // 1 after a failed load.
    EXPECT_EQ(step.exit_status, std::nullopt);
    ASSERT_NE(step.rereaders, nullptr);
    files.put(main_conf, "configUpdateInterval = 5ms\nUser = second\n");
    EXPECT_TRUE(eventually([&] { return options.value("User") == "second"; }));
}

}  // namespace
}  // namespace tk
