// The command line as a user meets it, and the homepage opener.
#include <cstdlib>

#include "harness.h"

namespace tk::test {
namespace {

TEST(CommandLine, ErrorsPrintTheMessageAndTheUsageAndEndWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x\n"},
        {{"-t", "http://h/", "-User"}, "flag needs an argument: -User\n"},
        {{"-m=maybe"}, "invalid boolean value \"maybe\" for -m: parse error\n"},
        // Characters that would not show on the screen are written as escapes.
        {{"-m=\xC2\xA0"}, "invalid boolean value \"\\u00a0\" for -m: parse error\n"},
        {{"-configUpdateInterval=a\xC2\x85"
          "b"},
         "invalid value \"a\\u0085b\" for flag -configUpdateInterval: parse error\n"},
        {{"-configUpdateInterval=soon"},
         "invalid value \"soon\" for flag -configUpdateInterval: parse error\n"},
        {{"---t"}, "bad flag syntax: ---t\n"},
        {{"-help"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ChildResult result = run_tavrokeep(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        std::string usage = "Usage of " + shown(tavrokeep_path()) + ":\n";
        EXPECT_EQ(result.err.substr(0, c.first_line.size() + usage.size()), c.first_line + usage);
        EXPECT_THAT(result.err, HasSubstr("\n  -Tavro=\"\": Tavro URL\n"));
        EXPECT_THAT(result.err, Not(HasSubstr("Start tavrokeep")));
    }
}

const std::string ignored_warning =
    "Warning: the options end before these arguments, which are ignored: ";
const std::string mirror_warning =
    "; in mirror mode the deletion question depends on -Log, and no -Log among them took effect";

TEST(CommandLine, OptionsEndAtTheFirstWordThatIsNotOne) {
    // "-m true": the word ends the options, so -Tavro is never read and the address is
    // asked for.
    ChildResult result = run_tavrokeep({"-m", "true", "-t", "http://127.0.0.1:1/"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr("Tavro URL: "));
    // Told first, before the log starts.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
              ignored_warning + "\"true\" \"-t\" \"http://127.0.0.1:1/\"" + mirror_warning);
}

TEST(CommandLine, IgnoredArgumentsAreNamedInOneWarning) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    // The dump shows that the parse itself stays as it was.
    const Case cases[] = {
        {"a stray word", {"-dumpflags", "stray", "-db"}, ignored_warning + "\"stray\" \"-db\"\n"},
        // The configuration file may turn mirror mode on.
        {"a -Log= after two dashes",
         {"-dumpflags", "--", "-Log="},
         ignored_warning + "\"-Log=\"" + mirror_warning + "\n"},
        {"a shorthand -l",
         {"-dumpflags", "x", "--l", "run.log"},
         ignored_warning + "\"x\" \"--l\" \"run.log\"" + mirror_warning + "\n"},
        {"an empty word", {"-dumpflags", ""}, ignored_warning + "\"\"\n"},
        {"nothing after two dashes", {"-dumpflags", "--"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult result = run_tavrokeep(c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_THAT(result.out, HasSubstr("Dbackup = false  # Backup database\n"));
        EXPECT_THAT(result.out, HasSubstr("\nLog =   # Log file\n"));
    }
}

// The mirror run that an administrator types to be asked, with a slip before -Log=:
// it deletes at once as before, but not without a word.
class IgnoredArguments : public EndToEnd {};

TEST_F(IgnoredArguments, MirrorRunIsToldThatItsEmptyLogDidNotTakeEffect) {
    const std::string conf = (dir / "tavrokeep.conf").string();
    write_file(conf, "Tavro = " + server.url() + "\nUser = demo\nPsw = demo\nStorage = " +
                         shown(storage()) + "\nLog = run.log\n");
    std::filesystem::permissions(
        conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    server.set_entries({entry("1", "1", "1", "one")});
    ASSERT_EQ(run_tavrokeep({"-config", conf}, {.cwd = dir.str()}).status, 0);
    const std::filesystem::path dropped = root() / "1" / "1" / "2";
    write_file(dropped, "dropped by the server");

    ChildResult result = run_tavrokeep({"-config", conf, "-Mirror", "true", "-Log="},
                                       {.input = "n\n", .cwd = dir.str()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, ignored_warning + "\"true\" \"-Log=\"" + mirror_warning + "\n");
    EXPECT_THAT(result.out, Not(HasSubstr("have not been found on the server")));
    EXPECT_FALSE(std::filesystem::exists(dropped));
    EXPECT_THAT(log_messages(read_file(dir / "run.log")), Contains("Delete: " + shown(dropped)));
}

class Homepage : public EndToEnd {};

TEST_F(Homepage, HelpStartsTheOpenerWithTheAddressAndTheRunGoesOn) {
    // A stand-in opener on PATH records what it was given. The opener is not waited
    // for, so it renames its record into place: the test must never read it half-written.
    std::filesystem::path bin = dir / "bin";
    std::string opened = (dir / "opened").string();
    write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > \"" + opened + ".part\" && mv \"" +
                                     opened + ".part\" \"" + opened + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    std::string path = bin.string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    ChildResult result = run({"-h"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string homepage = "http://" TAVROKEEP_TEST_HOMEPAGE_HOST "/backup-tavro-files.html";
    auto until = std::chrono::steady_clock::now() + hang_limit;
    while (!std::filesystem::exists(dir / "opened") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(dir / "opened"), homepage + "\n");
    EXPECT_THAT(log_messages(result.err), Contains("tavrokeep has been successfully finished"));
}

}  // namespace
}  // namespace tk::test
