// The server over https: a certificate that the system does not trust is refused
// before a byte of the login, or of a configuration file, is sent.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "harness.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns what it wrote, both streams together.
std::string output_of(const std::string& command) {
    std::string text;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, got);
    pclose(pipe);
    return text;
}

// tavrosim serving https with a self-signed certificate for 127.0.0.1, made once per
// test program.
class Tls : public EndToEnd {
protected:
    Tls() : EndToEnd(tls_options()) {}

    static void SetUpTestSuite() {
        folder().reset(new TempDir);
        // The address as a subject name too, so that a client told to trust the
        // certificate accepts it for 127.0.0.1.
        std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" +
            key_file() + "' -out '" + cert_file() + "'";
        made() = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
        can_trust() =
            std::system("/usr/bin/unshare --mount --propagation private true >/dev/null 2>&1") == 0;
    }
    static void TearDownTestSuite() { folder().reset(); }

    void SetUp() override {
        ASSERT_TRUE(made()) << "openssl could not make a certificate (scripts/setup installs it)";
        EndToEnd::SetUp();
    }

    static std::unique_ptr<TempDir>& folder() {
        static std::unique_ptr<TempDir> held;
        return held;
    }
    static bool& made() {
        static bool done = false;
        return done;
    }
    static bool& can_trust() {
        static bool able = false;
        return able;
    }
    // Runs tavrokeep with the certificate as the system's only trusted one: in a mount
    // namespace of its own, the bundle that libcurl reads is the certificate.
    ChildResult run_trusting(const std::vector<std::string>& args) {
        std::vector<std::string> command{
            "/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
            cert_file(),
            tavrokeep_path()};
        command.insert(command.end(), args.begin(), args.end());
        return Child(command, {.cwd = dir.str()}).wait();
    }
    static std::string cert_file() { return (*folder() / "cert.pem").string(); }
    static std::string key_file() { return (*folder() / "key.pem").string(); }
    static tavrosim::Options tls_options() {
        tavrosim::Options options;
        options.cert_file = cert_file();
        options.key_file = key_file();
        return options;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(Tls, UntrustedCertificateIsRefusedAtLoginWithStatus2) {
    // The server does speak TLS with this certificate: the refusal is about trust.
    ASSERT_THAT(output_of("openssl s_client -connect " + address() + " </dev/null"),
                HasSubstr("CN = 127.0.0.1"));
    server.clear_requests();

    ChildResult result = run();
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.out,
                HasSubstr("Post \"https://" + address() + "/api/login\": SSL certificate problem"));
    EXPECT_THAT(log_messages(result.err), ElementsAre("Start tavrokeep"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(Tls, SchemeThatDoesNotMatchTheServerFailsAtLogin) {
    tavrosim::Server plain;
    plain.start();
    const std::string cases[] = {
        "https://127.0.0.1:" + std::to_string(plain.port()) + "/",  // TLS to a plain server
        "http://" + address() + "/",                                // plain to a TLS server
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        ChildResult result =
            run_tavrokeep({"-t", url, "-u", "demo", "-p", "demo", "-s", storage()});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.out, HasSubstr("Post \"" + url + "api/login\": "));
        EXPECT_THAT(log_messages(result.err), ElementsAre("Start tavrokeep"));
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(Tls, ConfigurationFromAnUntrustedServerIsNotLoaded) {
    server.add_static("/cfg/main.conf", "Tavro = " + server.url() + "\nUser = demo\nPsw = demo\n");
    const std::string config = "https://" + address() + "/cfg/main.conf";
    ChildResult result = run_tavrokeep({"-config", config, "-s", storage()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(
        log_messages(result.err),
        Contains(::testing::StartsWith("config: cannot load config file at [" + config +
                                       "]: [Get \"" + config + "\": SSL certificate problem")));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Tls, RedirectFromHttpsToHttpIsNeverFollowed) {
    if (windows_target()) GTEST_SKIP() << needs_private_trust;
    if (!can_trust()) GTEST_SKIP() << "no mount namespace here (unshare --mount)";
    tavrosim::Server plain;
    plain.start();
    server.set_entries({entry("1", "1", "1", "one")});
    const std::vector<std::string> login{"-t", server.url(), "-u", "demo",
                                         "-p", "demo",       "-s", storage()};
    // The certificate is trusted: the run completes over https.
    ChildResult trusted = run_trusting(login);
    ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    expect_store_matches_server();
    std::filesystem::remove_all(storage());

    const std::string http = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
    const std::string https = server.url();
    const std::string config = https + "api/conf";
    struct Case {
        const char* command;
        std::string target;
        std::vector<std::string> args;
        std::string from;  // the request whose redirect is refused
        int status;
        std::string shown;  // where it says so: the console, or the last log line
    };
    const std::string refused = "redirect from https to http refused: ";
    const Case cases[] = {
        {"login", http + "api/login", login, "Post \"" + https + "api/login\": ", 2, "console"},
        {"getfiles", http + "api/getfiles?onlyf=1&op=100&from=0", login,
         "Get \"" + https + "api/getfiles?onlyf=1&op=100&from=0\": ", 1, "log"},
        {"download", http + "api/download?id=1", login, "", 1, "log"},
        {"conf",
         http + "cfg/main.conf",
         {"-config", config, "-s", storage()},
         "config: cannot load config file at [" + config + "]: [Get \"" + config + "\": ",
         1,
         "log"},
    };
    plain.add_static("/cfg/main.conf", "Tavro = " + https + "\nUser = demo\nPsw = demo\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        server.set_faults({});
        server.update_faults([&](tavrosim::Faults& f) { f.redirect[c.command] = {302, c.target}; });
        plain.clear_requests();
        ChildResult result = run_trusting(c.args);
        EXPECT_EQ(result.status, c.status);
        std::vector<std::string> messages = log_messages(result.err);
        std::string last = last_message(messages);
        if (std::string(c.command) == "download")
            EXPECT_EQ(last, "Cannot download  " + shown(stored(server.entries()[0])));
        else if (c.shown == "console")
            EXPECT_THAT(result.out, HasSubstr(c.from + refused + c.target + "\n"));
        else
            EXPECT_EQ(last,
                      c.from + refused + c.target + (std::string(c.command) == "conf" ? "]" : ""));
        // Not a byte went out in clear text, so neither the session cookie nor the
        // password did.
        EXPECT_TRUE(plain.requests().empty());
        EXPECT_FALSE(fs::exists(stored(server.entries()[0])));
    }

    // Each hop is judged on its own: https to https is followed, the hop to http is not.
    server.set_faults({});
    server.update_faults([&](tavrosim::Faults& f) {
        f.redirect["getfiles"] = {302, https + "api/moved"};
        f.redirect["moved"] = {302, http + "api/getfiles?onlyf=1&op=100&from=0"};
    });
    plain.clear_requests();
    server.clear_requests();
    ChildResult result = run_trusting(login);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> messages = log_messages(result.err);
    EXPECT_EQ(last_message(messages), "Get \"" + https + "api/getfiles?onlyf=1&op=100&from=0\": " +
                                          refused + http + "api/getfiles?onlyf=1&op=100&from=0");
    EXPECT_EQ(server.requests("moved").size(), 1u);
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tk::test
