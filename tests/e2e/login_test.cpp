// The run driver up to the store root, and the login.
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "harness.h"
#include "terminal.h"

namespace tk::test {
namespace {

class Login : public EndToEnd {};

// The two lines that open standard output. Tests compare the whole output with them, so an extra
// or missing prompt shows up at once.
std::string banner_and_help() {
    return "Backup Tavro Files v1.1.0  beta, made by the tavrokeep developers\n"
           "Help:  http://" TAVROKEEP_TEST_HOMEPAGE_HOST "/backup-tavro-files.html\n";
}

// The address line carries further words, and only the first word may be used. The three prompts
// stand on one line because the input is not a terminal and no typed line feed is echoed.
TEST_F(Login, PromptsForWhatIsMissingAndLogsIn) {
    ChildOptions options;
    options.input = server.url() + " ignored words\ndemo\ndemo\n";
    ChildResult result = run_tavrokeep({"-s", storage()}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, banner_and_help() + "Tavro URL: Login: Password: ");
    // The server has no entries, so these four lines are the complete log of a successful run.
    EXPECT_THAT(
        log_messages(result.err),
        ElementsAre("Start tavrokeep", "Storage path:  " + shown(root()),
                    "There are no files to download", "tavrokeep has been successfully finished"));
    auto logins = server.requests("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].method, "POST");
    EXPECT_EQ(logins[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(logins[0].body, "login=demo&psw=demo");
}

// The refused pair from the command line is dropped as a whole, and the login is asked for again
// as well as the password. The blank first line only repeats the login prompt. Three attempts
// reach the server: demo with bad, wrong with guess, then demo with demo.
TEST_F(Login, RefusedLoginAsksForBothAgainEvenFromTheCommandLine) {
    ChildOptions options;
    options.input = "  \nwrong\nguess\ndemo\ndemo\n";
    ChildResult result =
        run_tavrokeep({"-t", server.url(), "-u", "demo", "-p", "bad", "-s", storage()}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, banner_and_help() +
                              "You have specified the wrong login or the password\n"
                              "Login: Login: Password: "
                              "You have specified the wrong login or the password\n"
                              "Login: Password: ");
    EXPECT_EQ(server.requests("login").size(), 3u);
}

// With no entries one getfiles request is enough, and it is the first after the login. Its query
// also fixes the page size of 100 and the start from 0.
TEST_F(Login, SessionCookieIsSentWithTheNextRequest) {
    ASSERT_EQ(run().status, 0);
    auto pages = server.requests("getfiles");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_FALSE(pages[0].cookies.empty());
    EXPECT_EQ(pages[0].query, "onlyf=1&op=100&from=0");
}

// The password holds the characters that have a meaning in a form body. A blank is sent as +, so a
// real plus sign must become %2B, and &, = and % become %26, %3D and %25. Both the body as sent
// and the value as decoded by the server are checked.
TEST_F(Login, PasswordWithBlanksAndFormCharactersArrivesUnchanged) {
    std::string password = "a b&c=d+e%f";
    // The fixture's server accepts another password, so a server of the test's own takes its
    // place.
    server.stop();
    tavrosim::Options options;
    options.password = password;
    tavrosim::Server special(options);
    special.start();
    ChildResult result =
        run_tavrokeep({"-t", special.url(), "-u", "demo", "-p", password, "-s", storage()});
    EXPECT_EQ(result.status, 0) << result.err;
    auto logins = special.requests("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].form.find("psw")->second, password);
    EXPECT_EQ(logins[0].body, "login=demo&psw=a+b%26c%3Dd%2Be%25f");
}

// The log ends directly after the start line: the status is judged before the storage path is
// announced.
TEST_F(Login, HttpStatusOtherThan200EndsTheRun) {
    server.update_faults([](tavrosim::Faults& f) { f.login.status = 500; });
    ChildResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(log_messages(result.err),
                ElementsAre("Start tavrokeep", "ERROR! HTTP status code 500 is wrong"));
}

// Only an object whose "success" is a real boolean counts as a reply. The string "true" is
// refused, and so is "Success" with a capital, although the keys of a listing may come in any
// letter case.
TEST_F(Login, ReplyThatCannotBeUnderstoodEndsTheRun) {
    for (std::string body :
         {"<html>oops</html>", "{\"success\":\"true\"}", "{}", "[true]", "{\"Success\":true}"}) {
        SCOPED_TRACE(body);
        server.update_faults([&](tavrosim::Faults& f) { f.login.body = body; });
        ChildResult result = run();
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(log_messages(result.err),
                    Contains("ERROR! The server's reply to the login could not be understood"));
    }
}

// The session cookie comes with a redirect and not with the final reply, so cookies must be
// collected at each step. The single getfiles request shows that the run went on to the listing.
TEST_F(Login, RedirectBeforeTheReplyIsFollowedAndItsCookieKept) {
    server.update_faults([](tavrosim::Faults& f) {
        f.login.redirects = 2;
        f.login.session_on_redirect = true;
    });
    ChildResult result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.requests("getfiles").size(), 1u);
}

TEST_F(Login, NothingListeningEndsWithStatus2OnStandardOutput) {
    // Taken while the server still runs, the address names a port that nothing serves after the
    // stop.
    std::string url = server.url();
    server.stop();
    ChildResult result = run_tavrokeep({"-t", url, "-u", "demo", "-p", "demo", "-s", storage()});
    // A login request that cannot be carried out at all gives status 2 and its message on standard
    // output. A reply that is refused gives status 1 and a line in the log.
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.out, HasSubstr("Post \"" + url + "api/login\": "));
    EXPECT_THAT(log_messages(result.err), ElementsAre("Start tavrokeep"));
}

// Both addresses can be parsed, so they are not reported as invalid. They fail only when the login
// request is made, hence status 2.
TEST_F(Login, AddressWithoutSchemePassesTheCheckAndFailsAtLogin) {
    // "localhost:PORT" reads as the scheme "localhost" and a rootless path: that path
    // gets its "/" as any other does.
    const std::string port = std::to_string(server.port());
    for (std::string url : {"127.0.0.1:" + port, "localhost:" + port}) {
        SCOPED_TRACE(url);
        ChildResult result = run_tavrokeep({"-t", url, "-u", "a", "-p", "b", "-s", storage()});
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.out,
                    HasSubstr("Post \"" + url + "/api/login\": unsupported protocol scheme"));
        // The server does listen on this port, so an empty list proves that no scheme was assumed
        // for the user.
        EXPECT_TRUE(server.requests().empty());
    }
}

// Each address fails to parse for its own reason: a colon without a scheme, or a bad escape in the
// path, the user name, the fragment or a rootless path. The %41 is a well-formed escape but is
// refused because it stands in the host.
TEST_F(Login, InvalidAddressesAreRefusedAfterTheStartLine) {
    for (std::string url : {":8080/x", "http://h/a%zzb", "http://h%41/", "http://u%g0@h/",
                            "http://h/#%", "localhost:8080/%zz"}) {
        SCOPED_TRACE(url);
        ChildResult result = run_tavrokeep({"-t", url, "-u", "a", "-p", "b"});
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(log_messages(result.err),
                    ElementsAre("Start tavrokeep", "ERROR! Tavro URL is not valid"));
    }
}

// Blank lines make the login prompt repeat, so the second case has two of them before the input
// ends. A loop that took the end of input for another blank line would never finish, which is what
// the timed_out check catches.
TEST_F(Login, EndOfInputAtAPromptEndsTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string input, waiting_for;
    };
    const Case cases[] = {
        {{}, "", "the Tavro URL"},
        {{"-t", server.url()}, "\n\n", "the login"},
        {{"-t", server.url(), "-u", "demo"}, "", "the password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting_for);
        ChildOptions options;
        options.input = c.input;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-s", storage()});
        ChildResult result = run_tavrokeep(args, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(log_messages(result.err),
                    Contains("End of standard input while waiting for " + c.waiting_for));
    }
}

// The path is taken relative to the folder in which run() starts the program, and is cleaned up
// before use: the folder "logs" is not created by the test, yet the log opens as run.log.
TEST_F(Login, RelativeLogFileIsMadeAbsoluteAndAppendedTo) {
    for (int pass = 1; pass <= 2; ++pass) {
        ChildResult result = run({"-l", "logs/../run.log"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, banner_and_help() + "Log-file:  " + shown(dir / "run.log") + "\n");
        // With a log file in use nothing more goes to standard error, and its full path is shown
        // on standard output instead.
        EXPECT_EQ(result.err, "");
    }
    std::vector<std::string> messages = log_messages(read_file(dir / "run.log"));
    // Each run logs four lines, so the second begins at index 4 and ends at index 7. A file that
    // was overwritten would hold only four.
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_EQ(messages[4], "Start tavrokeep");
    EXPECT_EQ(messages[7], "tavrokeep has been successfully finished");
}

TEST_F(Login, LogFileThatCannotBeOpenedEndsTheRunOnStandardError) {
    ChildResult result = run({"-l", (dir / "no" / "such" / "folder.log").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(log_messages(result.err),
                ElementsAre("Error opening log file: open " + shown(dir / "no/such/folder.log") +
                            ": no such file or directory"));
    // The log is opened before anything is sent, so a log that cannot be opened costs no login.
    EXPECT_TRUE(server.requests().empty());
}

// The password is left out of the arguments so that the program has to ask for it.
TEST_F(Login, PasswordIsNotEchoedOnATerminalAndEchoReturnsAfterTheRun) {
    if (windows_target()) GTEST_SKIP() << needs_pty;
    Terminal terminal({"-t", server.url(), "-u", "demo", "-s", storage()});
    ASSERT_TRUE(terminal.read_until("Password: "));
    // Echo must already be off when the prompt shows: what is typed ahead of the
    // program is otherwise echoed and then thrown away.
    EXPECT_FALSE(terminal.echo_on());
    terminal.type("demo\n");
    int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.screen();
    std::string screen = terminal.screen();
    // The search starts at the prompt and covers the rest of the session, so a late echo would be
    // found as well.
    EXPECT_THAT(screen.substr(screen.find("Password: ")), Not(HasSubstr("demo")));
    // The terminal outlives the program, so the setting that the program changed has to be put
    // back before it ends.
    EXPECT_TRUE(terminal.echo_on());
}

// The end of input closes a line that already has characters. It is an error only when nothing was
// typed, as EndOfInputAtAPromptEndsTheRun shows.
TEST_F(Login, LastInputLineWithoutLineFeedKeepsAllItsCharacters) {
    ChildOptions options;
    options.input = "demo";  // as `printf demo | tavrokeep ...` gives it
    ChildResult result =
        run_tavrokeep({"-t", server.url(), "-u", "demo", "-s", storage()}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    auto logins = server.requests("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].body, "login=demo&psw=demo");
}

TEST_F(Login, HangupWhileAPromptWaitsDoesNotEndTheRun) {
    if (windows_target()) GTEST_SKIP() << needs_pty;
    std::string conf = (dir / "run.conf").string();
    // The file gives everything but the password, so the program is sure to be waiting at that
    // prompt when the signal comes.
    write_file(conf, "Tavro = " + server.url() + "\nUser = demo\nStorage = " + storage() + "\n");
    Terminal terminal({"-config", conf});
    ASSERT_TRUE(terminal.read_until("Password: ")) << terminal.screen();
    terminal.signal(SIGHUP);
    // This waits 300 ms for text that must not come, which also gives the signal time to act
    // before the password is typed. SIGHUP would end a process that leaves it at its default
    // action.
    EXPECT_FALSE(terminal.read_until("successfully finished", 1, std::chrono::milliseconds(300)))
        << terminal.screen();
    terminal.type("demo\n");
    int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.screen();
    EXPECT_THAT(terminal.screen(), HasSubstr("tavrokeep has been successfully finished"));
}

class LoginUnderPath : public EndToEnd {
protected:
    // The base path has to reach the server through the base class constructor. The helper is
    // static because it runs before any part of this object exists.
    LoginUnderPath() : EndToEnd(base_under("/crm/")) {}
    static tavrosim::Options base_under(std::string base) {
        tavrosim::Options options;
        options.base_path = std::move(base);
        return options;
    }
};

// Whether the path still needs its closing "/" is judged on the path as it goes on the
// wire: an escaped slash is part of its segment, and escaping a blank must not decode
// the escapes beside it.
TEST(LoginAddress, ClosingSlashAndEscapesFollowThePathAsWritten) {
    // Each case needs a server with its own base path, so this is a plain TEST that builds server
    // and folder in the loop.
    struct Case {
        std::string path;        // after http://127.0.0.1:PORT
        std::string base_path;   // where the server keeps its API
        std::string login_path;  // what the server must receive
    };
    // An empty path becomes "/". In /a%2F the last character on the wire is F, so a slash is still
    // added, giving /a%2F/. In the third case only the blank is escaped, to %20, and the %2F
    // beside it stays as it is.
    const Case cases[] = {
        {"", "/", "/api/login"},
        {"/a%2F", "/a%2F/", "/a%2F/api/login"},
        {"/a%2Fb c", "/a%2Fb%20c/", "/a%2Fb%20c/api/login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        tavrosim::Options options;
        options.base_path = c.base_path;
        tavrosim::Server server(options);
        server.start();
        TempDir dir;
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
        ChildResult result =
            run_tavrokeep({"-t", url, "-u", "demo", "-p", "demo", "-s", dir.str()});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // The very first request must already have the right path, so a wrong attempt followed by
        // a correction would fail here.
        EXPECT_EQ(requests[0].path, c.login_path);
        EXPECT_EQ(server.requests("login").size(), 1u);
    }
}

TEST_F(LoginUnderPath, PathWithoutClosingSlashGetsOneAndNamesTheStore) {
    // The query and the fragment of the given address must not reach the login request:
    // /crm?x=1#top leads to /crm/api/login with an empty query.
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/crm?x=1#top";
    ChildResult result = run_tavrokeep({"-t", url, "-u", "demo", "-p", "demo", "-s", storage()});
    EXPECT_EQ(result.status, 0) << result.err;
    auto logins = server.requests("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].path, "/crm/api/login");
    EXPECT_EQ(logins[0].query, "");
    EXPECT_THAT(log_messages(result.err), Contains("Storage path:  " + shown(root())));
    // Confirms that the path compared above ends in the base path, so the check of the storage
    // line does cover the extra folder.
    EXPECT_EQ(root().filename(), "crm");
}

}  // namespace
}  // namespace tk::test

namespace tk::test {
namespace {

// Wine gives a Windows program that it starts on a pseudo-terminal a console of its
// own, drawn onto the terminal: there the program's console calls, the echo switched
// off through the console mode and Ctrl+C as the console's control event, can be seen.
class WindowsConsole : public EndToEnd {
protected:
    // The password must differ from the login "demo", which does appear on the screen. Otherwise a
    // search for it could not tell an echoed password from the echoed login.
    WindowsConsole() : EndToEnd(with_password()) {}
    static tavrosim::Options with_password() {
        tavrosim::Options options;
        options.password = "Zq7hidden";
        return options;
    }
    // The skip comes before the base class's SetUp, so no server is started where these tests do
    // not apply.
    void SetUp() override {
        if (!windows_target())
            GTEST_SKIP() << "the Windows console; on POSIX the terminal tests cover this";
        EndToEnd::SetUp();
    }
    // Types once Wine's console has taken the terminal over for a read (it switches the
    // terminal's own echo and line editing off then); typed earlier, Enter would reach
    // it as a line feed, which a Windows console does not take for Enter.
    static void type_at_the_read(Terminal& terminal, const std::string& text) {
        // The wait is limited. When the time is up the text is typed anyway, and the checks of the
        // calling test then report what the screen shows.
        auto until = std::chrono::steady_clock::now() + hang_limit;
        while (terminal.echo_on() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        terminal.type(text);
    }
    // The screen without the console's cursor and erase sequences.
    static std::string text_of(const std::string& screen) {
        // Matches an escape character, a bracket, any digits, semicolons or question marks, and
        // one closing letter, so "\x1b[?25l" disappears as a whole. It is static so that the
        // pattern is compiled only once.
        static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]");
        return std::regex_replace(screen, control, "");
    }
};

// Enter is sent as a carriage return here, as a Windows console expects, where the tests on a
// POSIX terminal send a line feed.
TEST_F(WindowsConsole, LoginIsEchoedAndThePasswordIsNot) {
    Terminal terminal({"-t", server.url(), "-s", storage()});
    ASSERT_TRUE(terminal.read_until("Login:")) << terminal.screen();
    type_at_the_read(terminal, "demo\r");
    ASSERT_TRUE(terminal.read_until("Password:")) << terminal.screen();
    type_at_the_read(terminal, "Zq7hidden\r");
    int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << terminal.screen();
    // Positions are looked up in the text without control sequences, since these may fall inside a
    // prompt or a typed word and break the search.
    const std::string screen = text_of(terminal.screen());
    const std::size_t login = screen.find("Login:"), password = screen.find("Password:");
    ASSERT_NE(password, std::string::npos) << screen;
    // The visible prompt shows what is typed, so the test would see an echo.
    EXPECT_THAT(screen.substr(login, password - login), HasSubstr("demo"));
    EXPECT_THAT(screen.substr(password), Not(HasSubstr("Zq7hidden")));
    EXPECT_EQ(server.requests("login").size(), 1u);
}

TEST_F(WindowsConsole, CtrlCAtThePasswordPromptEndsTheRunAsInterrupted) {
    Terminal terminal({"-t", server.url(), "-u", "demo", "-s", storage()});
    ASSERT_TRUE(terminal.read_until("Password:")) << terminal.screen();
    // The character 3 is what Ctrl+C sends on a terminal.
    type_at_the_read(terminal, "\x03");
    int status = terminal.wait();
    // STATUS_CONTROL_C_EXIT (0xC000013A), of which Wine passes the low byte on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << "status " << status;
    // Wine's console draws blanks as cursor moves, which text_of takes away.
    std::string screen = text_of(terminal.screen());
    // Some blanks have gone with the cursor moves, so the remaining ones are removed too, and the
    // message is compared without any.
    screen.erase(std::remove(screen.begin(), screen.end(), ' '), screen.end());
    EXPECT_THAT(screen, HasSubstr("InterruptedbyCTRL_C_EVENT"));
    // The interruption comes before the password is complete, so no login may have been sent.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tk::test
