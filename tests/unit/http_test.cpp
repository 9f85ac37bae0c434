#include "http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

void curl_ready() { static CurlGlobal global; }

// Deterministic bytes, zeros included, so a lost, doubled or shifted piece shows.
char pattern_at(std::size_t i) { return static_cast<char>((i * 31 + i / 4093) & 0xff); }

std::string pattern(std::size_t offset, std::size_t length) {
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) s[i] = pattern_at(offset + i);
    return s;
}

// Reads the body with a buffer of exactly `size` bytes (so that writing past it trips
// the address sanitizer) until the stream stops; returns the final read.
ReadResult read_with(Response& response, std::size_t size, std::string& body,
                     std::size_t* largest = nullptr) {
    std::vector<char> buffer(size);
    for (;;) {
        ReadResult r = response.Read(buffer);
        body.append(buffer.data(), r.count);
        if (largest) *largest = std::max(*largest, r.count);
        if (r.status != ReadStatus::ok) return r;
        EXPECT_GT(r.count, 0u) << "an ok read with a non-empty buffer must deliver bytes";
    }
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        curl_ready();
        routes();
        server_.set_keep_alive_max_count(1000);
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is ignored until the server runs, so TearDown must not come first.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void TearDown() override {
        open_gate();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        gate_.notify_all();
    }

    // Each request as "path from port", in arrival order.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> slow_body_sent_{false};

private:
    void note(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        ++requests_;
        seen_.push_back(req.path + " from " + std::to_string(req.remote_port));
    }

    void routes() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            note(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Tavro", "  Yes  ");
            res.set_content("hello", "text/plain");
        });
        server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "text/plain");
        });
        server_.Get("/no-content",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Headers go out at once; the body waits until the test opens the gate.
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 201;
            res.set_header("X-Phase", "headers");
            res.set_content_provider(
                5, "text/plain", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(mutex_);
                    gate_.wait_for(lock, std::chrono::seconds(10), [this] { return gate_open_; });
                    lock.unlock();
                    slow_body_sent_ = true;
                    sink.write("later", 5);
                    return true;
                });
        });
        // N pattern bytes, written in pieces that do not line up with any read size.
        server_.Get(R"(/pattern/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            std::size_t size = std::stoul(req.matches[1]);
            res.set_content_provider(
                size, "application/octet-stream",
                [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::string piece = pattern(offset, std::min<std::size_t>(length, 10007));
                    return sink.write(piece.data(), piece.size());
                });
        });
        // Announces 100000 bytes, sends 30000, then drops the connection.
        server_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset >= 30000) return false;
                                         std::string piece = pattern(offset, 30000);
                                         return sink.write(piece.data(), piece.size());
                                     });
        });
        // Three chunks of 10000 bytes, then the connection drops without the last chunk.
        server_.Get("/chunked-short", [](const httplib::Request&, httplib::Response& res) {
            auto sent = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider("application/octet-stream",
                                             [sent](std::size_t, httplib::DataSink& sink) {
                                                 if (*sent >= 30000) return false;
                                                 std::string piece = pattern(*sent, 10000);
                                                 *sent += piece.size();
                                                 return sink.write(piece.data(), piece.size());
                                             });
        });
        // /redirect/N takes N more hops, by turns of the redirect codes, to the body
        // "arrived"; every hop names itself in X-Hop.
        server_.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            res.set_header("X-Hop", std::to_string(left));
            if (left == 0) return res.set_content("arrived", "text/plain");
            static const int codes[] = {301, 302, 303, 307, 308};
            res.set_redirect("/redirect/" + std::to_string(left - 1), codes[left % 5]);
        });
        server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/loop");
        });
        // A 3xx without a Location is a final response, not a hop.
        server_.Get("/choices", [](const httplib::Request&, httplib::Response& res) {
            res.status = 300;
            res.set_content("choices", "text/plain");
        });
        server_.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=abc123; Path=/");
            res.set_content("set", "text/plain");
        });
        server_.Get("/cookie-redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "via=redirect; Path=/");
            res.set_redirect("/echo-cookie");
        });
        server_.Get("/echo-cookie", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.has_header("Cookie") ? req.get_header_value("Cookie") : "(none)",
                            "text/plain");
        });
        // Reads the body itself: httplib refuses a form body above 8 KiB otherwise.
        server_.Post("/form", [](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& read) {
            std::string body;
            read([&body](const char* data, std::size_t size) {
                body.append(data, size);
                return true;
            });
            res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
            res.set_header("X-Expect", req.has_header("Expect") ? "sent" : "none");
            res.set_content(body, "application/octet-stream");
        });
    }

    std::mutex mutex_;
    std::condition_variable gate_;
    bool gate_open_ = false;
    int requests_ = 0;
    std::vector<std::string> seen_;
};

TEST_F(HttpTest, StatusAndHeadersArriveBeforeTheBody) {
    Client client(false);
    Sent sent = client.get(url("/slow"));
    ASSERT_TRUE(sent.response) << sent.error;
    EXPECT_FALSE(slow_body_sent_) << "get waited for the body";
    EXPECT_EQ(sent.response->status(), 201);
    EXPECT_EQ(sent.response->header("X-Phase"), "headers");
    open_gate();
    EXPECT_EQ(sent.response->read_all(), "later");
}

TEST_F(HttpTest, HeaderLookupIgnoresCaseAndTrimsTheValue) {
    Client client(false);
    Sent sent = client.get(url("/hello"));
    ASSERT_TRUE(sent.response) << sent.error;
    Response& response = *sent.response;
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.header("X-Tavro"), "Yes");
    EXPECT_EQ(response.header("x-tavro"), "Yes");
    EXPECT_EQ(response.header("CONTENT-LENGTH"), "5");
    EXPECT_EQ(response.header("X-Tavr"), std::nullopt);
    EXPECT_EQ(response.header("HTTP/1.1 200 OK"), std::nullopt) << "the status line is no header";
    EXPECT_EQ(response.read_all(), "hello");
}

TEST_F(HttpTest, EmptyBodyEndsAtTheFirstRead) {
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/empty", 200}, {"/no-content", 204}};
    Client client(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Sent sent = client.get(url(c.path));
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->status(), c.status);
        char buffer[64];
        ReadResult r = sent.response->Read(buffer);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.status, ReadStatus::end);
    }
}

// Buffers smaller than, equal to and between libcurl's deliveries: the bytes the write
// callback could not place must come out in order on the next reads.
TEST_F(HttpTest, BodyIsStreamedInChunksThatFitTheBuffer) {
    const std::size_t size = 300000;
    const std::size_t buffers[] = {1, 7, 4096, 10007, 32768, 65536};
    Client client(false);
    for (std::size_t buffer : buffers) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        Sent sent = client.get(url("/pattern/" + std::to_string(size)));
        ASSERT_TRUE(sent.response) << sent.error;
        std::string body;
        std::size_t largest = 0;
        ReadResult last = read_with(*sent.response, buffer, body, &largest);
        EXPECT_EQ(last.status, ReadStatus::end) << last.error;
        EXPECT_EQ(last.count, 0u);
        EXPECT_LE(largest, std::min<std::size_t>(buffer, 32768));
        ASSERT_EQ(body.size(), size);
        EXPECT_TRUE(body == pattern(0, size)) << "bytes lost, doubled or out of order";
        char more[16];
        EXPECT_EQ(sent.response->Read(more).status, ReadStatus::end) << "end must stay end";
    }
}

TEST_F(HttpTest, LargeBodyArrivesWhole) {
    const std::size_t size = 24u << 20;
    Client client(false);
    Sent sent = client.get(url("/pattern/" + std::to_string(size)));
    ASSERT_TRUE(sent.response) << sent.error;
    EXPECT_EQ(sent.response->header("Content-Length"), std::to_string(size));
    std::string body = sent.response->read_all();
    ASSERT_EQ(body.size(), size);
    EXPECT_TRUE(body == pattern(0, size));
}

TEST_F(HttpTest, BodyCutShortFailsAfterTheBytesThatCame) {
    const char* paths[] = {"/short", "/chunked-short"};
    Client client(false);
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        Sent sent = client.get(url(path));
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->status(), 200);
        std::string body;
        ReadResult last = read_with(*sent.response, 32768, body);
        EXPECT_EQ(last.status, ReadStatus::failed);
        EXPECT_FALSE(last.error.empty());
        EXPECT_EQ(body.size(), 30000u);
        EXPECT_TRUE(body == pattern(0, body.size()));
        char more[16];
        EXPECT_EQ(sent.response->Read(more).status, ReadStatus::failed) << "failure must stay";
    }
    // The broken connection is not reused for the next request.
    Sent next = client.get(url("/hello"));
    ASSERT_TRUE(next.response) << next.error;
    EXPECT_EQ(next.response->read_all(), "hello");
}

TEST_F(HttpTest, ReadAllKeepsTheBytesBeforeAFailureAndTellsIt) {
    Client client(false);
    std::string body;
    {
        Sent sent = client.get(url("/short"));
        ASSERT_TRUE(sent.response) << sent.error;
        // A configuration file fetched this way must not apply as if it were whole.
        std::optional<std::string> broken = sent.response->read_all(body);
        EXPECT_EQ(body.size(), 30000u);
        ASSERT_TRUE(broken.has_value());
        EXPECT_FALSE(broken->empty());
    }
    {
        Sent whole = client.get(url("/hello"));
        ASSERT_TRUE(whole.response) << whole.error;
        EXPECT_EQ(whole.response->read_all(body), std::nullopt);
        EXPECT_EQ(body, "hello");
    }
    Sent large = client.get(url("/hello"));
    ASSERT_TRUE(large.response) << large.error;
    EXPECT_TRUE(large.response->read_all(body, 4).has_value());
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTen) {
    const struct {
        const char* path;
        int status;  // 0: the request fails
        const char* body;
        const char* hop;  // X-Hop of the final response
    } cases[] = {
        {"/redirect/0", 200, "arrived", "0"},
        {"/redirect/1", 200, "arrived", "0"},
        {"/redirect/10", 200, "arrived", "0"},
        {"/redirect/11", 0, "", ""},
        {"/loop", 0, "", ""},
        {"/choices", 300, "choices", ""},
    };
    Client client(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Sent sent = client.get(url(c.path));
        if (c.status == 0) {
            EXPECT_FALSE(sent.response);
            EXPECT_THAT(sent.error, StartsWith("Get \"" + url(c.path) + "\": "));
            EXPECT_THAT(sent.error, HasSubstr("redirect"));
            continue;
        }
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->status(), c.status);
        if (*c.hop) {
            EXPECT_EQ(sent.response->header("X-Hop"), c.hop);
        }
        EXPECT_EQ(sent.response->read_all(), c.body);
    }
}

TEST_F(HttpTest, CookiesAreKeptOnlyWithTheCookieStore) {
    const struct {
        bool store;
        const char* after_set;       // Cookie header seen after /set-cookie
        const char* after_redirect;  // and after a redirect that set another one
    } cases[] = {
        {true, "session=abc123", "via=redirect; session=abc123"},
        {false, "(none)", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store ? "store on" : "store off");
        Client client(c.store);
        {
            Sent sent = client.get(url("/set-cookie"));
            ASSERT_TRUE(sent.response) << sent.error;
            EXPECT_EQ(sent.response->read_all(), "set");
        }
        {
            Sent sent = client.get(url("/echo-cookie"));
            ASSERT_TRUE(sent.response) << sent.error;
            EXPECT_EQ(sent.response->read_all(), c.after_set);
        }
        {
            Sent sent = client.get(url("/cookie-redirect"));
            ASSERT_TRUE(sent.response) << sent.error;
            std::string cookies = sent.response->read_all();
            // libcurl orders cookies by path length, then freely; compare as a set.
            auto split = [](const std::string& s) {
                std::set<std::string> parts;
                std::size_t at = 0;
                while (at <= s.size()) {
                    std::size_t end = s.find("; ", at);
                    parts.insert(s.substr(at, end - at));
                    if (end == std::string::npos) break;
                    at = end + 2;
                }
                return parts;
            };
            EXPECT_EQ(split(cookies), split(c.after_redirect)) << cookies;
        }
    }
}

TEST_F(HttpTest, ConnectionIsReusedAcrossRequests) {
    Client client(true);
    {
        Sent sent = client.get(url("/hello"));
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->read_all(), "hello");
    }
    {
        Sent sent = client.post_form(url("/form"), "a=1");
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->read_all(), "a=1");
    }
    {
        Sent sent = client.get(url("/empty"));
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->read_all(), "");
    }
    {
        Sent sent = client.get(url("/redirect/2"));
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->read_all(), "arrived");
    }
    std::vector<std::string> requests = seen();
    ASSERT_EQ(requests.size(), 6u);
    std::set<std::string> ports;
    for (const std::string& r : requests) ports.insert(r.substr(r.find(" from ")));
    EXPECT_EQ(ports.size(), 1u) << ::testing::PrintToString(requests);
}

// A response dropped in the middle of a large body leaves libcurl holding paused
// bytes; none of them may show up in the next request's body.
TEST_F(HttpTest, AbandonedBodyDoesNotLeakIntoTheNextRequest) {
    Client client(false);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Sent sent = client.get(url("/pattern/" + std::to_string(8u << 20)));
            ASSERT_TRUE(sent.response) << sent.error;
            char buffer[100];
            ASSERT_EQ(sent.response->Read(buffer).status, ReadStatus::ok);
        }
        Sent sent = client.get(url("/hello"));
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->status(), 200);
        EXPECT_EQ(sent.response->read_all(), "hello");
    }
}

TEST_F(HttpTest, FormPostArrivesAsSent) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"login form", "login=j+doe&psw=p%26ss%3Dw%20rd"},
        {"empty", ""},
        // Large enough that libcurl would ask for "100-continue" on its own.
        {"two MiB", "blob=" + std::string(2u << 20, 'x')},
    };
    Client client(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sent sent = client.post_form(url("/form"), c.body);
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->status(), 200);
        EXPECT_EQ(sent.response->header("X-Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(sent.response->header("X-Expect"), "none");
        EXPECT_TRUE(sent.response->read_all() == c.body);
    }
    // A get after posts is a get again.
    Sent sent = client.get(url("/hello"));
    ASSERT_TRUE(sent.response) << sent.error;
    EXPECT_EQ(sent.response->read_all(), "hello");
}

TEST_F(HttpTest, UrlWithoutHttpSchemeFailsBeforeSending) {
    const std::string port = std::to_string(port_);
    const struct {
        bool post;
        std::string url;
        std::string error;
    } cases[] = {
        {true, "127.0.0.1:" + port + "/api/login",
         "Post \"127.0.0.1:" + port + "/api/login\": unsupported protocol scheme \"\""},
        {false, "localhost:" + port + "/x",
         "Get \"localhost:" + port + "/x\": unsupported protocol scheme \"localhost\""},
        {false, "ftp://127.0.0.1:" + port + "/",
         "Get \"ftp://127.0.0.1:" + port + "/\": unsupported protocol scheme \"ftp\""},
        {false, "//127.0.0.1:" + port + "/",
         "Get \"//127.0.0.1:" + port + "/\": unsupported protocol scheme \"\""},
        {false, "", "Get \"\": unsupported protocol scheme \"\""},
    };
    Client client(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Sent sent = c.post ? client.post_form(c.url, "login=a&psw=b") : client.get(c.url);
        EXPECT_FALSE(sent.response);
        EXPECT_EQ(sent.error, c.error);
    }
    EXPECT_EQ(requests(), 0);
    // The client is still usable, and the scheme is matched without regard to case.
    Sent sent = client.get("HTTP://127.0.0.1:" + port + "/hello");
    ASSERT_TRUE(sent.response) << sent.error;
    EXPECT_EQ(sent.response->read_all(), "hello");
}

TEST_F(HttpTest, RefusedConnectionNamesTheUrl) {
    // A bound socket that does not listen: connecting to it is refused, and no other
    // program can take the port meanwhile.
    std::optional<test::LoopbackSocket> bound(std::in_place);
    const std::string target = "http://127.0.0.1:" + std::to_string(bound->port()) + "/x";

    Client client(false);
    Sent sent = client.get(target);
    Sent posted = client.post_form(target, "a=b");
    bound.reset();
    EXPECT_FALSE(sent.response);
    const std::string prefix = "Get \"" + target + "\": ";
    EXPECT_THAT(sent.error, StartsWith(prefix));
    EXPECT_GT(sent.error.size(), prefix.size()) << "no reason given";
    EXPECT_THAT(posted.error, StartsWith("Post \"" + target + "\": "));
}

TEST_F(HttpTest, FailureTextHidesAPasswordInTheAddress) {
    Client client(false);
    Sent sent = client.get("http://user:secret@127.0.0.1:1/x");
    EXPECT_THAT(sent.error, StartsWith("Get \"http://user:***@127.0.0.1:1/x\": "));
    EXPECT_THAT(sent.error, Not(HasSubstr("secret")));
}

// The judgement alone, for the hops that a server rarely sends: each refusal keeps the
// session cookie or the password from going where the user did not send them, and each
// hop let through is one a real server sends on a login.
TEST(RedirectRefusal, OnlyClearTextAndTheFormToAnotherOriginAreRefused) {
    const std::string clear = "redirect from https to http refused: ";
    const std::string form = "redirect of the form to another origin refused: ";
    const struct {
        const char* name;
        int status;
        bool posting;
        const char* from;
        const char* location;
        std::optional<std::string> refusal;
    } cases[] = {
        {"https to http", 302, false, "https://a.example/x", "http://a.example/y",
         clear + "http://a.example/y"},
        {"https to http, scheme in capitals", 301, false, "https://a.example/x",
         "HTTP://a.example/y", clear + "http://a.example/y"},
        {"https to http with the form names the clear text", 307, true, "https://a.example/x",
         "http://b.example/y", clear + "http://b.example/y"},
        {"https to http after a blank in the target", 303, false, "https://a.example/x",
         "http://a.example/a b", clear + "http://a.example/a%20b"},
        {"a relative target stays on https", 302, false, "https://a.example/x/y", "../z",
         std::nullopt},
        {"a target without scheme stays on https", 302, false, "https://a.example/x",
         "//b.example/y", std::nullopt},
        {"https to another https host", 301, false, "https://a.example/x", "https://b.example/y",
         std::nullopt},
        {"http to https", 302, false, "http://a.example/x", "https://a.example/y", std::nullopt},
        {"307 form to another port", 307, true, "http://a.example:8080/api/login",
         "http://a.example:8081/api/login", form + "http://a.example:8081/api/login"},
        {"308 form to another host", 308, true, "http://a.example/api/login",
         "http://b.example/api/login", form + "http://b.example/api/login"},
        {"307 form to https on the same host", 307, true, "http://a.example/api/login",
         "https://a.example/api/login", form + "https://a.example/api/login"},
        {"307 form to another host, its password hidden", 307, true, "http://a.example/x",
         "http://u:secret@b.example/y", form + "http://u:***@b.example/y"},
        {"307 form on the same origin", 307, true, "http://a.example/api/login", "/api/login2",
         std::nullopt},
        {"308 form, the default port written out", 308, true, "http://a.example/x",
         "http://a.example:80/y", std::nullopt},
        {"307 form, the host in capitals", 307, true, "http://a.example/x", "http://A.EXAMPLE/y",
         std::nullopt},
        {"303 turns the form into a GET", 303, true, "http://a.example/x", "http://b.example/y",
         std::nullopt},
        {"302 turns the form into a GET", 302, true, "http://a.example/x", "http://b.example/y",
         std::nullopt},
        {"307 of a GET to another host", 307, false, "http://a.example/x", "http://b.example/y",
         std::nullopt},
        {"a target that does not parse is left to libcurl", 302, false, "https://a.example/x",
         "http://[::1/", std::nullopt},
    };
    curl_ready();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redirect_refusal(c.status, c.posting, c.from, c.location), c.refusal);
    }
}

// Answers one connection with `response` as it stands, byte for byte: a header block
// that a server library would not write, such as one with folded lines.
class RawServer {
public:
    explicit RawServer(std::string response) : response_(std::move(response)) {
        if (!socket_.listen()) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { socket_.answer_once(response_); });
    }
    ~RawServer() {
        socket_.shut_down();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port()) + "/"; }

private:
    std::string response_;
    test::LoopbackSocket socket_;
    std::thread thread_;
};

TEST(HttpHeaders, FoldedLinesContinueTheValueBeforeThem) {
    struct Case {
        const char* name;
        std::string head;  // the header lines between the status line and the blank line
        std::string asked;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"one folded line", "X-Note: one\r\n two\r\n", "X-Note", "one two"},
        {"tabs and blanks around the pieces", "X-Note: one \r\n\t two \t\r\n", "X-Note", "one two"},
        {"several folded lines", "X-Note: a\r\n b\r\n  c\r\n", "X-Note", "a b c"},
        {"a blank continuation adds nothing", "X-Note: one\r\n \r\n", "X-Note", "one"},
        {"an empty value continued", "X-Note:\r\n two\r\n", "X-Note", "two"},
        {"the next header ends the value", "X-Note: one\r\n two\r\nX-Other: three\r\n", "X-Note",
         "one two"},
        {"a folded line is no header of its own", "X-Note: one\r\n X-Fake: two\r\n", "X-Fake",
         std::nullopt},
        {"the first of two headers of a name", "X-Note: first\r\n more\r\nX-Note: second\r\n",
         "x-note", "first more"},
    };
    curl_ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server("HTTP/1.1 200 OK\r\n" + c.head +
                         "Content-Length: 2\r\nConnection: close\r\n\r\nok");
        Client client(false);
        Sent sent = client.get(server.url());
        ASSERT_TRUE(sent.response) << sent.error;
        EXPECT_EQ(sent.response->header(c.asked), c.value);
        EXPECT_EQ(sent.response->header("Content-Length"), "2");
        EXPECT_EQ(sent.response->read_all(), "ok");
    }
}

}  // namespace
}  // namespace tk
