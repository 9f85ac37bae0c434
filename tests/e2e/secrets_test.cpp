// What must never leak: the password, the session cookie, and the disk outside the
// store root, whatever the server sends.
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "harness.h"
#include "terminal.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Both values consist of letters, digits and dashes, which need no escaping in an address, a
// config line or a form field, so one plain substring search finds them wherever they turn up.
// Neither contains the other, so a hit tells which of the two leaked.
const std::string password = "Zq7-s3cret-Xv9";
const std::string wrong_password = "Wr0ng-guess-Kp2";

// A free function, since the base class of the fixture takes its options before any member of the
// fixture exists.
tavrosim::Options with_password() {
    tavrosim::Options options;
    options.password = password;
    return options;
}

// Fixture for a server that asks for a password. A test runs tavrokeep with the test folder as
// working directory, then expect_nowhere searches both output streams and the files left below
// that folder. A file named by a relative path, such as run.log, therefore falls within the
// search.
class Secrets : public EndToEnd {
protected:
    Secrets() : EndToEnd(with_password()) {}

    // Extra arguments go after these, so a test can give a flag a second time: the cases with
    // another -p or -t count on the later value taking effect.
    std::vector<std::string> login_args() const {
        return {"-t", server.url(), "-u", "demo", "-p", password, "-s", storage()};
    }
    ChildResult run_logged_in(std::vector<std::string> extra) {
        std::vector<std::string> args = login_args();
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tavrokeep(args, {.cwd = dir.str()});
    }
    // Every plain file below the test folder with its content.
    std::map<std::string, std::string> files_on_disk() const {
        std::map<std::string, std::string> files;
        for (const std::string& file : files_below(dir.path())) files[file] = read_file(dir / file);
        return files;
    }
    // Reads the disk afresh on each call and looks at file contents, not at file names. A test
    // that puts the password into a config file itself has to remove that file first, or the
    // search finds the test's own copy. The checks are EXPECTs, so one leak does not hide the
    // next.
    void expect_nowhere(const std::string& secret, const ChildResult& result) {
        EXPECT_THAT(result.out, Not(HasSubstr(secret)));
        EXPECT_THAT(result.err, Not(HasSubstr(secret)));
        for (const auto& [file, content] : files_on_disk())
            EXPECT_THAT(content, Not(HasSubstr(secret))) << file;
    }
};

// Drives the same two searches through runs that succeed, fail during the transfer, fail at the
// login and never reach a server, because error messages are where an address or a form is most
// easily quoted whole.
TEST_F(Secrets, PasswordAppearsInNoOutputAndNoFile) {
    std::string unreachable, in_address;
    {
        // Started just to be given a port and destroyed at the end of this block, so that the
        // address taken from it has no server behind it when the cases run.
        tavrosim::Server gone;
        gone.start();
        unreachable = gone.url();
        // Here the password is part of the address itself, so a connection error that quotes the
        // address as given would show it.
        in_address = "http://demo:" + password + "@127.0.0.1:" + std::to_string(gone.port()) + "/";
    }
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string input;
        std::function<void(tavrosim::Faults&)> fault;
        int status;
    };
    // The expected status tells the failures apart: 1 where the server answered with an error, 2
    // where no server could be reached.
    const Case cases[] = {
        {"log on standard error", {}, "", {}, 0},
        {"log file, mirror and backup", {"-l", "run.log", "-m", "-db"}, "", {}, 0},
        {"refused first, then typed", {"-p", wrong_password}, "demo\n" + password + "\n", {}, 0},
        {"failed download", {}, "", [](tavrosim::Faults& f) { f.download["2"].status = 404; }, 1},
        {"login answered with status 500",
         {"-l", "run.log"},
         "",
         [](tavrosim::Faults& f) { f.login.status = 500; },
         1},
        {"server not reachable", {"-t", unreachable}, "", {}, 2},
        {"password in the address of a server not reachable", {"-t", in_address}, "", {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Store and log of the previous case go first, so what expect_nowhere reads was written by
        // this case, and a leak is reported under the right name.
        fs::remove_all(storage());
        fs::remove(dir / "run.log");
        server.set_entries({entry("1", "1", "1", "one", "p1"), entry("2", "1", "1", "two")});
        tavrosim::Faults faults;
        // Most cases leave the function empty, and calling an empty std::function throws.
        if (c.fault) c.fault(faults);
        server.set_faults(faults);
        std::vector<std::string> args = login_args();
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ChildResult result = run_tavrokeep(args, {.input = c.input, .cwd = dir.str()});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // Both passwords are looked for in every case, although just one case hands over the wrong
        // one.
        expect_nowhere(password, result);
        expect_nowhere(wrong_password, result);
    }
}

// The password is given once, as -p, yet must come out masked under the long name too. The mask is
// five stars for a password of 14 characters, so its length does not show either.
TEST_F(Secrets, DumpShowsThePasswordMaskedUnderBothNames) {
    ChildResult result = run_tavrokeep({"-dumpflags", "-p", password});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("\nPsw = *****  # Password\n"));
    EXPECT_THAT(result.out, HasSubstr("\np = *****  # Password (shorthand)\n"));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(password)));
}

// Runs once for each name of the flag, since the log line names the flag as the config file spells
// it. The order matters: the login goes out with the old password, then the file changes, then the
// signal asks for the re-read.
TEST_F(Secrets, RereadThatChangesThePasswordLogsItMasked) {
    if (windows_target()) GTEST_SKIP() << needs_signals;
    const std::string changed = "Changed-" + password;
    for (std::string key : {"Psw", "p"}) {
        SCOPED_TRACE(key);
        fs::remove(dir / "run.log");
        const fs::path conf = dir / "tavrokeep.conf";
        // Rewrites the whole file with nothing but the password differing, so the log line
        // expected below can list exactly one modified flag.
        auto write_conf = [&](const std::string& value) {
            write_file(conf, "Tavro = " + server.url() + "\nUser = demo\n" + key + " = " + value +
                                 "\nStorage = " + shown(storage()) +
                                 "\nLog = " + shown(dir / "run.log") + "\n");
        };
        write_conf(password);
        fs::remove_all(storage());
        server.set_entries(numbered_entries(3));
        // Every answer is held back for 200 ms, which keeps the run alive long enough for the
        // signal to reach it before it ends.
        server.update_faults([](tavrosim::Faults& f) { f.delay = 200ms; });
        // Without this the second round would find the login of the first one and change the
        // password before its own login had gone out.
        server.clear_requests();
        Child child({tavrokeep_path(), "-config", conf.string()}, {.cwd = dir.str()});
        // Once the login has gone out, a new password cannot change this run's outcome.
        auto until = std::chrono::steady_clock::now() + hang_limit;
        while (server.requests("login").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        // The loop above also ends when its time is up; this tells that apart from a login that
        // arrived.
        ASSERT_FALSE(server.requests("login").empty());
        // The new text has to be on disk before the signal, as the signal is what makes tavrokeep
        // read the file again.
        write_conf(changed);
        child.send(SIGHUP);
        ChildResult result = child.wait();
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> messages = log_messages(read_file(dir / "run.log"));
        EXPECT_THAT(messages, Contains("config: read updated config. Modified flags are: map[" +
                                       key + ":*****]"));
        fs::remove(conf);  // the one file that holds the password by the user's choice
        // The changed password is the old one with a prefix, so this search would find either of
        // them; the next one names the new value in full.
        expect_nowhere(password, result);
        expect_nowhere(changed, result);
    }
}

// Looks at the arguments of a live process through /proc, where they stand one after another, each
// ended by a NUL byte. The checks below therefore spell out the NULs, to show that blanking the
// password left its neighbours and their boundaries alone.
TEST_F(Secrets, PasswordArgumentIsBlankedInTheProcessList) {
    if (windows_target()) GTEST_SKIP() << needs_proc_cmdline;
    server.set_entries(numbered_entries(2));
    struct Case {
        std::vector<std::string> given;
    };
    // The password as an argument of its own and joined to the flag by an equals sign, with one
    // dash and with two: in the joined forms the secret starts in the middle of an argument.
    const Case cases[] = {
        {{"-p", password}},
        {{"-Psw", password}},
        {{"-p=" + password}},
        {{"--Psw=" + password}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given[0]);
        fs::remove_all(storage());
        // The login waits, so the run stands still long enough to be looked at.
        server.update_faults([](tavrosim::Faults& f) { f.delay = 150ms; });
        std::vector<std::string> args{tavrokeep_path(), "-t", server.url(), "-u", "demo"};
        args.insert(args.end(), c.given.begin(), c.given.end());
        args.insert(args.end(), {"-s", storage()});
        Child child(args, {.cwd = dir.str()});
        // This output marks the point by which the blanking must be done; before it, the arguments
        // could still be read as given.
        ASSERT_TRUE(child.wait_for_output("Backup Tavro Files", hang_limit));
        // Has to come before wait(): once the process has ended and been reaped, its folder under
        // /proc is gone.
        std::string cmdline = read_file("/proc/" + std::to_string(child.pid()) + "/cmdline");
        EXPECT_THAT(cmdline, Not(HasSubstr(password)));
        EXPECT_THAT(cmdline, HasSubstr("*****"));
        // The other arguments stand as they were given.
        EXPECT_THAT(cmdline, HasSubstr("-u"s + '\0' + "demo" + '\0'));
        EXPECT_THAT(cmdline, HasSubstr("-s"s + '\0' + storage() + '\0'));
        // The run still logs in with the password as given.
        ChildResult result = child.wait();
        // The server accepts nothing but the true password, so success here shows that the login
        // did not pick up the blanked text.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        expect_store_matches_server();
        server.set_faults({});
    }
}

// Two parts: a table of files and modes that says when the warning appears and which file it
// names, then one long run that re-reads its config and must not repeat the warning.
TEST_F(Secrets, PasswordFileThatOthersCanReadIsWarnedAbout) {
    if (windows_target()) GTEST_SKIP() << needs_posix_permissions;
    const fs::path main = dir / "main.conf";
    const fs::path imported = dir / "secret.conf";
    // Builds the full expected message. The mode is written as four octal digits, so owner read
    // and write plus group read comes out as 0640.
    auto warning = [](const fs::path& file, const char* bits) {
        return "config: warning: the password in [" + file.string() +
               "] can be read by group or others (permissions " + bits +
               "): make the file readable by its owner alone (chmod 600)";
    };
    struct Case {
        const char* name;
        std::string main_text, imported_text;
        fs::perms main_mode, imported_mode;
        std::vector<std::string> warnings;
    };
    const std::string address =
        "Tavro = " + server.url() + "\nUser = demo\nStorage = " + storage() + "\n";
    // In octal these are 0600, 0640, 0604 and 0644. One read bit for either the group or others is
    // enough for the warning.
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms group = owner | fs::perms::group_read;
    const fs::perms others = owner | fs::perms::others_read;
    const fs::perms both = group | fs::perms::others_read;
    // Three cases expect silence: a file closed to others, a file without a password, and one
    // whose password is empty, the last two although they are readable by everyone. For an import
    // the warning names the imported file, not the one that imports it.
    const Case cases[] = {
        {"Psw, readable by all",
         address + "Psw = " + password + "\n",
         "",
         both,
         owner,
         {warning(main, "0644")}},
        {"p, readable by the group",
         address + "p = " + password + "\n",
         "",
         group,
         owner,
         {warning(main, "0640")}},
        {"readable by others",
         address + "Psw = " + password + "\n",
         "",
         others,
         owner,
         {warning(main, "0604")}},
        {"owner only", address + "Psw = " + password + "\n", "", owner, owner, {}},
        {"no password in it", address, "", both, owner, {}},
        {"an empty password", address + "Psw =\n", "", both, owner, {}},
        {"password in an import",
         address + "#import secret.conf\n",
         "Psw = " + password + "\n",
         owner,
         both,
         {warning(imported, "0644")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(main, c.main_text);
        write_file(imported, c.imported_text);
        // Set after writing and as exact modes, so the umask of the machine has no part in the
        // result.
        fs::permissions(main, c.main_mode);
        fs::permissions(imported, c.imported_mode);
        std::vector<std::string> args{"-config", main.string()};
        // Without a password in the files the command line gives it.
        if (c.main_text.find("Psw = " + password) == std::string::npos &&
            c.main_text.find("p = " + password) == std::string::npos && c.imported_text.empty())
            args.insert(args.end(), {"-Psw", password});
        ChildResult result = run_tavrokeep(args, {.cwd = dir.str()});
        EXPECT_EQ(result.status, 0) << result.err;  // read all the same
        std::vector<std::string> found;
        for (const std::string& message : log_messages(result.err))
            if (message.find("config: warning:") == 0) found.push_back(message);
        // Compares the whole list, so a warning given twice fails just as a missing one does.
        EXPECT_EQ(found, c.warnings);
    }

    // Re-reads of the same file do not say it again.
    write_file(main, address + "Psw = " + password + "\nLog = " + (dir / "run.log").string() +
                         "\nconfigUpdateInterval = 50ms\n");
    // The last case of the table left this file at 0600, which would give no warning at all.
    fs::permissions(main, both);
    fs::remove_all(storage());
    server.set_entries(numbered_entries(3));
    // With 300 ms per answer and a re-read every 50 ms, about six intervals pass during a single
    // request, so the changed file is noticed well before the run ends.
    server.update_faults([](tavrosim::Faults& f) { f.delay = 300ms; });
    server.clear_requests();
    Child child({tavrokeep_path(), "-config", main.string()}, {.cwd = dir.str()});
    auto until = std::chrono::steady_clock::now() + hang_limit;
    while (server.requests("login").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // Renamed into place with the same permissions: the re-reader, every 50 ms, must
    // never find the file half-written.
    const fs::path next = main.string() + ".next";
    write_file(next, address + "Psw = " + password + "\nLog = " + (dir / "run.log").string() +
                         "\nconfigUpdateInterval = 50ms\nHelp = false\nMirror = false\nDbackup = "
                         "false\nh = true\n");
    // The mode is copied before the rename, so the re-reader never meets the new text under
    // another mode.
    fs::permissions(next, fs::status(main).permissions());
    // A rename within one folder replaces the file in one step: a reader gets either the old text
    // or the new one.
    fs::rename(next, main);
    ChildResult result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Standard error holds this one message and nothing else; what the run logs afterwards goes to
    // run.log, where the re-read must appear without a second warning.
    EXPECT_THAT(log_messages(result.err), ElementsAre(warning(main, "0644")));
    std::vector<std::string> logged = log_messages(read_file(dir / "run.log"));
    // Four lines were added, but h alone may be listed: the three set to false must not count as
    // changes.
    EXPECT_THAT(logged, Contains("config: read updated config. Modified flags are: map[h:true]"));
    EXPECT_THAT(logged, Not(Contains(::testing::StartsWith("config: warning:"))));
    // Both files may hold the password because the test wrote it there, so they go before the
    // search. The .next file no longer exists, as the rename turned it into this one.
    fs::remove(main);
    fs::remove(imported);
    expect_nowhere(password, result);
}

// Needs a real terminal, since echo is what would put typed characters on the screen. With -u
// given the first question is for the password alone; after the refusal both login and password
// are asked for.
TEST_F(Secrets, PasswordTypedAtThePromptNeverShowsOnTheScreen) {
    if (windows_target()) GTEST_SKIP() << needs_pty;
    Terminal terminal({"-t", server.url(), "-u", "demo", "-s", storage()});
    ASSERT_TRUE(terminal.read_until("Password: ", 1)) << terminal.screen();
    terminal.type(wrong_password + "\n");
    ASSERT_TRUE(terminal.read_until("Login: ", 1)) << terminal.screen();
    terminal.type("demo\n");
    // Asks for the second prompt, because the first one is still part of the text collected so
    // far.
    ASSERT_TRUE(terminal.read_until("Password: ", 2)) << terminal.screen();
    terminal.type(password + "\n");
    int status = terminal.wait();
    const std::string& screen = terminal.screen();
    // The status is the raw value from wait, so it has to be taken apart by the macros: a run
    // killed by a signal must not pass for one that returned 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_THAT(screen,
                HasSubstr("tavrokeep has been successfully finished"));  // the log shows too
    EXPECT_THAT(screen, HasSubstr("You have specified the wrong login or the password"));
    EXPECT_THAT(screen, Not(HasSubstr(password)));
    EXPECT_THAT(screen, Not(HasSubstr(wrong_password)));
}

// The value of the cookie is known to the server alone, so the test makes its runs first, then
// collects the sessions from the recorded requests and searches for them. One run completes with
// mirror, backup and log file; the other breaks off in a download, which could leave other traces
// behind.
TEST_F(Secrets, SessionCookieIsNeverWrittenToDisk) {
    server.set_entries({entry("1", "1", "1", "one", "p1"), entry("2", "2", "1", "two")});
    // Gives the mirror run something that the server does not list, so the deleting of files is
    // part of what gets searched.
    write_file(root() / "1" / "1" / "99", "no longer listed");
    ChildResult complete = run_logged_in({"-m", "-db", "-l", "run.log"});
    ASSERT_EQ(complete.status, 0) << read_file(dir / "run.log");
    server.add_entry(entry("3", "2", "1", "three"));
    server.update_faults([](tavrosim::Faults& f) { f.download["3"].close_after = 1; });
    ChildResult failed = run_logged_in({"-l", "run.log"});
    ASSERT_EQ(failed.status, 1);

    // A session comes back with many requests, and the set folds those into one value per login.
    // The requests are not cleared between the runs, so both sessions are in it.
    std::set<std::string> sessions;
    for (const tavrosim::Recorded& r : server.requests()) {
        auto [from, to] = r.cookies.equal_range("tavrosid");
        for (auto it = from; it != to; ++it) sessions.insert(it->second);
    }
    ASSERT_EQ(sessions.size(), 2u);  // each run logs in afresh
    // Guards the search itself: were run.log not among the files read, finding no cookie would
    // prove nothing.
    ASSERT_THAT(files_on_disk(), Contains(::testing::Key("run.log")));
    for (const std::string& session : sessions) {
        SCOPED_TRACE(session);
        expect_nowhere(session, complete);
        expect_nowhere(session, failed);
    }
}

// A 307 or 308 tells a client to repeat the same method and body at the new address, which here
// would hand the password to whoever listens there. The first part expects a refusal for other
// origins, the second shows that redirects without that danger still work.
TEST_F(Secrets, LoginFormIsNeverPostedAgainToAnotherOrigin) {
    tavrosim::Server elsewhere(with_password());
    elsewhere.start();
    // The three targets differ from the user's server in one part of the origin each: the port,
    // the host name, then the scheme. The name localhost leads to the same machine and still
    // counts as another origin.
    const std::string other_port =
        "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/login";
    const std::string other_host =
        "http://localhost:" + std::to_string(server.port()) + "/api/login";
    const std::string other_scheme =
        "https://127.0.0.1:" + std::to_string(server.port()) + "/api/login";
    const std::string login = server.url() + "api/login";
    for (int status : {307, 308}) {
        for (const std::string& target : {other_port, other_host, other_scheme}) {
            SCOPED_TRACE(std::to_string(status) + " to " + target);
            server.set_faults({});
            server.update_faults([&](tavrosim::Faults& f) {
                f.redirect["login"] = {status, target};
            });
            server.clear_requests();
            elsewhere.clear_requests();
            ChildResult result = run_logged_in({});
            EXPECT_EQ(result.status, 2);
            EXPECT_THAT(
                result.out,
                HasSubstr("Post \"" + login +
                          "\": redirect of the form to another origin refused: " + target + "\n"));
            EXPECT_EQ(log_messages(result.err), std::vector<std::string>{"Start tavrokeep"});
            // Sent once, to the server the user named, and nowhere else.
            EXPECT_EQ(server.requests().size(), 1u);
            // Matters for the target on the other port, where a server that would accept the form
            // is really listening.
            EXPECT_TRUE(elsewhere.requests().empty());
            expect_nowhere(password, result);
        }
    }

    // On the same origin a 307 or 308 is followed with the form, and a 302 to another
    // origin turns the post into a GET, which carries no password.
    for (int status : {307, 308}) {
        SCOPED_TRACE(status);
        server.set_faults({});
        server.update_faults([&](tavrosim::Faults& f) {
            // One hop on the same server, which it records under the name loginhop; the form has
            // to arrive there still as a POST with the password in it.
            f.login.redirects = 1;
            f.login.redirect_status = status;
        });
        server.clear_requests();
        EXPECT_EQ(run_logged_in({}).status, 0);
        ASSERT_EQ(server.requests("loginhop").size(), 1u);
        EXPECT_EQ(server.requests("loginhop")[0].method, "POST");
        EXPECT_THAT(server.requests("loginhop")[0].form,
                    Contains(std::pair<const std::string, std::string>("psw", password)));
    }
    server.set_faults({});
    server.update_faults([&](tavrosim::Faults& f) { f.redirect["login"] = {302, other_port}; });
    // Drops whatever the second server recorded before, so the request counted below can only come
    // from this run.
    elsewhere.clear_requests();
    ChildResult moved = run_logged_in({});
    EXPECT_EQ(moved.status, 1);  // the other server answers the GET with 405
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].method, "GET");
    EXPECT_EQ(elsewhere.requests()[0].body, "");
    EXPECT_THAT(elsewhere.requests()[0].query, Not(HasSubstr(password)));
}

// ---- paths from the server ----

class HostilePaths : public EndToEnd {
protected:
    // Everything below the test folder outside the store root and the log, with the
    // contents of its files.
    std::map<std::string, std::string> outside_the_store() const {
        // Folders are entered as well as files, so even an empty folder created outside the store
        // changes the map. A test takes one map before the run and one after, and equality means
        // that nothing there was created, changed or deleted.
        std::map<std::string, std::string> found;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(dir.path(), error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->path() == root()) {
                // Without this the walk would go on into the store, whose contents are meant to
                // change during a run.
                it.disable_recursion_pending();
                continue;
            }
            const std::string name = fs::relative(it->path(), dir.path()).string();
            if (name == "run.log") continue;
            found[name] = it->is_directory() ? "<folder>" : read_file(it->path());
        }
        return found;
    }
    // Files that a client would hit if it took a server's path as it stands.
    void lay_bait() {
        // Each file holds a known text, so overwriting or deleting one shows in the comparison of
        // the two maps, which a path that did not exist before could not reveal for a deletion.
        for (const char* bait :
             {"bait", "store/bait", "store/1/1/9", "1/1/9", "store/backup/tavro-backup.sql"})
            write_file(dir / bait, "bait");
    }
};

// Puts one hostile value at a time into an otherwise ordinary listing entry. A case ends in one of
// two ways: the run stops with the given last line, or it completes and the entry lies at the
// given place below the root. In both, the surroundings of the store must be as before.
TEST_F(HostilePaths, ListingValuesNeverLeadOutOfTheStoreRoot) {
    // Lies inside the test folder, so a client that followed it would leave a trace that
    // outside_the_store sees.
    const std::string absolute = (dir / "abs").string();
    // Longer than the 255 bytes that common file systems allow for one name, so creating it fails
    // in the system and not in a check of the value.
    const std::string long_table(300, 't');
    const std::string long_id(300, '5');
    struct Case {
        const char* member;
        std::string value;
        std::string last_line;  // empty: the run completes
        std::string stored_as;  // where the entry lands below the root when the run completes
    };
    // Values with a NUL use the s suffix, as a plain literal converted to a string would end at
    // the NUL and lose the part that climbs. A Filename never decides the place: whatever it
    // holds, the entry lands at 1/1/5.
    const Case cases[] = {
        {"IdTable", "..", "Error: API", ""},
        {"IdTable", ".", "Error: API", ""},
        {"IdTable", "../x", "Error: API", ""},
        {"IdTable", "a/../../b", "Error: API", ""},
        {"IdTable", absolute, "Error: API", ""},
        {"IdTable", "1\0/../../x"s, "Error: API", ""},
        {"IdTable", "%2e%2e", "", "%2e%2e/1/5"},
        // "\\" separates on Windows, so there the name leads elsewhere and is refused.
        windows_target() ? Case{"IdTable", "..\\x", "Error: API", ""}
                         : Case{"IdTable", "..\\x", "", "..\\x/1/5"},
        {"IdTable", long_table, "Cannot create  " + shown(root() / long_table / "1"), ""},
        {"Id", "..", "Error: API", ""},
        {"Id", "../5", "Error: API", ""},
        {"Id", "5/../../6", "Error: API", ""},
        {"Id", "%2e%2e", "Error: API", ""},
        {"Id", "5\0/../x"s, "Error: API", ""},
        {"Id", long_id, "Cannot create  " + shown(root() / "1" / "1" / long_id), ""},
        {"Folder", "../1", "Error: API", ""},
        {"Folder", "1/../../2", "Error: API", ""},
        {"Folder", "1\0/.."s, "Error: API", ""},
        {"Filename", "../../escaped", "", "1/1/5"},
        {"Filename", absolute, "", "1/1/5"},
        {"Filename", "a\0/../b"s, "", "1/1/5"},
        {"Filename", std::string(100000, 'f'), "", "1/1/5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.substr(0, 40));
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        lay_bait();
        write_file(root() / "1" / "1" / "4", "not listed: the mirror run deletes it");
        // Taken after the bait is laid and before the run, or the bait itself would count as a
        // difference.
        const auto before = outside_the_store();

        // Entry 5 is listed with the hostile member; the server also serves the
        // hostile id, so that only the client's checks stand in the way.
        nlohmann::ordered_json item = {
            {"Id", "5"},   {"Folder", "1"},    {"Filename", "file-5.txt"},
            {"Size", "7"}, {"IsPreview", "0"}, {"IdTable", "1"}};
        // Replaces one member and leaves the others valid, so the outcome can be put down to that
        // member. The Size of 7 matches the content "hostile".
        item[c.member] = c.value;
        server.set_entries({entry("1", "1", "1", "kept"), entry("5", "1", "1", "hostile"),
                            entry(item["Id"].get<std::string>(), "1", "1", "hostile")});
        server.update_faults([&](tavrosim::Faults& f) {
            // Sends this text in place of the listing item of entry 5. The dump writes a NUL as an
            // escape, so it reaches the client as part of the JSON string.
            f.getfiles.raw_items = {{"5", item.dump()}};
        });
        ChildResult result = run({"-m", "-l", "run.log"});
        std::vector<std::string> messages = log_messages(read_file(dir / "run.log"));
        if (c.last_line.empty()) {
            EXPECT_EQ(result.status, 0) << last_message(messages);
            EXPECT_EQ(read_file(root() / c.stored_as), "hostile");
            std::vector<std::string> expected{"1/1/1", c.stored_as};
            // The stored name may sort before 1/1/1: "%2e%2e/1/5" does, since the percent sign
            // comes ahead of the digits.
            std::sort(expected.begin(), expected.end());
            // The exact list also shows that the mirror run removed the unlisted file 4.
            EXPECT_EQ(files_below(root()), expected);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(last_message(messages), c.last_line);
        }
        EXPECT_EQ(outside_the_store(), before);
    }
}

// The same method for the backup, which brings two values from the server: a file name and the
// address to fetch it from. Percent signs in the name are not decoded, so "%2e%2e%2fx" becomes a
// single file of that very name in the backup folder.
TEST_F(HostilePaths, BackupValuesNeverLeadOutOfTheBackupFolder) {
    struct Case {
        std::string filename, backup_url;
        std::optional<std::string> serve_path;  // where the server has it, when not at backup_url
        std::string last_line;                  // empty: the run completes
    };
    const std::string backup = shown(root() / "backup");
    const std::string separator = windows_target() ? "\\" : "/";
    const std::string host = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string long_name(300, 'b');
    const Case cases[] = {
        {"%2e%2e%2fx", "/files/backup", {}, ""},
        // "\\" separates on Windows, so there the name leads elsewhere and is refused.
        {"..\\x",
         "/files/backup",
         {},
         windows_target() ? "Cannot create  " + backup + "\\..\\x" : ""},
        {"x\0/../../y"s,
         "/files/backup",
         {},
         "Cannot create  " + backup + separator + "x\0/../../y"s},
        {long_name, "/files/backup", {}, "Cannot create  " + backup + separator + long_name},
        // Dot segments of the address are the HTTP client's business; the local name
        // comes from Filename alone.
        {"tavro-backup.sql", "../../../x", "x", ""},
        {"tavro-backup.sql",
         "/../../..",
         {},
         "Cannot download  " + host + "/../../../tavro-backup.sql"},
        {"tavro-backup.sql", "%2e%2e/%2e%2e", {}, ""},
        {"tavro-backup.sql", "..\\x", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename.substr(0, 40) + " from " + c.backup_url);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        lay_bait();
        const auto before = outside_the_store();

        tavrosim::BackupOptions options;
        options.filename = c.filename;
        options.backup_url = c.backup_url;
        options.serve_path = c.serve_path;
        server.set_backup(options);
        server.set_entries({entry("1", "1", "1", "kept")});
        ChildResult result = run({"-db", "-l", "run.log"});
        std::vector<std::string> messages = log_messages(read_file(dir / "run.log"));
        // Entry 1 is expected in failing cases too: a refused or failed backup leaves the
        // downloaded files in place and no file of its own. The backup name is added behind it,
        // already in sorted order, as "1" comes before "b".
        std::vector<std::string> in_store{"1/1/1"};
        if (c.last_line.empty()) {
            EXPECT_EQ(result.status, 0) << last_message(messages);
            in_store.push_back("backup/" + c.filename);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(last_message(messages), c.last_line);
        }
        EXPECT_EQ(files_below(root()), in_store);
        EXPECT_EQ(outside_the_store(), before);
    }
}

}  // namespace
}  // namespace tk::test
