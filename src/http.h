// The run's HTTP client: GET and form POST over one kept-alive connection, with the
// response body read as a stream.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream.h"

namespace tk {

// Initialises libcurl for the process and cleans it up at the end; one instance lives
// for the whole run, made before any Client. Throws Fatal when libcurl cannot start.
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

namespace detail {
class CurlState;  // the libcurl side of a Client
}

// A response whose status and headers have arrived; the body follows through Read.
// It borrows its Client's connection: destroy it before the next request of that
// Client, and before the Client itself.
class Response : public ReadableStream {
public:
    ~Response() override;  // releases the transfer, aborting it when unfinished
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // Final status, after redirects.
    int status() const { return status_; }
    // First value of the named header of the final response, the name matched
    // without regard to case; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // Body bytes, at most 32768 per read: ok with a count of at least 1 (0 only for an
    // empty buffer) while data flows; then end with 0 after a clean end, or failed with
    // libcurl's text when the transfer broke (reset, fewer bytes than Content-Length,
    // broken chunked body). Either outcome repeats on later reads.
    ReadResult Read(std::span<char> buffer) override;
    // The rest of the body into `body`, which it replaces. Nullopt when the whole body
    // came; otherwise why not (the transfer's failure, or a body of more than `limit`
    // bytes, left unread past the limit), with the bytes so far kept in `body`.
    std::optional<std::string> read_all(std::string& body, std::size_t limit = max_reply_bytes);
    // The same, for a body that is known to be small, failures passed over. Used by
    // tests.
    std::string read_all();

private:
    friend class Client;
    Response(detail::CurlState& curl, int status);

    detail::CurlState* curl_;
    int status_;
};

// Outcome of sending a request: a response, or the text of the failure when none
// arrived.
struct Sent {
    std::unique_ptr<Response> response;
    std::string error;
};

// Why a redirect must not be followed, or nullopt when it may be. `status` and
// `location` come from the response that asks for it, `from` is the address that
// answered, and `posting` tells whether the request carried the form. Refused are a
// redirect from https to http, and a 307 or 308 of the form to another origin (scheme,
// host or port); the reason names the target, its password hidden. The target is
// resolved against `from` as libcurl resolves it when it follows; addresses that do
// not parse are left for libcurl to fail.
std::optional<std::string> redirect_refusal(int status, bool posting, std::string_view from,
                                            std::string_view location);

// One HTTP client for a whole run: a single libcurl transfer handle, so the
// connection is kept alive from the first request to the last. Follows up to 10
// redirects, http and https only, TLS verified, no time-outs, no request headers of
// its own. A redirect from https to http, and a 307 or 308 that would re-send a form to
// another origin (scheme, host or port), is not followed: the request fails with the
// reason. One request at a time: the Response of a request must be destroyed before
// the next one is sent. Failure texts read: Get "URL": reason (or Post).
class Client {
public:
    // cookie_store: keep the cookies that responses set, in memory only, and send
    // them back on later requests.
    explicit Client(bool cookie_store);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Both return once the final response's status and headers are known, before its
    // body is read.
    Sent get(const std::string& url);
    // `body` is already form-encoded; sent as application/x-www-form-urlencoded.
    Sent post_form(const std::string& url, const std::string& body);

private:
    Sent send(std::string_view method, const std::string& url, const std::string* body);

    std::unique_ptr<detail::CurlState> curl_;
};

}  // namespace tk
