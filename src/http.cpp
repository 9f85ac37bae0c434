#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string_view>

#include "log.h"
#include "platform.h"
#include "text.h"
#include "url.h"

namespace tk {
namespace {

// HTTP's blanks around a header value; line ends are cut off before.
constexpr std::string_view http_blanks = " \t\r\n";

// Seconds of silence before the first keep-alive probe, seconds between probes, and
// how many may go unanswered: a dead peer is noticed after at most 5 minutes.
constexpr int keepalive_idle = 60;
constexpr int keepalive_interval = 30;
constexpr int keepalive_probes = 8;

std::string_view trim_http(std::string_view text) { return trim(text, http_blanks); }

// The scheme of an absolute URL, lower-cased; empty when the text does not start with
// one. Checked here because libcurl accepts a digit first and so would read
// "127.0.0.1:8080/x" as a scheme.
std::string scheme_of(std::string_view url) {
    std::size_t end = scheme_length(url);
    return end == 0 ? std::string() : lower_ascii(url.substr(0, end));
}

// The three-digit code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 404".
int status_of(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    std::string_view rest = trim_http(line.substr(space + 1));
    if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2])) return 0;
    return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// First value of the named header in a block of "name: value" lines, the name matched
// without regard to case.
std::optional<std::string> header_in(std::string_view head, std::string_view name) {
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        std::size_t colon = line.find(':');
        if (line.empty() || is_space(line.front()) || colon == std::string_view::npos ||
            !equals_nocase(line.substr(0, colon), name))
            continue;
        std::string value(trim_http(line.substr(colon + 1)));
        // Obsolete line folding: continuation lines start with a blank.
        while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) {
            end = head.find('\n');
            std::string_view more = trim_http(head.substr(0, end));
            head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
            if (more.empty()) continue;
            if (!value.empty()) value.push_back(' ');
            value.append(more);
        }
        return value;
    }
    return std::nullopt;
}

struct UrlCleanup {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Scheme, host and port of an absolute URL as libcurl reads it; nullopt when it does
// not parse.
struct Origin {
    std::string scheme, host, port;
};

std::optional<Origin> origin_of(CURLU* url) {
    Origin origin;
    auto part = [url](CURLUPart which, std::string& into, unsigned flags) {
        char* text = nullptr;
        if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return false;
        into = lower_ascii(text);
        curl_free(text);
        return true;
    };
    if (!part(CURLUPART_SCHEME, origin.scheme, 0) || !part(CURLUPART_HOST, origin.host, 0) ||
        !part(CURLUPART_PORT, origin.port, CURLU_DEFAULT_PORT))
        return std::nullopt;
    return origin;
}

}  // namespace

// Going from https to http would send the session cookie in clear text, and a 307 or
// 308 re-sends the form, password and all, to wherever it points.
std::optional<std::string> redirect_refusal(int status, bool posting, std::string_view from,
                                            std::string_view location) {
    // Resolved as libcurl resolves it when it follows.
    const std::string from_text(from), location_text(location);
    UrlHandle here_url(curl_url()), there_url(curl_url());
    if (!here_url || !there_url ||
        curl_url_set(here_url.get(), CURLUPART_URL, from_text.c_str(), 0) != CURLUE_OK ||
        curl_url_set(there_url.get(), CURLUPART_URL, from_text.c_str(), 0) != CURLUE_OK ||
        curl_url_set(there_url.get(), CURLUPART_URL, location_text.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::optional<Origin> here = origin_of(here_url.get()), there = origin_of(there_url.get());
    if (!here || !there) return std::nullopt;
    bool keeps_method = status == 307 || status == 308;
    bool other_origin =
        here->scheme != there->scheme || here->host != there->host || here->port != there->port;
    std::string why;
    if (here->scheme == "https" && there->scheme == "http")
        why = "redirect from https to http refused: ";
    else if (posting && keeps_method && other_origin)
        why = "redirect of the form to another origin refused: ";
    else
        return std::nullopt;
    char* target = nullptr;
    if (curl_url_get(there_url.get(), CURLUPART_URL, &target, 0) == CURLUE_OK) {
        why += hide_password(target);
        curl_free(target);
    }
    return why;
}

namespace detail {

// Everything of one Client that libcurl touches. The handles live as long as the
// Client so that the connection cache, the cookie engine and the buffers are reused;
// the rest describes the request that is open, if any.
struct CurlState {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    bool open = false;      // a request was sent and its Response not yet destroyed
    bool attached = false;  // the easy handle is in the multi handle
    bool done = false;      // libcurl finished the transfer, with `result`
    CURLcode result = CURLE_OK;
    std::string failure;

    // The header block of the latest response, one "name: value" line per '\n'.
    std::string head;
    int head_status = 0;
    bool head_location = false;
    bool head_final = false;  // `head` belongs to the response whose body is delivered
    bool posting = false;     // the request that the latest response answers carried the form
    std::string refusal;      // why a redirect was not followed, when one was refused

    // The reader's buffer while Read runs; the write callback fills it directly.
    char* out = nullptr;
    std::size_t cap = 0;
    std::size_t filled = 0;
    // What a callback delivered beyond the reader's buffer: at most one callback's worth,
    // since the next callback pauses the transfer while this is not yet read.
    std::string pending;
    std::size_t pending_at = 0;
    bool paused = false;
    bool discard = false;  // the transfer is being abandoned; body bytes are dropped

    CurlState() = default;
    CurlState(const CurlState&) = delete;
    CurlState& operator=(const CurlState&) = delete;
    ~CurlState() {
        release();
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (url) curl_url_cleanup(url);
        if (headers) curl_slist_free_all(headers);
    }

    std::size_t pending_size() const { return pending.size() - pending_at; }

    void start() {
        done = false;
        result = CURLE_OK;
        failure.clear();
        head.clear();
        head_status = 0;
        head_location = false;
        head_final = false;
        refusal.clear();
        out = nullptr;
        cap = filled = 0;
        pending.clear();
        pending_at = 0;
        paused = false;
        discard = false;
        errbuf[0] = '\0';
    }

    void finish(CURLcode code, std::string_view text = {}) {
        done = true;
        result = code;
        if (code != CURLE_OK) {
            std::string_view detail = trim_http(errbuf);
            if (!refusal.empty())
                failure = refusal;
            else if (!text.empty())
                failure = text;
            else if (!detail.empty())
                failure = detail;
            else
                failure = curl_easy_strerror(code);
        }
        detach();
    }

    void detach() {
        if (!attached) return;
        if (paused) {
            // Resumed before removal, so that neither the bytes libcurl holds nor its
            // pause can outlive this transfer; the callback drops what it is handed.
            discard = true;
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        // Removing an unfinished transfer aborts it and closes its connection.
        curl_multi_remove_handle(multi, easy);
        attached = false;
    }

    void release() {
        detach();
        open = false;
        pending.clear();
        pending_at = 0;
        out = nullptr;
        cap = filled = 0;
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                finish(msg->data.result);
                return;
            }
        }
    }

    // Runs the transfer until `goal` holds or it ends. Waits on the sockets only after
    // a round that did not reach the goal, so data that libcurl already holds costs no
    // extra system call.
    template <class Goal>
    void drive(Goal goal) {
        for (;;) {
            int running = 0;
            CURLMcode rc = curl_multi_perform(multi, &running);
            if (rc != CURLM_OK) return finish(CURLE_RECV_ERROR, curl_multi_strerror(rc));
            if (running == 0) collect();
            if (done || goal()) return;
            // The bound only makes the loop look again; libcurl shortens it to its own
            // timers.
            rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (rc != CURLM_OK) return finish(CURLE_RECV_ERROR, curl_multi_strerror(rc));
        }
    }

    // Lets libcurl deliver what it can without waiting on the sockets, until the
    // reader's buffer is full or nothing more comes.
    void take_ready() {
        while (!done && filled < cap && !paused && pending_size() == 0) {
            std::size_t before = filled;
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) return;
            if (running == 0) collect();
            if (filled == before) return;
        }
    }

    // Why the redirect that the latest response asks for must not be followed, or
    // nullopt.
    std::optional<std::string> refuse_redirect() const {
        std::optional<std::string> location = header_in(head, "Location");
        char* current = nullptr;
        if (!location || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
            !current)
            return std::nullopt;
        return redirect_refusal(head_status, posting, current, *location);
    }

    // libcurl sets the idle time and the interval but, before 8.9, not the number of
    // probes, which the system would take from its own settings.
    static int on_socket(void*, curl_socket_t socket, curlsocktype purpose) noexcept {
        if (purpose == CURLSOCKTYPE_IPCXN)
            platform::limit_keepalive(static_cast<unsigned long long>(socket), keepalive_probes,
                                      keepalive_idle + keepalive_interval * keepalive_probes);
        return CURL_SOCKOPT_OK;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                                 void* user) noexcept {
        auto& t = *static_cast<CurlState*>(user);
        std::size_t n = size * count;
        try {
            if (t.head_final) return n;  // trailers of a chunked body
            std::string_view line(data, n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            if (line.starts_with("HTTP/")) {
                // A new response: an interim one or a redirect that libcurl follows
                // came before.
                t.head.clear();
                t.head_status = status_of(line);
                t.head_location = false;
            } else if (line.empty()) {
                // libcurl follows a 3xx with a Location and skips 1xx, so any other
                // block is the one whose body comes next.
                bool interim = t.head_status >= 100 && t.head_status < 200;
                bool followed = t.head_status >= 300 && t.head_status < 400 && t.head_location;
                if (!interim && !followed) t.head_final = true;
                if (followed) {
                    if (auto why = t.refuse_redirect()) {
                        t.refusal = std::move(*why);
                        return 0;  // ends the transfer before libcurl follows
                    }
                    // libcurl turns a post into a GET for these, as browsers do.
                    if (t.head_status != 307 && t.head_status != 308) t.posting = false;
                }
            } else {
                if (line.size() > 9 && equals_nocase(line.substr(0, 9), "location:") &&
                    !trim_http(line.substr(9)).empty())
                    t.head_location = true;
                t.head.append(line);
                t.head.push_back('\n');
            }
            return n;
        } catch (...) {
            return 0;  // makes libcurl fail the transfer
        }
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
        auto& t = *static_cast<CurlState*>(user);
        std::size_t n = size * count;
        try {
            // libcurl delivers no body of a response that it follows.
            t.head_final = true;
            if (t.discard) return n;
            if (t.pending_size() > 0) {
                t.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            std::size_t k = std::min(n, t.cap - t.filled);
            if (k > 0) {
                std::memcpy(t.out + t.filled, data, k);
                t.filled += k;
            }
            if (k < n) {
                t.pending.assign(data + k, n - k);
                t.pending_at = 0;
            }
            return n;
        } catch (...) {
            return CURL_WRITEFUNC_ERROR;
        }
    }
};

}  // namespace detail

using detail::CurlState;

CurlGlobal::CurlGlobal() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw Fatal{std::string("Cannot initialise libcurl: ") + curl_easy_strerror(rc)};
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

Response::Response(CurlState& curl, int status) : curl_(&curl), status_(status) {}

Response::~Response() { curl_->release(); }

std::optional<std::string> Response::header(std::string_view name) const {
    return header_in(curl_->head, name);
}

ReadResult Response::Read(std::span<char> buffer) {
    CurlState& t = *curl_;
    buffer = buffer.first(std::min(buffer.size(), chunk_size));
    std::size_t n = 0;
    if (t.pending_size() > 0) {
        n = std::min(buffer.size(), t.pending_size());
        std::memcpy(buffer.data(), t.pending.data() + t.pending_at, n);
        t.pending_at += n;
        if (t.pending_at == t.pending.size()) {
            t.pending.clear();
            t.pending_at = 0;
        }
    }
    if (!t.done && n < buffer.size() && t.pending_size() == 0) {
        t.out = buffer.data() + n;
        t.cap = buffer.size() - n;
        t.filled = 0;
        if (t.paused) {
            // Resuming hands libcurl's held bytes straight to the callback.
            t.paused = false;
            CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK) t.finish(rc);
        }
        if (!t.done && n == 0 && t.filled == 0) t.drive([&t] { return t.filled > 0; });
        // Fill the rest with what libcurl can hand over without waiting: a chunk per
        // read, not per callback, halves the reads, writes and progress lines.
        t.take_ready();
        n += t.filled;
        t.out = nullptr;
        t.cap = t.filled = 0;
    }
    if (n > 0) return {n, ReadStatus::ok, {}};
    if (!t.done) return {0, ReadStatus::ok, {}};
    if (t.result == CURLE_OK) return {0, ReadStatus::end, {}};
    return {0, ReadStatus::failed, t.failure};
}

std::optional<std::string> Response::read_all(std::string& body, std::size_t limit) {
    body.clear();
    const std::string too_large = "larger than " + std::to_string(limit >> 20) + " MiB";
    for (;;) {
        std::size_t had = body.size();
        if (had > limit) return too_large;
        body.resize(had + chunk_size);
        ReadResult r = Read(std::span<char>(body.data() + had, chunk_size));
        body.resize(had + r.count);
        if (body.size() > limit) return too_large;
        if (r.status == ReadStatus::end) return std::nullopt;
        if (r.status == ReadStatus::failed) return r.error;
    }
}

std::string Response::read_all() {
    std::string body;
    read_all(body);
    return body;
}

Client::Client(bool cookie_store) : curl_(std::make_unique<CurlState>()) {
    CurlState& t = *curl_;
    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    t.url = curl_url();
    // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to larger
    // posts; it adds no header of its own.
    t.headers = curl_slist_append(nullptr, "Expect:");
    if (!t.easy || !t.multi || !t.url || !t.headers)
        throw Fatal{"Cannot create the HTTP client: out of memory"};

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_WRITEFUNCTION, &CurlState::on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_HEADERFUNCTION, &CurlState::on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_HTTPHEADER, t.headers);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_BUFFERSIZE, static_cast<long>(chunk_size));
    // A proxy's CONNECT reply would otherwise look like a response to the header
    // callback.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl sends with MSG_NOSIGNAL, so SIGPIPE needs no handler swapping around
    // every call, which costs system calls on each round.
    set(CURLOPT_NOSIGNAL, 1L);
    // A peer that vanishes (a power cut, a NAT that forgot the connection) sends no
    // reset, and a read would wait for it for ever: the system's own keep-alive, when
    // on at all, gives up after some two hours. Probes after a minute of silence and
    // every half minute after that end the transfer within minutes as a failed read;
    // a server that is alive answers them however long it takes to reply, and the
    // probes keep a NAT's state of a quiet connection fresh.
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(keepalive_idle));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(keepalive_interval));
    set(CURLOPT_SOCKOPTFUNCTION, &CurlState::on_socket);
    if (platform::use_system_certificate_store())
        set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // The empty file name turns the cookie engine on without reading any file; with no
    // cookie jar set nothing is ever written.
    if (cookie_store) set(CURLOPT_COOKIEFILE, "");
    if (rc != CURLE_OK)
        throw Fatal{std::string("Cannot set up the HTTP client: ") + curl_easy_strerror(rc)};
}

Client::~Client() { assert(!curl_->open && "a Response must be destroyed before its Client"); }

Sent Client::get(const std::string& url) { return send("Get", url, nullptr); }

Sent Client::post_form(const std::string& url, const std::string& body) {
    return send("Post", url, &body);
}

Sent Client::send(std::string_view method, const std::string& url, const std::string* body) {
    CurlState& t = *curl_;
    auto failed = [&](std::string_view why) {
        std::string text(method);
        text += " \"";
        text += hide_password(url);
        text += "\": ";
        text += why;
        return Sent{nullptr, std::move(text)};
    };
    assert(!t.open && "the previous Response of this Client is still open");
    if (t.open) return failed("the previous response of this client is still open");

    // Checked here because libcurl, left to itself, guesses "http" for a URL that has
    // no scheme.
    std::string scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https")
        return failed("unsupported protocol scheme \"" + scheme + "\"");
    if (CURLUcode uc = curl_url_set(t.url, CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
        return failed(curl_url_strerror(uc));

    CURLcode rc = curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK && body) {
        rc = curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body->size()));
        // Copied, so that a re-send after a redirect or on a fresh connection does not
        // depend on the caller's string.
        if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    } else if (rc == CURLE_OK) {
        rc = curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return failed(curl_easy_strerror(rc));

    t.start();
    t.posting = body != nullptr;
    if (CURLMcode mc = curl_multi_add_handle(t.multi, t.easy); mc != CURLM_OK)
        return failed(curl_multi_strerror(mc));
    t.attached = true;
    t.open = true;

    t.drive([&t] { return t.head_final; });
    // A 3xx with a Location that libcurl did not follow after all ended cleanly.
    if (!t.head_final && t.done && t.result == CURLE_OK && t.head_status != 0) t.head_final = true;
    if (!t.head_final) {
        std::string why = t.result != CURLE_OK ? t.failure : "no response";
        t.release();
        return failed(why);
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = t.head_status;
    return Sent{std::unique_ptr<Response>(new Response(t, static_cast<int>(status))), {}};
}

}  // namespace tk
