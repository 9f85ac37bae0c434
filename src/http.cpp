#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string_view>

#include "log.h"
#include "platform_network.h"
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

// libcurl's handles, each released by its own clean-up.
template <auto cleanup>
struct Cleanup {
    template <class Handle>
    void operator()(Handle* handle) const noexcept {
        cleanup(handle);
    }
};
using EasyHandle = std::unique_ptr<CURL, Cleanup<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Cleanup<curl_multi_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, Cleanup<curl_url_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Cleanup<curl_slist_free_all>>;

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

// The header block of the latest response, built from the lines that the header
// callback hands over: interim responses and the redirects that libcurl follows come
// first, each replacing the one before.
class ResponseHead {
public:
    void clear() {
        lines_.clear();
        status_ = 0;
        location_ = false;
        final_ = false;
    }

    // Takes one line as libcurl hands it, line end included. True when the line ends the
    // block of a redirect that libcurl is about to follow.
    bool add(std::string_view line) {
        if (final_) return false;  // trailers of a chunked body
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new response: an interim one or a redirect that libcurl follows came
            // before.
            lines_.clear();
            status_ = status_of(line);
            location_ = false;
            return false;
        }
        if (line.empty()) {
            // libcurl follows a 3xx with a Location and skips 1xx, so any other block is
            // the one whose body comes next.
            bool interim = status_ >= 100 && status_ < 200;
            bool followed = status_ >= 300 && status_ < 400 && location_;
            if (!interim && !followed) final_ = true;
            return followed;
        }
        if (line.size() > 9 && equals_nocase(line.substr(0, 9), "location:") &&
            !trim_http(line.substr(9)).empty())
            location_ = true;
        lines_.append(line);
        lines_.push_back('\n');
        return false;
    }

    // The status of the latest status line; 0 before one came.
    int status() const { return status_; }
    // The block belongs to the response whose body is delivered, or is the last one to
    // come; lines after it are trailers.
    bool is_final() const { return final_; }
    void make_final() { final_ = true; }
    std::optional<std::string> header(std::string_view name) const {
        return header_in(lines_, name);
    }

private:
    std::string lines_;  // one "name: value" line per '\n'
    int status_ = 0;
    bool location_ = false;  // a Location header with a value
    bool final_ = false;
};

// Where the write callback puts body bytes: straight into the reader's buffer (the
// window) while a read runs, and what does not fit there into an overflow that the next
// read takes first. The overflow holds at most one callback's worth, since a callback
// that finds it not yet read is refused and pauses the transfer.
class BodyBuffer {
public:
    bool has_overflow() const { return overflow_at_ < overflow_.size(); }

    // Moves overflow bytes to the start of `to`; returns their count.
    std::size_t take(std::span<char> to) {
        std::size_t n = std::min(to.size(), overflow_.size() - overflow_at_);
        if (n == 0) return 0;
        std::memcpy(to.data(), overflow_.data() + overflow_at_, n);
        overflow_at_ += n;
        if (overflow_at_ == overflow_.size()) {
            overflow_.clear();
            overflow_at_ = 0;
        }
        return n;
    }

    // Deliveries fill `window` from its start until close.
    void open(std::span<char> window) {
        window_ = window;
        filled_ = 0;
    }
    bool has_room() const { return filled_ < window_.size(); }
    std::size_t filled() const { return filled_; }
    // Ends the window; returns how many bytes were placed in it.
    std::size_t close() {
        std::size_t n = filled_;
        window_ = {};
        filled_ = 0;
        return n;
    }

    // Places the bytes of one callback, the window first. False, and nothing taken,
    // while the overflow is not yet read.
    bool deliver(const char* data, std::size_t size) {
        if (has_overflow()) return false;
        std::size_t k = std::min(size, window_.size() - filled_);
        if (k > 0) {
            std::memcpy(window_.data() + filled_, data, k);
            filled_ += k;
        }
        if (k < size) {
            overflow_.assign(data + k, size - k);
            overflow_at_ = 0;
        }
        return true;
    }

    void clear() {
        overflow_.clear();
        overflow_at_ = 0;
        close();
    }

private:
    std::span<char> window_;
    std::size_t filled_ = 0;
    std::string overflow_;
    std::size_t overflow_at_ = 0;
};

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

// The libcurl side of one Client: the handles, which live as long as the Client so that
// the connection cache, the cookie engine and the buffers are reused, and the request
// that is open, if any, with the loop that drives it.
class CurlState {
public:
    // Throws Fatal when libcurl cannot make or set up its handles.
    explicit CurlState(bool cookie_store);
    ~CurlState() { release(); }
    CurlState(const CurlState&) = delete;
    CurlState& operator=(const CurlState&) = delete;

    // A request was sent and its Response not yet destroyed.
    bool is_open() const { return open_; }
    // Sends the request (`form` already encoded, or null for a GET) and runs it until the
    // head of the final response is known. Nullopt then, with the request open;
    // otherwise why it failed, with nothing left open.
    std::optional<std::string> open_request(const std::string& url, const std::string* form);
    // The final response's status, once open_request succeeded.
    int final_status() const;
    const ResponseHead& head() const { return head_; }
    ReadResult read(std::span<char> buffer);
    // Ends the open request, aborting its transfer when unfinished.
    void release();

private:
    void start();
    void finish(CURLcode code, std::string_view text = {});
    void detach();
    void collect();
    template <class Goal>
    void drive(Goal goal);
    void take_ready();
    std::optional<std::string> refusal_of_redirect() const;
    bool on_header(std::string_view line);
    std::size_t on_body(const char* data, std::size_t size);

    static int socket_callback(void*, curl_socket_t socket, curlsocktype purpose) noexcept;
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) noexcept;
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count,
                                      void* self) noexcept;

    // Released in the reverse order: the easy handle first, then the multi handle, and
    // what the easy handle points to after both.
    HeaderList headers_;
    UrlHandle url_check_;  // parses each address first, so that a bad one fails with why
    char errbuf_[CURL_ERROR_SIZE] = {};
    MultiHandle multi_;
    EasyHandle easy_;

    bool open_ = false;
    bool attached_ = false;  // the easy handle is in the multi handle
    bool done_ = false;      // libcurl finished the transfer, with `result_`
    CURLcode result_ = CURLE_OK;
    std::string failure_;
    bool posting_ = false;  // the request that the latest response answers carried the form
    std::string refusal_;   // why a redirect was not followed, when one was refused
    bool paused_ = false;   // the write callback paused the transfer
    bool discard_ = false;  // the transfer is being abandoned; body bytes are dropped
    ResponseHead head_;
    BodyBuffer body_;
};

// The empty "Expect:" stops libcurl from adding "Expect: 100-continue" to larger posts;
// it adds no header of its own.
CurlState::CurlState(bool cookie_store)
    : headers_(curl_slist_append(nullptr, "Expect:")),
      url_check_(curl_url()),
      multi_(curl_multi_init()),
      easy_(curl_easy_init()) {
    if (!easy_ || !multi_ || !url_check_ || !headers_)
        throw Fatal{"Cannot create the HTTP client: out of memory"};

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), option, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_WRITEFUNCTION, &CurlState::write_callback);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &CurlState::header_callback);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_HTTPHEADER, headers_.get());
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
    set(CURLOPT_SOCKOPTFUNCTION, &CurlState::socket_callback);
    if (platform::use_system_certificate_store())
        set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // The empty file name turns the cookie engine on without reading any file; with no
    // cookie jar set nothing is ever written.
    if (cookie_store) set(CURLOPT_COOKIEFILE, "");
    if (rc != CURLE_OK)
        throw Fatal{std::string("Cannot set up the HTTP client: ") + curl_easy_strerror(rc)};
}

std::optional<std::string> CurlState::open_request(const std::string& url,
                                                   const std::string* form) {
    if (CURLUcode uc = curl_url_set(url_check_.get(), CURLUPART_URL, url.c_str(), 0);
        uc != CURLUE_OK)
        return curl_url_strerror(uc);

    CURL* easy = easy_.get();
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK && form) {
        rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(form->size()));
        // Copied, so that a re-send after a redirect or on a fresh connection does not
        // depend on the caller's string.
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, form->c_str());
    } else if (rc == CURLE_OK) {
        rc = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return curl_easy_strerror(rc);

    start();
    posting_ = form != nullptr;
    if (CURLMcode mc = curl_multi_add_handle(multi_.get(), easy); mc != CURLM_OK)
        return curl_multi_strerror(mc);
    attached_ = true;
    open_ = true;

    drive([this] { return head_.is_final(); });
    // A 3xx with a Location that libcurl did not follow after all ended cleanly.
    if (!head_.is_final() && done_ && result_ == CURLE_OK && head_.status() != 0)
        head_.make_final();
    if (head_.is_final()) return std::nullopt;
    std::string why = result_ != CURLE_OK ? failure_ : "no response";
    release();
    return why;
}

int CurlState::final_status() const {
    // Where libcurl cannot tell, the status line of the final head stands in.
    long status = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0)
        return head_.status();
    return static_cast<int>(status);
}

ReadResult CurlState::read(std::span<char> buffer) {
    buffer = buffer.first(std::min(buffer.size(), chunk_size));
    std::size_t n = body_.take(buffer);
    if (!done_ && n < buffer.size() && !body_.has_overflow()) {
        body_.open(buffer.subspan(n));
        if (paused_) {
            // Resuming hands libcurl's held bytes straight to the callback.
            paused_ = false;
            CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
            if (rc != CURLE_OK) finish(rc);
        }
        if (!done_ && n == 0 && body_.filled() == 0) drive([this] { return body_.filled() > 0; });
        // Fill the rest with what libcurl can hand over without waiting: a chunk per
        // read, not per callback, halves the reads, writes and progress lines.
        take_ready();
        n += body_.close();
    }
    if (n > 0) return {n, ReadStatus::ok, {}};
    if (!done_) return {0, ReadStatus::ok, {}};
    if (result_ == CURLE_OK) return {0, ReadStatus::end, {}};
    return {0, ReadStatus::failed, failure_};
}

void CurlState::release() {
    detach();
    open_ = false;
    body_.clear();
}

void CurlState::start() {
    done_ = false;
    result_ = CURLE_OK;
    failure_.clear();
    head_.clear();
    refusal_.clear();
    body_.clear();
    paused_ = false;
    discard_ = false;
    errbuf_[0] = '\0';
}

void CurlState::finish(CURLcode code, std::string_view text) {
    done_ = true;
    result_ = code;
    if (code != CURLE_OK) {
        std::string_view reason = trim_http(errbuf_);
        if (!refusal_.empty())
            failure_ = refusal_;
        else if (!text.empty())
            failure_ = text;
        else if (!reason.empty())
            failure_ = reason;
        else
            failure_ = curl_easy_strerror(code);
    }
    detach();
}

void CurlState::detach() {
    if (!attached_) return;
    if (paused_) {
        // Resumed before removal, so that neither the bytes libcurl holds nor its pause
        // can outlive this transfer; the callback drops what it is handed. A failed
        // resume is passed over, since the removal ends the transfer either way.
        discard_ = true;
        paused_ = false;
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    // Removing an unfinished transfer aborts it and closes its connection. It fails only
    // for a handle that is not in the multi handle or a call from inside a callback,
    // and neither happens here.
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
}

void CurlState::collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
            finish(msg->data.result);
            return;
        }
    }
}

// Runs the transfer until `goal` holds or it ends. Waits on the sockets only after a
// round that did not reach the goal, so data that libcurl already holds costs no extra
// system call.
template <class Goal>
void CurlState::drive(Goal goal) {
    for (;;) {
        int running = 0;
        CURLMcode rc = curl_multi_perform(multi_.get(), &running);
        if (rc != CURLM_OK) return finish(CURLE_RECV_ERROR, curl_multi_strerror(rc));
        if (running == 0) collect();
        if (done_ || goal()) return;
        // The bound only makes the loop look again; libcurl shortens it to its own
        // timers.
        rc = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        if (rc != CURLM_OK) return finish(CURLE_RECV_ERROR, curl_multi_strerror(rc));
    }
}

// Lets libcurl deliver what it can without waiting on the sockets, until the reader's
// buffer is full or nothing more comes.
void CurlState::take_ready() {
    while (!done_ && body_.has_room() && !paused_ && !body_.has_overflow()) {
        std::size_t before = body_.filled();
        int running = 0;
        if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return;
        if (running == 0) collect();
        if (body_.filled() == before) return;
    }
}

// Why the redirect that the latest response asks for must not be followed, or nullopt.
std::optional<std::string> CurlState::refusal_of_redirect() const {
    std::optional<std::string> location = head_.header("Location");
    char* current = nullptr;
    if (!location || curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
        !current)
        return std::nullopt;
    return redirect_refusal(head_.status(), posting_, current, *location);
}

// False ends the transfer.
bool CurlState::on_header(std::string_view line) {
    if (!head_.add(line)) return true;
    if (std::optional<std::string> why = refusal_of_redirect()) {
        refusal_ = std::move(*why);
        return false;  // before libcurl follows
    }
    // libcurl turns a post into a GET for these, as browsers do.
    if (head_.status() != 307 && head_.status() != 308) posting_ = false;
    return true;
}

std::size_t CurlState::on_body(const char* data, std::size_t size) {
    // libcurl delivers no body of a response that it follows.
    head_.make_final();
    if (discard_) return size;
    if (!body_.deliver(data, size)) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    return size;
}

// libcurl sets the idle time and the interval but, before 8.9, not the number of
// probes, which the system would take from its own settings.
int CurlState::socket_callback(void*, curl_socket_t socket, curlsocktype purpose) noexcept {
    if (purpose == CURLSOCKTYPE_IPCXN)
        platform::limit_keepalive(static_cast<unsigned long long>(socket), keepalive_probes,
                                  keepalive_idle + keepalive_interval * keepalive_probes);
    return CURL_SOCKOPT_OK;
}

std::size_t CurlState::header_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) noexcept {
    std::size_t n = size * count;
    try {
        return static_cast<CurlState*>(self)->on_header(std::string_view(data, n)) ? n : 0;
    } catch (...) {
        return 0;  // makes libcurl fail the transfer
    }
}

std::size_t CurlState::write_callback(char* data, std::size_t size, std::size_t count,
                                      void* self) noexcept {
    try {
        return static_cast<CurlState*>(self)->on_body(data, size * count);
    } catch (...) {
        return CURL_WRITEFUNC_ERROR;
    }
}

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
    return curl_->head().header(name);
}

ReadResult Response::Read(std::span<char> buffer) { return curl_->read(buffer); }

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

Client::Client(bool cookie_store) : curl_(std::make_unique<CurlState>(cookie_store)) {}

Client::~Client() { assert(!curl_->is_open() && "a Response must be destroyed before its Client"); }

Sent Client::get(const std::string& url) { return send("Get", url, nullptr); }

Sent Client::post_form(const std::string& url, const std::string& body) {
    return send("Post", url, &body);
}

Sent Client::send(std::string_view method, const std::string& url, const std::string* body) {
    auto failed = [&](std::string_view why) {
        std::string text(method);
        text += " \"";
        text += hide_password(url);
        text += "\": ";
        text += why;
        return Sent{nullptr, std::move(text)};
    };
    assert(!curl_->is_open() && "the previous Response of this Client is still open");
    if (curl_->is_open()) return failed("the previous response of this client is still open");

    // Checked here because libcurl, left to itself, guesses "http" for a URL that has
    // no scheme.
    std::string scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https")
        return failed("unsupported protocol scheme \"" + scheme + "\"");
    if (std::optional<std::string> why = curl_->open_request(url, body)) return failed(*why);
    return Sent{std::unique_ptr<Response>(new Response(*curl_, curl_->final_status())), {}};
}

}  // namespace tk
