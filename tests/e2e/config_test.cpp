// Configuration files: a run set up by a file, http sources, the dump, re-reading.
#include <csignal>

#include "harness.h"

namespace tk::test {
namespace {

// Runs the program with settings taken from a configuration file, local or served over http, and
// judges it by exit status, output, stored files and the requests the test server recorded. A test
// writes the file before the start, since the program loads it first, and server entries and
// faults are set up before the run as well. The tests of re-reading start a child process instead,
// wait for its start-up text, rewrite the same file while replies are slow and send SIGHUP. Most
// runs use the test's folder as working folder, so a relative log name such as run.log ends up
// there.
class Config : public EndToEnd {
protected:
    std::string conf() const { return (dir / "tavrokeep.conf").string(); }
    void write_conf(const std::string& text) { write_file(conf(), text); }
};

// Only -config is given, so address, login and storage must all come from the file. The text also
// mixes in section headers, a comment after a value and a quoted value; the login "demo" has to
// come out without its quotes.
TEST_F(Config, RunConfiguredByAFileAlone) {
    write_conf("[server]\nTavro = " + server.url() +
               "  ; the CRM\nUser = demo\nPsw = \"demo\"\n"
               "[local]\nStorage = " +
               shown(storage()) + "\nLog = run.log\n");
    server.set_entries({entry("1", "1", "1", "from a file")});
    ChildResult result = run_tavrokeep({"-config", conf()}, {.cwd = dir.str()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(stored(server.entries()[0])), "from a file");
    EXPECT_THAT(read_file(dir / "run.log"), HasSubstr("tavrokeep has been successfully finished"));
}

// Starts a copy of the program three times from a folder that is not its own. A bare name is
// looked for beside the program, "./" points to the working folder, and a bare name that exists
// only in the working folder is not found. With a Windows target the first and third results are
// swapped.
TEST_F(Config, RelativeConfigIsFoundBesideTheProgramOrInTheWorkingFolder) {
    std::filesystem::copy_file(tavrokeep_path(), dir / "tavrokeep");
    write_file(dir / "bin.conf",
               "Tavro = " + server.url() + "\nu = demo\np = demo\ns = " + shown(storage()) + "\n");
    // Keeping this folder apart from the program's means that each configuration file exists in
    // just one of the two places, so the exit status tells which one was searched.
    TempDir elsewhere;
    Child child({(dir / "tavrokeep").string(), "-config", "bin.conf"}, {.cwd = elsewhere.str()});
    ChildResult beside = child.wait();
    // Only "/" makes a folder part of the program's path, and Windows' form of that
    // path holds none: there a relative name is always taken from the working folder.
    EXPECT_EQ(beside.status, windows_target() ? 1 : 0);
    if (windows_target()) {
        EXPECT_THAT(beside.err, HasSubstr("config: cannot open config file at [bin.conf]"));
    }

    write_file(elsewhere / "here.conf",
               "Tavro = " + server.url() + "\nu = demo\np = demo\ns = " + shown(storage()) + "\n");
    Child here({(dir / "tavrokeep").string(), "-config", "./here.conf"}, {.cwd = elsewhere.str()});
    EXPECT_EQ(here.wait().status, 0);
    // Same file as in the start before, but without "./": the lookup goes to the program's folder,
    // where here.conf does not exist, and the message names that full path.
    Child missing({(dir / "tavrokeep").string(), "-config", "here.conf"}, {.cwd = elsewhere.str()});
    ChildResult failed = missing.wait();
    EXPECT_EQ(failed.status, windows_target() ? 0 : 1);
    if (!windows_target()) {
        EXPECT_THAT(failed.err,
                    HasSubstr("config: cannot open config file at [" + shown(dir / "here.conf")));
    }
}

TEST_F(Config, RelativeConfigOfAProgramStartedByItsBareNameIsReadFromTheWorkingFolder) {
    if (windows_target()) GTEST_SKIP() << needs_posix_path;
    // A shell or cron finds an installed program through PATH, and its first word
    // then holds no folder. The copy beside the program must not be the one read.
    TempDir bin;
    std::filesystem::copy_file(tavrokeep_path(), bin / "tavrokeep");
    // A decoy: it has no login and no storage and points away from the test server, so a run that
    // read it could not store the entry expected below.
    write_file(bin / "crm.conf", "Tavro = http://127.0.0.1:1/\n");
    write_file(dir / "crm.conf", "Tavro = " + server.url() +
                                     "\nUser = demo\nPsw = demo\nStorage = " + shown(storage()) +
                                     "\n");
    server.set_entries({entry("1", "1", "1", "found")});
    // env sets PATH and then searches it for the program, which therefore starts with the bare
    // word "tavrokeep" as its first argument, as it would from a shell.
    Child child({"/usr/bin/env", "PATH=" + bin.str(), "tavrokeep", "-config", "crm.conf"},
                {.cwd = dir.str()});
    ChildResult result = child.wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(stored(server.entries()[0])), "found");
}

// The trap the README and the manual page warn of: with -config, a shorthand on the
// command line loses to the file's entry under the long name.
TEST_F(Config, ShorthandOnTheCommandLineLosesToTheLongNameInTheFile) {
    write_conf("Tavro = " + server.url() +
               "\nUser = demo\nPsw = demo\nStorage = " + shown(storage()) + "\nLog = run.log\n");
    server.set_entries({entry("1", "1", "1", "one")});
    TempDir other;
    // Files are stored below a folder named after the host, so the rival storage is checked at the
    // same depth as root().
    std::filesystem::path other_root = other.path() / host_folder();
    struct Case {
        std::string name;
        bool stored_in_the_files_folder;
    };
    // Both cases pass the same folder. With -s the file's Storage entry wins and the entry lands
    // below root(); with -Storage the command line wins and it lands below other_root.
    for (const Case& c : {Case{"-s", true}, Case{"-Storage", false}}) {
        SCOPED_TRACE(c.name);
        // Both trees are emptied first, or the file stored by the -s case would still be there
        // when the -Storage case checks that it is absent.
        std::filesystem::remove_all(root());
        std::filesystem::remove_all(other_root);
        ChildResult result =
            run_tavrokeep({"-config", conf(), c.name, other.str(), "-Mirror"}, {.cwd = dir.str()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(std::filesystem::exists(root() / "1" / "1" / "1"), c.stored_in_the_files_folder);
        EXPECT_EQ(std::filesystem::exists(other_root / "1" / "1" / "1"),
                  !c.stored_in_the_files_folder);
    }
}

TEST_F(Config, EmptyLogOnTheCommandLineBringsTheMirrorQuestionBack) {
    // The way the README gives to run a mirror on the console with a file that sets Log.
    write_conf("Tavro = " + server.url() +
               "\nUser = demo\nPsw = demo\nStorage = " + shown(storage()) + "\nLog = run.log\n");
    server.set_entries({entry("1", "1", "1", "one")});
    // This first run builds the store. The file planted next has id 2, which the server does not
    // list, so the mirror run has exactly one file to ask about.
    ASSERT_EQ(run_tavrokeep({"-config", conf()}, {.cwd = dir.str()}).status, 0);
    write_file(root() / "1" / "1" / "2", "dropped by the server");
    // The empty -Log= uses the long name and so overrides the file's Log = run.log. With no log
    // file the question is asked, and the "n" on standard input must keep the file.
    ChildResult result =
        run_tavrokeep({"-config", conf(), "-Mirror", "-Log="}, {.input = "n\n", .cwd = dir.str()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("1 files have not been found on the server.\n"));
    EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / "2"));
    EXPECT_THAT(log_messages(result.err), Contains("tavrokeep has been successfully finished"));
}

TEST_F(Config, FetchedOverHttpWithARelativeImport) {
    // The import is resolved against the address of the importing file: parts/login.conf inside
    // /cfg/main.conf becomes /cfg/parts/login.conf. The file names no storage, so the shorthand -s
    // below is not overridden.
    server.add_static("/cfg/main.conf", "#import parts/login.conf\nTavro = " + server.url() + "\n");
    server.add_static("/cfg/parts/login.conf", "User = demo\nPsw = demo\n");
    std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg/main.conf";
    ChildResult result = run_tavrokeep({"-config", address, "-s", storage()});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    EXPECT_THAT(paths, Contains("/cfg/parts/login.conf"));
    // The configuration client is not the run's: it carries no session.
    for (const auto& r : server.requests()) {
        // A search with rfind from position 0 can match only at the start, which makes this a
        // prefix test that leaves out the run's own requests.
        if (r.path.rfind("/cfg/", 0) == 0) {
            EXPECT_TRUE(r.cookies.empty());
        }
    }
}

TEST_F(Config, HttpAddressWithABlankIsEscapedAsAnImportIs) {
    server.add_static("/cfg/my main.conf", "#import my login.conf\nTavro = " + server.url() + "\n");
    server.add_static("/cfg/my login.conf", "User = demo\nPsw = demo\n");
    // The blank is passed unescaped, as a user would type it. The server must see %20 both for
    // this address and for the import, whose name also holds a blank.
    std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg/my main.conf";
    ChildResult result = run_tavrokeep({"-config", address, "-s", storage()});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    EXPECT_THAT(paths, Contains("/cfg/my%20main.conf"));
    EXPECT_THAT(paths, Contains("/cfg/my%20login.conf"));
}

TEST_F(Config, DumpShowsTheMergedValuesAndEndsBeforeTheBanner) {
    // The quotes keep the outer blanks of the Log value, and the dump has to write them again, or
    // the value would be read back trimmed.
    write_conf("User = from-file\nPsw = secret\nLog = \" padded \"\n");
    ChildResult result =
        run_tavrokeep({"-config", conf(), "-dumpflags", "-t", "http://u:topsecret@h/"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, Not(HasSubstr("Backup Tavro Files")));
    EXPECT_THAT(result.out, HasSubstr("User = from-file  # Login\n"));
    EXPECT_THAT(result.out, HasSubstr("Tavro = http://u:***@h/  # Tavro URL\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("topsecret")));
    EXPECT_THAT(result.out, HasSubstr("Log = \" padded \"  # Log file\n"));
    EXPECT_THAT(result.out, HasSubstr("Psw = *****  # Password\n"));
    // Also covers the password inside the address, since "topsecret" contains "secret".
    EXPECT_THAT(result.out, Not(HasSubstr("secret")));
    EXPECT_THAT(result.out, Not(HasSubstr("config =")));
    EXPECT_THAT(result.out, Not(HasSubstr("dumpflags =")));
    // The first ten characters are already the first setting, so neither a banner nor any other
    // line comes before the dump.
    EXPECT_EQ(result.out.substr(0, 10), "Dbackup = ");
}

TEST_F(Config, FailedLoadReportsEveryFaultAndDoesNothing) {
    write_conf("Tavro = " + server.url() + "\nuser = demo\nMirror = maybe\nno equals sign here\n");
    ChildResult result = run_tavrokeep({"-config", conf()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("config: cannot split [no equals sign here] at line 4"));
    EXPECT_TRUE(server.requests().empty());

    // Without the line that cannot be split, one load must report both remaining faults: "user" is
    // unknown because names are case-sensitive, and "maybe" is not a boolean.
    write_conf("user = demo\nMirror = maybe\n");
    result = run_tavrokeep({"-config", conf()});
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> messages = log_messages(result.err);
    EXPECT_THAT(messages, Contains("config: unknown flag name=[user] found at line [1] of file [" +
                                   shown(conf()) + "]"));
    EXPECT_THAT(
        messages,
        Contains("config: error when parsing flag [Mirror] value [maybe] at line [2] of file [" +
                 shown(conf()) + "]: [parse error]"));
}

// A configuration file over http is read whole, so it has the size limit of a reply:
// past it, the load fails as a file whose reading broke, at once and without growing
// without bound.
TEST_F(Config, EndlessFileOverHttpFailsTheLoad) {
    // No size is set, so the body never ends by itself; only the program's own limit can stop the
    // reading. The 60-second limit on the child turns a failure to stop into a timeout instead of
    // a hanging test.
    server.add_static(
        "/cfg/endless.conf",
        tavrosim::Flood{
            .head = "User = demo\n", .unit = "# more\n", .tail = "", .size = std::nullopt});
    const std::string address = server.url() + "cfg/endless.conf";
    ChildResult result =
        run_tavrokeep({"-config", address}, {.cwd = dir.str(), .limit = std::chrono::seconds(60)});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> messages = log_messages(result.err);
    ASSERT_EQ(messages.size(), 1u) << result.err;
    // The number of the line where reading stopped is left open; just the text before and after it
    // is compared.
    EXPECT_THAT(messages[0], ::testing::StartsWith("config: error when reading file [" + address +
                                                   "] at line "));
    EXPECT_THAT(messages[0], ::testing::EndsWith(": [larger than 32 MiB]"));
    EXPECT_TRUE(server.requests("login").empty());
}

TEST_F(Config, RereadByHangupDuringARun) {
    if (windows_target()) GTEST_SKIP() << needs_signals;
    write_conf("Tavro = " + server.url() +
               "\nUser = demo\nPsw = demo\nStorage = " + shown(storage()) + "\n");
    server.set_entries(numbered_entries(3));
    // Slow replies keep the run going long enough for the file to be rewritten and the signal to
    // arrive before the database step.
    server.update_faults([](tavrosim::Faults& f) { f.delay = std::chrono::milliseconds(300); });
    Child child({tavrokeep_path(), "-config", conf()}, {.cwd = dir.str()});
    // The start-up text shows that the first load is over. If the file were rewritten earlier,
    // Dbackup = true could be part of that load and would not be reported as modified.
    ASSERT_TRUE(child.wait_for_output("Help:", hang_limit));
    write_conf("Tavro = " + server.url() +
               "\nUser = demo\nPsw = demo\nStorage = " + shown(storage()) + "\nDbackup = true\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // SIGHUP ends a process that does not handle it, so the exit status 0 below also shows that
    // the signal was caught.
    child.send(SIGHUP);
    ChildResult result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(log_messages(result.err),
                Contains("config: read updated config. Modified flags are: map[Dbackup:true]"));
    // The run read the switch when it got there.
    EXPECT_THAT(result.out, HasSubstr("Creating the database backup"));
}

TEST_F(Config, RereadThatAddsALogFileStillLetsAConsoleMirrorRunAsk) {
    if (windows_target()) GTEST_SKIP() << needs_signals;
    const std::string settings = "Tavro = " + server.url() +
                                 "\nUser = demo\nPsw = demo\nStorage = " + shown(storage()) +
                                 "\nMirror = true\n";
    write_conf(settings);
    server.set_entries(numbered_entries(3));
    // Id 99 is not among the three listed entries, which makes this file the one that mirror mode
    // would delete.
    write_file(root() / "1" / "1" / "99", "no longer listed");
    server.update_faults([](tavrosim::Faults& f) { f.delay = std::chrono::milliseconds(300); });
    Child child({tavrokeep_path(), "-config", conf()}, {.input = "n\n", .cwd = dir.str()});
    ASSERT_TRUE(child.wait_for_output("Help:", hang_limit));
    // The new Log entry is the only change. If the question depended on the re-read value, the run
    // would delete the file without asking, as a mirror run with a log file does.
    write_conf(settings + "Log = late.log\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.send(SIGHUP);
    ChildResult result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(log_messages(result.err), Contains(HasSubstr("Modified flags are: map[Log:")));
    // The log stayed on the console, so the user is asked, and the answer holds.
    EXPECT_THAT(result.out, HasSubstr("1 files have not been found on the server."));
    EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / "99"));
}

// The re-reader's next turn is an hour away, so the run can end in time only if finishing wakes or
// drops it instead of waiting for the interval.
TEST_F(Config, PeriodicRereaderStopsWithTheRun) {
    write_conf("Tavro = " + server.url() + "\nUser = demo\nPsw = demo\nStorage = " +
               shown(storage()) + "\nconfigUpdateInterval = 1h\n");
    ChildResult result = run_tavrokeep({"-config", conf()});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace tk::test
