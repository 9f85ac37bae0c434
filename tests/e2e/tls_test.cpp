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
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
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
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                              key_file() + "' -out '" + cert_file() + "'";
        made() = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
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
    ASSERT_THAT(output_of("openssl s_client -connect " + address() + " </dev/null"), HasSubstr("CN = 127.0.0.1"));
    server.clear_requests();

    ChildResult result = run();
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.out, HasSubstr("Post \"https://" + address() + "/api/login\": SSL certificate problem"));
    EXPECT_THAT(log_messages(result.err), ElementsAre("Start tavrokeep"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(Tls, SchemeThatDoesNotMatchTheServerFailsAtLogin) {
    tavrosim::Server plain;
    plain.start();
    const std::string cases[] = {
        "https://127.0.0.1:" + std::to_string(plain.port()) + "/",   // TLS to a plain server
        "http://" + address() + "/",                                   // plain to a TLS server
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        ChildResult result =
            run_tavrokeep({"-t", url, "-u", "demo", "-p", "demo", "-s", storage()}, {.limit = std::chrono::seconds(20)});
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
    EXPECT_THAT(log_messages(result.err),
                Contains(::testing::StartsWith("config: cannot load config file at [" + config + "]: [Get \"" +
                                               config + "\": SSL certificate problem")));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tk::test
