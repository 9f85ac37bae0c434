/*
 * Checks how command lines become option values, and how those values and durations turn back into
 * text. Most tests build a fresh Registered, let its set parse an argument list or take one value,
 * then read the bound fields, the outcome or the set's own text. A fresh one each time matters,
 * since parsing writes into fields that would otherwise carry over to the next case. The duration
 * tests at the end call the parser and the formatter directly, without a set.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk {
namespace {

using namespace std::chrono_literals;

// Holds the set next to the fields it writes to, so a test can parse and then read `app` with no
// copying step between.
struct Registered {
    AppFlags app;
    LoaderFlags loader;
    FlagSet set{"tavrokeep"};
    Registered() { register_options(set, app, loader); }
    ParseOutcome parse(std::vector<std::string> args) { return set.parse(args); }
};

TEST(CommandLine, AcceptedSyntaxesSetTheBoundFields) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string url, login;
        bool mirror, db;
        // Left out in most rows, which then demand that no argument is left over.
        std::vector<std::string> ignored{};
    };
    // A switch takes its value only after '=', so in `-m true` the word `true` is the first
    // non-option: the list ends there and `-u x` stays unparsed, leaving the login empty. A text
    // option does take the next argument, even `-odd`. The `--` that ends a list is dropped from
    // the leftovers, while a single dash or an empty word is kept as the first of them.
    const Case cases[] = {
        {"value after =", {"-Tavro=http://h/"}, "http://h/", "", false, false},
        {"value as next argument", {"-t", "http://h/"}, "http://h/", "", false, false},
        {"two dashes work like one", {"--User", "bob", "--m"}, "", "bob", true, false},
        {"shorthand and long name share a field", {"-u", "a", "-User=b"}, "", "b", false, false},
        {"value may begin with a dash", {"-u", "-odd"}, "", "-odd", false, false},
        {"empty value after =", {"-u="}, "", "", false, false},
        {"switch alone is true", {"-db"}, "", "", false, true},
        {"switch cleared again", {"-db", "-Dbackup=false"}, "", "", false, false},
        {"later of both names wins", {"-Dbackup", "-db=0"}, "", "", false, false},
        {"-m true ends the list",
         {"-m", "true", "-u", "x"},
         "",
         "",
         true,
         false,
         {"true", "-u", "x"}},
        {"-- ends the list", {"-m", "--", "-db"}, "", "", true, false, {"-db"}},
        {"-- at the end leaves nothing", {"-db", "--"}, "", "", false, true},
        {"non-option ends the list", {"word", "-db"}, "", "", false, false, {"word", "-db"}},
        {"single dash ends the list", {"-", "-db"}, "", "", false, false, {"-", "-db"}},
        {"empty word ends the list", {"", "-db"}, "", "", false, false, {"", "-db"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registered r;
        ParseOutcome outcome = r.parse(c.args);
        // Leftover words are no error: the outcome is ok and they are only reported in `ignored`.
        EXPECT_TRUE(outcome.ok) << outcome.message;
        EXPECT_EQ(r.app.url, c.url);
        EXPECT_EQ(r.app.login, c.login);
        EXPECT_EQ(r.app.mirror, c.mirror);
        EXPECT_EQ(r.app.db, c.db);
        EXPECT_EQ(outcome.ignored, c.ignored);
    }
}

TEST(CommandLine, SwitchWords) {
    for (std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
        Registered r;
        EXPECT_TRUE(r.parse({"-m=" + word}).ok);
        EXPECT_TRUE(r.app.mirror) << word;
    }
    for (std::string word : {"0", "f", "F", "FALSE", "false", "False"}) {
        Registered r;
        // The field starts out false, so it is raised first; otherwise a word that was accepted
        // but never stored would pass.
        r.app.mirror = true;
        EXPECT_TRUE(r.parse({"-m=" + word}).ok);
        EXPECT_FALSE(r.app.mirror) << word;
    }
}

TEST(CommandLine, ErrorsGiveTheParserMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Messages show the name with one dash however it was typed, and without its value: `--nope=1`
    // is reported as `-nope`. A quote inside a bad value comes out escaped. An empty value is fine
    // for text but is no switch word, hence the `-db=` row. A request for help also ends the parse
    // as not ok, but with an empty message, which tells it apart from a mistake.
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-User"}, "flag needs an argument: -User"},
        {{"-configUpdateInterval"}, "flag needs an argument: -configUpdateInterval"},
        {{"-m=yes"}, "invalid boolean value \"yes\" for -m: parse error"},
        {{"-db="}, "invalid boolean value \"\" for -db: parse error"},
        {{"-configUpdateInterval=5"},
         "invalid value \"5\" for flag -configUpdateInterval: parse error"},
        {{"-configUpdateInterval", "a\"b"},
         "invalid value \"a\\\"b\" for flag -configUpdateInterval: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"-help"}, ""},
        {{"--help"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Registered r;
        ParseOutcome outcome = r.parse(c.args);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, c.message);
    }
}

// Arguments are applied from left to right, so the undefined `-x` ends the parse before `-db` can
// set its field.
TEST(CommandLine, ErrorStopsBeforeLaterArguments) {
    Registered r;
    EXPECT_FALSE(r.parse({"-u", "a", "-x", "-db"}).ok);
    EXPECT_FALSE(r.app.db);
}

TEST(CommandLine, RecordsTheNamesItUsed) {
    Registered r;
    ASSERT_TRUE(r.parse({"-u", "a", "-Mirror", "-db=false"}).ok);
    // Names are recorded as typed, `Mirror` and not its shorthand `m`, and `db` counts as given
    // although it was set to the default it already had.
    EXPECT_EQ(r.set.given(), (std::set<std::string>{"Mirror", "db", "u"}));
}

TEST(Usage, ListsEveryNameInByteOrderWithDefaults) {
    Registered r;
    std::string usage = r.set.usage();
    EXPECT_EQ(usage.substr(0, usage.find('\n')), "Usage of tavrokeep:");
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = usage.find("\n  -", at)) != std::string::npos) {
        // Steps over the newline, two blanks and dash just matched, so that the name starts at
        // `at` and the next search moves on.
        at += 4;
        names.push_back(usage.substr(at, usage.find('=', at) - at));
    }
    // Byte order puts capitals before small letters, so `User` precedes `config`.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dbackup", "Help", "Log", "Mirror", "Psw", "Storage",
                                        "Tavro", "User", "config", "configUpdateInterval", "db",
                                        "dumpflags", "h", "l", "m", "p", "s", "t", "u"}));
    // Text defaults are quoted, while switches and durations are printed bare.
    EXPECT_NE(usage.find("\n  -Tavro=\"\": Tavro URL\n"), std::string::npos);
    EXPECT_NE(usage.find("\n  -t=\"\": Tavro URL (shorthand)\n"), std::string::npos);
    EXPECT_NE(usage.find("\n  -db=false: Backup database (shorthand)\n"), std::string::npos);
    EXPECT_NE(usage.find("\n  -configUpdateInterval=0: Update interval"), std::string::npos);
}

// Both names of an option reach one field: a value set through `p` is read back through `Psw`.
// Setting returns nothing on success and the error text otherwise. Names are case-sensitive, so
// `user` yields no value at all, unlike the empty text of an unset `Psw`.
TEST(FlagSet, ValueTextAndSetFromText) {
    Registered r;
    EXPECT_EQ(r.set.value_text("Psw"), "");
    EXPECT_EQ(r.set.set("p", "secret"), std::nullopt);
    EXPECT_EQ(r.set.value_text("Psw"), "secret");
    EXPECT_EQ(r.set.value_text("h"), "false");
    EXPECT_EQ(r.set.set("Help", "True"), std::nullopt);
    EXPECT_EQ(r.set.value_text("h"), "true");
    EXPECT_EQ(r.set.set("m", "nope"), "parse error");
    EXPECT_EQ(r.set.set("configUpdateInterval", "1m30s"), std::nullopt);
    EXPECT_EQ(r.set.value_text("configUpdateInterval"), "1m30s");
    EXPECT_EQ(r.set.value_text("user"), std::nullopt);
}

TEST(FlagParam, OtherKindsRegisterNothing) {
    FlagSet set;
    int number = 0;
    // An int is not a kind of field the set supports, so neither the short nor the long name is
    // added.
    FlagParam(set, number, "n", "Number", "A number");
    EXPECT_TRUE(set.names().empty());
}

TEST(Duration, ParsesEveryForm) {
    struct Case {
        const char* text;
        std::chrono::nanoseconds value;
    };
    // Zero is the one number accepted without a unit. The last row is the largest count of
    // nanoseconds that 64 signed bits hold, 9223372036854775807.
    const Case cases[] = {
        {"0", 0ns},
        {"-0", 0ns},
        {"+0", 0ns},
        {"5s", 5s},
        {"1h30m", 90min},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"1.s", 1s},
        {"500ms", 500ms},
        {"10us", 10us},
        {"10\xC2\xB5s", 10us},
        {"7ns", 7ns},
        {"-1m", -1min},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_duration(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.value);
    }
    // The last text is one nanosecond above the largest value and must be refused rather than wrap
    // around.
    for (const char* bad : {"", "5", "s", "1x", "1.5", ".s", "--1s", "1s2", "9999999999h",
                            "2562047h47m16.854775808s"}) {
        EXPECT_EQ(parse_duration(bad), std::nullopt) << bad;
    }
}

TEST(Duration, TextForm) {
    struct Case {
        std::chrono::nanoseconds value;
        const char* text;
    };
    // From one second up, the units below the largest are written even when zero, as in `1h0m0s`.
    // Below a second a single unit carries the fraction, so 1500us gives `1.5ms`.
    const Case cases[] = {
        {0ns, "0"},       {90min, "1h30m0s"},  {90s, "1m30s"},    {1500ms, "1.5s"},
        {500ms, "500ms"}, {2us, "2\xC2\xB5s"}, {7ns, "7ns"},      {-5s, "-5s"},
        {1h, "1h0m0s"},   {1001ms, "1.001s"},  {1500us, "1.5ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_duration(c.value), c.text);
}

}  // namespace
}  // namespace tk
