/*
 * Answers the Tavro commands over HTTP or HTTPS on the loopback address and can misbehave on
 * demand. Each request reaches Impl::handle on a pool thread, is copied into a Recorded, waits out
 * any set delay and goes to a command, a backup file or a static answer. Entries, sessions,
 * backups and faults sit behind one mutex; command handlers copy what they need under it and build
 * the reply after releasing it. Large or broken bodies come from callbacks that run after the
 * handler has returned, so these own their data. stop wakes paused handlers before it joins the
 * listener.
 */
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tavrosim.h"

namespace tavrosim {

namespace {

constexpr const char* session_cookie = "tavrosid";
// Bodies above this size are written straight from the entry instead of
// being copied into the response.
constexpr std::size_t chunk_size = 64 * 1024;

// Sign and decimal digits, saturating; anything else reads as 0. The same
// reading the client applies, so ids sort the way the client counts them.
std::int64_t number(std::string_view text) {
    bool negative = false;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Catches both an empty text and a sign with nothing after it.
    if (at == text.size()) return 0;
    std::int64_t value = 0;
    bool saturated = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        // Scanning goes on after saturation because a later bad character still turns the whole
        // text into 0.
        if (saturated) continue;
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a 7 still fits and gives the maximum; for an 8 the limit drops to ...579,
        // so the value saturates.
        if (!negative && value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            value = std::numeric_limits<std::int64_t>::max();
            saturated = true;
        } else if (negative && value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            value = std::numeric_limits<std::int64_t>::min();
            saturated = true;
        } else {
            // Negative numbers are built downwards, because the minimum has no positive
            // counterpart to negate.
            value = value * 10 + (negative ? -digit : digit);
        }
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, an "A". A percent sign without two hex digits after it is kept
// as it stands, so "100%" passes through unchanged.
std::string decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// "a=1&b=2" in query or form syntax; a pair without "=" gets an empty value.
std::multimap<std::string, std::string> decode_pairs(std::string_view text) {
    std::multimap<std::string, std::string> pairs;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // A doubled or trailing "&" leaves an empty piece, which makes no pair.
        if (pair.empty()) continue;
        // Splits at the first "=", so the value may contain more of them: "t=a=b" gives "a=b".
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace(decode(pair, true), "");
        else
            pairs.emplace(decode(pair.substr(0, eq), true), decode(pair.substr(eq + 1), true));
    }
    return pairs;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Adds to the map it is given, so several Cookie headers end up together. Names and values are
// trimmed but not percent-decoded, unlike query pairs.
void decode_cookies(std::string_view header, std::multimap<std::string, std::string>& cookies) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        const std::string_view pair = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            cookies.emplace(std::string(pair), "");
        else
            cookies.emplace(std::string(trim(pair.substr(0, eq))),
                            std::string(trim(pair.substr(eq + 1))));
    }
}

// Comparing with both end iterators makes different lengths unequal. The unsigned parameters
// matter because tolower is undefined for negative values.
bool same_letters(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// A missing key and an empty value both come back as an empty string, so callers can't tell them
// apart.
std::string first(const std::multimap<std::string, std::string>& pairs, const std::string& key) {
    const auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
}

// "crm" becomes "/crm/", and an empty path becomes a single "/", because the inserted slash also
// serves as the last one.
std::string with_slashes(std::string path) {
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path.back() != '/') path += '/';
    return path;
}

// Returns the text with its quotes. Invalid UTF-8 is replaced instead of making dump throw, so odd
// file names still get a reply.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `name` is given capitalised ("Success", "IsPreview").
std::string key(KeyCase key_case, std::string_view name, bool list_item) {
    std::string out(name);
    auto lower = [&] {
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    switch (key_case) {
        // This case mixes two spellings: keys of the envelope are lowered ("success"), keys inside
        // list items stay capitalised ("IdTable").
        case KeyCase::usual:
            if (!list_item) lower();
            break;
        case KeyCase::capitalised: break;
        case KeyCase::lower: lower(); break;
        case KeyCase::upper:
            std::transform(out.begin(), out.end(), out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            break;
    }
    return json_string(out);
}

// raw_err goes in as ready JSON, so plain messages must bring their own quotes, as R"("use POST")"
// does. An empty one leaves the key out.
std::string failure_body(KeyCase key_case, const std::string& raw_err) {
    std::string body = "{" + key(key_case, "Success", false) + ":false";
    if (!raw_err.empty()) body += "," + key(key_case, "Err", false) + ":" + raw_err;
    return body + "}";
}

void send_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// Computes the body from the offset piece by piece: head, then the repeated unit, then tail.
// Without a size it runs until the client goes away. The callback holds a copy of the flood
// because it runs after the caller's reference may be gone.
void send_flood(httplib::Response& res, int status, const Flood& flood, const char* content_type) {
    res.status = status;
    res.set_chunked_content_provider(content_type, [flood](std::size_t offset,
                                                           httplib::DataSink& sink) {
        const bool endless = !flood.size;
        // With size 100, a head of 10 and a tail of 5 the middle ends at 95. If size is below head
        // plus tail, say 3, the result is 10: no middle, and both ends are sent whole.
        const std::size_t middle_end =
            endless
                ? std::numeric_limits<std::size_t>::max()
                : std::max(*flood.size, flood.head.size() + flood.tail.size()) - flood.tail.size();
        const std::string unit = flood.unit.empty() ? std::string(" ") : flood.unit;
        std::string chunk;
        std::size_t at = offset;
        while (chunk.size() < chunk_size) {
            if (at < flood.head.size()) {
                chunk += flood.head[at];
            } else if (at < middle_end) {
                chunk += unit[(at - flood.head.size()) % unit.size()];
            } else if (!endless && at - middle_end < flood.tail.size()) {
                chunk += flood.tail[at - middle_end];
            } else {
                break;
            }
            ++at;
        }
        if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
        // A chunk that isn't full means the end was reached. A body that ends exactly on a chunk
        // border gets one more call, which finds nothing to add and finishes here.
        if (chunk.size() < chunk_size) sink.done();
        return true;
    });
}

void send_text(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/plain");
}

// Builds one object of the result list; the file name stays a string even when numbers are asked
// for.
std::string list_item(const Entry& entry, KeyCase key_case, bool numbers) {
    auto value = [&](const std::string& text) {
        // A bare number is used only if it reads back as the same text: "42" loses its quotes,
        // while "007", "+5" and values beyond 64 bits keep them.
        if (numbers && !text.empty() && std::to_string(number(text)) == text) return text;
        return json_string(text);
    };
    std::string item = "{";
    item += key(key_case, "Id", true) + ":" + value(entry.id) + ",";
    item += key(key_case, "Folder", true) + ":" + value(entry.folder) + ",";
    item += key(key_case, "Filename", true) + ":" + json_string(entry.filename) + ",";
    item += key(key_case, "Size", true) + ":" + value(entry.size) + ",";
    item += key(key_case, "IsPreview", true) + ":" + value(entry.is_preview) + ",";
    item += key(key_case, "IdTable", true) + ":" + value(entry.id_table) + "}";
    return item;
}

// Finds the accepted socket that carries this request: httplib does not hand
// it out, so it is looked up among our descriptors by its two ports.
int socket_of(const httplib::Request& req) {
    std::error_code error;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(link.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        // Fails for descriptors that aren't sockets; the next call fails for the listening socket,
        // which has no peer.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        // A client inside the same process holds a socket with these two ports swapped, so it
        // isn't taken for ours.
        if (ntohs(l.sin_port) == req.local_port && ntohs(p.sin_port) == req.remote_port) return fd;
    }
    return -1;
}

// Ends the connection before a byte of the reply: httplib's own attempt to
// answer afterwards fails, and it closes the socket.
void reset_connection(const httplib::Request& req) {
    const int fd = socket_of(req);
    // With no socket found the connection stays up, and the 500 that serve prepares goes out
    // instead.
    if (fd < 0) return;
    // Lingering for zero seconds makes the later close abort the connection and drop unsent data
    // instead of ending it in the orderly way.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    shutdown(fd, SHUT_RDWR);
}

}  // namespace

// State shared by the public methods and the handlers. Helpers marked as running under the mutex
// expect the caller to hold it; it isn't recursive, so calling logged_in or pause with it held
// would deadlock.
struct Server::Impl {
    using Bytes = std::shared_ptr<const std::string>;
    using Key = std::pair<std::int64_t, std::string>;  // numeric id, then id text

    explicit Impl(Options o) : options(std::move(o)) {
        // Must come before api is built from it: "crm" gives "/crm/" and then "/crm/api/".
        options.base_path = with_slashes(options.base_path);
        api = options.base_path + "api/";
        std::random_device device;
        session_seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }

    Options options;
    std::string api;  // base path + "api/"
    std::uint64_t session_seed = 0;

    std::unique_ptr<httplib::Server> http;
    std::thread listener;
    // Zero until start binds; stop leaves the value in place.
    int bound_port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;  // cuts fault pauses short on stop
    // Guarded by the mutex like the data, so a handler about to pause can't miss the change.
    bool stopping = false;

    // Sorted by numeric id, which is the order getfiles pages in. Entries are immutable and
    // shared, so a handler can go on using one that was removed or replaced meanwhile.
    std::map<Key, std::shared_ptr<const Entry>> list;
    // Gives the numeric half of a Key for an id text. It must hold exactly the ids in list; insert
    // and erase change both.
    std::unordered_map<std::string, std::int64_t> numbers_by_id;
    // Full request path to status and body. A path found here wins over the same path in
    // flooded_statics.
    std::map<std::string, std::pair<int, std::string>> statics;
    std::map<std::string, Flood> flooded_statics;
    std::map<std::string, Bytes> backups;  // by file name
    // Tokens are only added, so a login stays valid as long as this object lives.
    std::set<std::string> sessions;
    std::uint64_t session_count = 0;
    // Grows with every request while recording is on, until clear_requests empties it.
    std::vector<Recorded> recorded;
    bool recording = true;
    Faults faults;
    BackupOptions backup;

    // ---- data, always under `mutex` ----

    void insert(Entry entry) {
        // emplace doesn't overwrite, so an entry with the same id has to go first; the new one
        // then replaces it.
        erase(entry.id);
        const std::int64_t value = number(entry.id);
        numbers_by_id.emplace(entry.id, value);
        // Built before the entry is moved. Inside the emplace call the order of arguments is open,
        // and the id could already have been moved away.
        Key k{value, entry.id};
        list.emplace(std::move(k), std::make_shared<const Entry>(std::move(entry)));
    }

    void erase(const std::string& id) {
        const auto it = numbers_by_id.find(id);
        if (it == numbers_by_id.end()) return;
        // Uses the number stored in the other map, so this has to precede the erase of that
        // record. An unknown id has already returned without effect.
        list.erase(Key{it->second, id});
        numbers_by_id.erase(it);
    }

    std::shared_ptr<const Entry> find(const std::string& id) const {
        const auto it = numbers_by_id.find(id);
        if (it == numbers_by_id.end()) return nullptr;
        // at would throw if the two maps disagreed; insert and erase keep them in step.
        return list.at(Key{it->second, id});
    }

    // Needs the mutex held. The count starts at 1, and each scrambling step is reversible, so
    // different counts give different tokens within one server. The buffer holds 16 hex digits and
    // the terminator.
    std::string new_session() {
        std::uint64_t state = session_seed ^ (++session_count * 0x9e3779b97f4a7c15ULL);
        state = (state ^ (state >> 31)) * 0xbf58476d1ce4e5b9ULL;
        char text[17];
        std::snprintf(text, sizeof text, "%016llx",
                      static_cast<unsigned long long>(state ^ (state >> 29)));
        sessions.insert(text);
        return text;
    }

    // ---- helpers for the handlers ----

    // Waits for `time` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds time) {
        if (time.count() <= 0) return true;
        std::unique_lock lock(mutex);
        // The wait releases the mutex, so other requests proceed. The predicate covers both
        // spurious wake-ups and a stop that came before the wait began.
        return !wake.wait_for(lock, time, [this] { return stopping; });
    }

    // Locks by itself. When the cookie is sent more than once, one valid token among them is
    // enough.
    bool logged_in(const Recorded& r) const {
        std::lock_guard lock(mutex);
        const auto [from, to] = r.cookies.equal_range(session_cookie);
        for (auto it = from; it != to; ++it)
            if (sessions.count(it->second)) return true;
        return false;
    }

    static Recorded describe(const httplib::Request& req) {
        Recorded r;
        r.method = req.method;
        // target is the path as sent, so r.path stays percent-encoded while req.path is decoded.
        // The file lookups below try both.
        const std::size_t mark = req.target.find('?');
        r.path = req.target.substr(0, mark);
        if (mark != std::string::npos) r.query = req.target.substr(mark + 1);
        r.params = decode_pairs(r.query);
        r.body = req.body;
        r.content_type = req.get_header_value("Content-Type");
        // Compares only the beginning, so a charset after the type is accepted. With other types
        // the form stays empty, and a login then finds no name or password.
        if (r.content_type.rfind("application/x-www-form-urlencoded", 0) == 0)
            r.form = decode_pairs(r.body);
        for (const auto& [name, value] : req.headers) {
            r.headers.emplace(name, value);
            if (same_letters(name, "Cookie")) decode_cookies(value, r.cookies);
        }
        return r;
    }

    // Sends `bytes` as a body, or misbehaves the way `fault` asks.
    void serve(const httplib::Request& req, httplib::Response& res, Bytes bytes,
               const ServeFault& fault, const char* content_type) {
        // Reset wins over status, and both are settled before bytes is touched, since download may
        // pass none for an id that doesn't exist.
        if (fault.reset) {
            reset_connection(req);
            send_text(res, 500, "reset\n");
            return;
        }
        if (fault.status) {
            send_text(res, *fault.status, "error " + std::to_string(*fault.status) + "\n");
            return;
        }
        res.status = 200;
        const std::size_t size = bytes->size();
        // A cut beyond the end is pulled back to the size, but cut_short stays true: with
        // close_after 500 and 300 bytes, everything is sent and then the connection drops.
        const std::size_t cut = std::min(fault.close_after.value_or(size), size);
        const bool cut_short = fault.close_after.has_value();
        const std::size_t stall_at = std::min(fault.stall_after.value_or(size), size);
        const bool stalls = fault.stall_after.has_value();
        const std::chrono::milliseconds stall = fault.stall;

        // Writes [from, to) and reports whether the connection took it.
        auto write = [bytes](std::size_t from, std::size_t to, httplib::DataSink& sink) {
            return from >= to || sink.write(bytes->data() + from, to - from);
        };

        // A chunked reply carries no Content-Length, so the client learns the end only from the
        // closing chunk.
        if (fault.no_length) {
            res.set_chunked_content_provider(
                content_type, [this, bytes, write, cut, cut_short, stall_at, stalls, stall](
                                  std::size_t offset, httplib::DataSink& sink) {
                    const std::size_t end = cut_short ? cut : bytes->size();
                    if (stalls && offset == stall_at && !pause(stall)) return false;
                    std::size_t to = std::min(end, offset + chunk_size);
                    // Ends the piece exactly at the stall so that the equality test above can hit.
                    // With a stall at 100000 the pieces are 0 to 65536 and 65536 to 100000; the
                    // next call pauses, then goes on.
                    if (stalls && offset < stall_at) to = std::min(to, stall_at);
                    if (!write(offset, to, sink)) return false;
                    if (to == end) {
                        if (cut_short) return false;  // no closing chunk: the body breaks off
                        sink.done();
                    }
                    return true;
                });
            return;
        }
        // An undisturbed small body needs no callback and is copied into the response.
        if (!cut_short && !stalls && size <= chunk_size) {
            res.set_content(*bytes, content_type);
            return;
        }
        // The full size is announced even when the body will be cut, so the client can see that
        // bytes are lacking.
        res.set_content_provider(
            size, content_type,
            [this, write, cut, cut_short, stall_at, stalls, stall](
                std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (stalls && offset == stall_at && !pause(stall)) return false;
                std::size_t to = offset + std::min(length, chunk_size);
                if (cut_short) to = std::min(to, cut);
                if (stalls && offset < stall_at) to = std::min(to, stall_at);
                if (!write(offset, to, sink)) return false;
                return !(cut_short && to == cut);  // false closes the connection
            });
    }

    // ---- the commands ----

    void login(const Recorded& r, httplib::Response& res) {
        if (r.method != "POST")
            return send_json(res, 405, failure_body(KeyCase::usual, R"("use POST")"));
        LoginFaults fault;
        std::string token;
        {
            // Checking the credentials and storing the session happen under one lock. The session
            // exists from here on even if a fault spoils the reply.
            std::lock_guard lock(mutex);
            fault = faults.login;
            if (first(r.form, "login") == options.user && first(r.form, "psw") == options.password)
                token = new_session();
        }
        if (fault.redirect_loop) return redirect(res, api + "loginhop?loop=1", "");
        // The cookie still goes out with the flood, so the session is usable if the client copes
        // with the body.
        if (fault.flood) {
            if (!token.empty()) set_session(res, token);
            return send_flood(res, fault.status.value_or(200), *fault.flood, "application/json");
        }
        // With 3 redirects the client visits n=1, 2 and 3, and the third hop answers. A refused
        // login takes the same way with an empty token.
        if (fault.redirects > 0)
            return redirect(res, api + "loginhop?n=1&t=" + token,
                            fault.session_on_redirect ? token : "", fault.redirect_status);
        login_reply(res, fault, token);
    }

    // A hop of the login redirects; the token says how the login came out.
    void login_hop(const Recorded& r, httplib::Response& res) {
        const LoginFaults fault = [&] {
            std::lock_guard lock(mutex);
            return faults.login;
        }();
        // Points back at itself, so the chain ends only when the client gives up.
        if (!first(r.params, "loop").empty()) return redirect(res, api + "loginhop?loop=1", "");
        const std::string token = first(r.params, "t");
        const std::int64_t hop = number(first(r.params, "n"));
        if (hop < fault.redirects)
            return redirect(res, api + "loginhop?n=" + std::to_string(hop + 1) + "&t=" + token, "",
                            fault.redirect_status);
        // The token returns by way of the client, so it counts as a login only if it is among the
        // stored sessions.
        const bool known = [&] {
            std::lock_guard lock(mutex);
            return sessions.count(token) > 0;
        }();
        login_reply(res, fault, known ? token : "");
    }

    static void redirect(httplib::Response& res, const std::string& location,
                         const std::string& session, int status = 302) {
        res.status = status;
        res.set_header("Location", location);
        if (!session.empty()) set_session(res, session);
        res.set_content("redirect\n", "text/plain");
    }

    static void set_session(httplib::Response& res, const std::string& session) {
        res.set_header("Set-Cookie",
                       std::string(session_cookie) + "=" + session + "; Path=/; HttpOnly");
    }

    static void login_reply(httplib::Response& res, const LoginFaults& fault,
                            const std::string& session) {
        const bool accepted = !session.empty();
        // When the first redirect already carried the cookie it isn't repeated, so a client that
        // drops cookies on redirects ends up without a session.
        if (accepted && !(fault.session_on_redirect && fault.redirects > 0))
            set_session(res, session);
        // Status and body faults replace only what is shown; a cookie set above still goes along.
        send_json(res, fault.status.value_or(200),
                  fault.body.value_or(accepted ? R"({"success":true})" : R"({"success":false})"));
    }

    void getfiles(const Recorded& r, httplib::Response& res) {
        GetFilesFaults fault;
        std::vector<std::shared_ptr<const Entry>> page;
        {
            std::lock_guard lock(mutex);
            fault = faults.getfiles;
            // A page_size fault overrides the client's "op". The clamp keeps the value within int,
            // and a missing or unreadable "op" counts as 0 and gives an empty page.
            const int wanted = fault.page_size.value_or(static_cast<int>(
                std::clamp<std::int64_t>(number(first(r.params, "op")), 0, 1 << 30)));
            const std::int64_t from = number(first(r.params, "from"));
            auto it = list.begin();
            // Starts behind "from": 41 leads to the first entry numbered 42 or more. The empty
            // text sorts before any id, so "042" and "42" are both included. At the largest value
            // adding 1 would overflow, and nothing can follow, hence the end.
            if (!fault.ignore_from)
                it = from == std::numeric_limits<std::int64_t>::max()
                         ? list.end()
                         : list.lower_bound(Key{from + 1, ""});
            for (; it != list.end() && static_cast<int>(page.size()) < wanted; ++it)
                page.push_back(it->second);
        }
        const int status = fault.status.value_or(200);
        // The first fault set wins, in the order flood, body, html, fail_err. Each of them goes
        // with the chosen status.
        if (fault.flood) return send_flood(res, status, *fault.flood, "application/json");
        if (fault.body) return send_json(res, status, *fault.body);
        if (fault.html) {
            res.status = status;
            res.set_content(
                "<!DOCTYPE html>\n<html><head><title>Service unavailable</title></head>"
                "<body><h1>Service unavailable</h1><p>Please try again later.</p></body></html>\n",
                "text/html");
            return;
        }
        if (fault.fail_err)
            return send_json(res, status, failure_body(fault.key_case, *fault.fail_err));

        std::string result;
        if (fault.result) {
            result = *fault.result;
        } else {
            result = "[";
            for (const auto& entry : page) {
                // Longer than the opening bracket means something is in the list already.
                if (result.size() > 1) result += ',';
                // Replaces the text of single items by id, so one odd item can stand among
                // ordinary ones.
                const auto raw = fault.raw_items.find(entry->id);
                result += raw != fault.raw_items.end()
                              ? raw->second
                              : list_item(*entry, fault.key_case, fault.numbers);
            }
            result += "]";
        }
        send_json(res, status,
                  "{" + key(fault.key_case, "Success", false) + ":true," +
                      key(fault.key_case, "Result", false) + ":" + result + "}");
    }

    void download(const httplib::Request& req, const Recorded& r, httplib::Response& res) {
        const std::string id = first(r.params, "id");
        const bool thumb = first(r.params, "thumb") == "1";
        ServeFault fault;
        std::shared_ptr<const Entry> entry;
        {
            std::lock_guard lock(mutex);
            // Faults for the file and for its preview are kept apart, each by id; one does not
            // affect the other.
            const auto& by_id = thumb ? faults.preview : faults.download;
            if (const auto it = by_id.find(id); it != by_id.end()) fault = it->second;
            entry = find(id);
        }
        // A reset or status fault comes before the 404, so it can be set for an id that has no
        // entry.
        if (!fault.reset && !fault.status && (!entry || (thumb && !entry->preview)))
            return send_text(res, 404, "no such file\n");
        Bytes bytes;
        // These pointers aim at a string inside the entry but share ownership of the whole entry.
        // Nothing is copied, and a download continues even if the entry is removed.
        if (entry) bytes = thumb ? Bytes(entry, &*entry->preview) : Bytes(entry, &entry->content);
        serve(req, res, bytes, fault, "application/octet-stream");
    }

    void createbackup(httplib::Response& res) {
        BackupFaults fault;
        BackupOptions made;
        {
            std::lock_guard lock(mutex);
            fault = faults.backup;
            made = backup;
        }
        const int status = fault.status.value_or(200);
        if (fault.fail_err)
            return send_json(res, status, failure_body(fault.key_case, *fault.fail_err));
        // Made without the lock, since a large backup takes time. The fixed seed gives equal bytes
        // for equal sizes.
        auto bytes = std::make_shared<const std::string>(
            made.content ? *made.content : sample_bytes(0xbac0u, made.size));
        {
            std::lock_guard lock(mutex);
            // A backup of the same name is replaced. This precedes the flood and body faults, so a
            // client that can't read the reply still leaves a backup behind; fail_err returns
            // earlier and stores nothing.
            backups[made.filename] = std::move(bytes);
        }
        if (fault.flood) return send_flood(res, status, *fault.flood, "application/json");
        if (fault.body) return send_json(res, status, *fault.body);
        const KeyCase k = fault.key_case;
        send_json(res, status,
                  "{" + key(k, "Success", false) + ":true," + key(k, "Filename", false) + ":" +
                      json_string(made.filename) + "," + key(k, "BackupUrl", false) + ":" +
                      json_string(made.backup_url) + "}");
    }

    void delbackup(const Recorded& r, httplib::Response& res) {
        const std::string name = first(r.form, "filename");
        BackupFaults fault;
        bool deleted = false;
        {
            std::lock_guard lock(mutex);
            fault = faults.backup;
            // A fail_err fault leaves the backup in place. With only the flood or body fault it is
            // deleted, although the reply doesn't say so.
            if (!fault.del_fail_err) deleted = backups.erase(name) > 0;
        }
        if (fault.del_flood) return send_flood(res, 200, *fault.del_flood, "application/json");
        if (fault.del_body) return send_json(res, 200, *fault.del_body);
        if (fault.del_fail_err)
            return send_json(res, 200, failure_body(fault.key_case, *fault.del_fail_err));
        send_json(res, 200,
                  deleted ? "{" + key(fault.key_case, "Success", false) + ":true}"
                          : failure_body(fault.key_case, R"("no such backup")"));
    }

    // The backup file, when the path names one; false when it does not.
    bool backup_file(const httplib::Request& req, const Recorded& r, httplib::Response& res) {
        Bytes bytes;
        ServeFault fault;
        {
            std::lock_guard lock(mutex);
            // Leading slashes are dropped because one is added below. For an empty or all-slash
            // URL the search returns npos, and the minimum turns that into an empty folder instead
            // of an exception.
            std::string folder = backup.serve_path.value_or(backup.backup_url.substr(
                std::min(backup.backup_url.find_first_not_of('/'), backup.backup_url.size())));
            for (const auto& [name, content] : backups) {
                const std::string path = "/" + folder + "/" + name;
                // Matches the path as sent or decoded, so a name with a space is found when
                // requested with %20.
                if (r.path == path || req.path == path) bytes = content;
            }
            fault = faults.backup.serve;
        }
        if (!bytes) return false;
        // Asked only after a match, so other paths fall through to the static files without a
        // login. It also has to stay outside the block above, as logged_in takes the same mutex.
        if (!logged_in(r))
            send_json(res, 401, failure_body(KeyCase::usual, R"("not logged in")"));
        else
            serve(req, res, bytes, fault, "application/octet-stream");
        return true;
    }

    bool static_file(const httplib::Request& req, const Recorded& r, httplib::Response& res) {
        // Held to the end because the iterators point into the maps. The send functions copy the
        // body, so nothing refers to the maps afterwards.
        std::lock_guard lock(mutex);
        auto it = statics.find(r.path);
        if (it == statics.end()) it = statics.find(req.path);
        if (it == statics.end()) {
            auto flood = flooded_statics.find(r.path);
            if (flood == flooded_statics.end()) flood = flooded_statics.find(req.path);
            if (flood == flooded_statics.end()) return false;
            send_flood(res, 200, flood->second, "text/plain");
            return true;
        }
        send_text(res, it->second.first, it->second.second);
        return true;
    }

    void api_command(const httplib::Request& req, const Recorded& r, httplib::Response& res) {
        // handle has checked that the path begins with api, so the substring can't start past the
        // end.
        const std::string command = r.path.substr(api.size());
        const std::optional<Redirect> moved = [&]() -> std::optional<Redirect> {
            std::lock_guard lock(mutex);
            auto it = faults.redirect.find(command);
            if (it == faults.redirect.end()) return std::nullopt;
            return it->second;
        }();
        // A redirect fault applies to any command name, even an unknown one, and before the method
        // and the session are looked at.
        if (moved) return redirect(res, moved->location, "", moved->status);
        if (command == "login") return login(r, res);
        if (command == "loginhop") return login_hop(r, res);

        struct Command {
            const char* name;
            const char* method;
        };
        // Each command here needs a session. A new row also needs its own line in the dispatch
        // below, or it would end up in delbackup.
        static constexpr Command known[] = {{"getfiles", "GET"},
                                            {"download", "GET"},
                                            {"createbackup", "GET"},
                                            {"delbackup", "POST"}};
        const auto it = std::find_if(std::begin(known), std::end(known),
                                     [&](const Command& c) { return command == c.name; });
        if (it == std::end(known))
            return send_json(res, 404, failure_body(KeyCase::usual, R"("unknown command")"));
        // The order decides the error shown: unknown command 404, then wrong method 405, then
        // missing session 401.
        if (r.method != it->method)
            return send_json(
                res, 405,
                failure_body(KeyCase::usual, json_string(std::string("use ") + it->method)));
        if (!logged_in(r))
            return send_json(res, 401, failure_body(KeyCase::usual, R"("not logged in")"));

        if (command == "getfiles") return getfiles(r, res);
        if (command == "download") return download(req, r, res);
        if (command == "createbackup") return createbackup(res);
        delbackup(r, res);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Recorded r = describe(req);
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex);
            // Recorded before the delay, so a request is visible to requests() while it is still
            // being held back.
            if (recording) recorded.push_back(r);
            delay = faults.delay;
        }
        if (!pause(delay)) return send_text(res, 503, "stopping\n");

        // Taken for every method, so that a command can answer 405 itself. Backups and static
        // answers below exist for GET alone, and a backup wins over a static answer on the same
        // path.
        if (r.path.rfind(api, 0) == 0) return api_command(req, r, res);
        if (r.method == "GET" && (backup_file(req, r, res) || static_file(req, r, res))) return;
        send_text(res, 404, "not found\n");
    }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destroying a joinable thread would end the program, and the handlers refer to Impl, so the
// listener has to finish first.
Server::~Server() { stop(); }

void Server::start() {
    // A second call while running changes nothing. After stop the server can be started again,
    // since a fresh http object is made below.
    if (impl_->listener.joinable()) return;
    auto& impl = *impl_;
    const bool tls = !impl.options.cert_file.empty() && !impl.options.key_file.empty();
    if (tls)
        impl.http = std::make_unique<httplib::SSLServer>(impl.options.cert_file.c_str(),
                                                         impl.options.key_file.c_str());
    else
        impl.http = std::make_unique<httplib::Server>();
    if (!impl.http->is_valid())
        throw std::runtime_error("tavrosim: cannot load the certificate or the key");

    const int threads = std::max(impl.options.threads, 1);
    // httplib takes ownership of the queue. A worker stays with its connection while that is kept
    // alive, so the thread count limits how many clients are served at once.
    impl.http->new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(threads));
    };
    // Without it a header write and a small body write wait for the client's
    // delayed acknowledgement, some 40 ms per request.
    impl.http->set_tcp_nodelay(true);
    // The tests start the client as a child process; it must not inherit the
    // listening socket and keep the port open after the server stops.
    impl.http->set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // Lifts the cap on requests per connection, so that httplib doesn't close one merely for its
    // count.
    impl.http->set_keep_alive_max_count(std::numeric_limits<int>::max());
    impl.http->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_text(res, 500, "internal error\n");
        });
    // Capturing by reference works because Impl lives on the heap at a fixed address and stop
    // joins the listener before it goes.
    const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.handle(req, res);
    };
    // All methods lead to one handler, which judges method and path itself.
    impl.http->Get(".*", handler);
    impl.http->Post(".*", handler);
    impl.http->Put(".*", handler);
    impl.http->Patch(".*", handler);
    impl.http->Delete(".*", handler);
    impl.http->Options(".*", handler);

    // Binding happens on the caller's thread, so a taken port surfaces as an exception here. Zero
    // or less lets the system pick a port.
    if (impl.options.port > 0) {
        if (!impl.http->bind_to_port("127.0.0.1", impl.options.port))
            throw std::runtime_error("tavrosim: cannot bind 127.0.0.1:" +
                                     std::to_string(impl.options.port));
        impl.bound_port = impl.options.port;
    } else {
        impl.bound_port = impl.http->bind_to_any_port("127.0.0.1");
        if (impl.bound_port <= 0) throw std::runtime_error("tavrosim: cannot bind 127.0.0.1");
    }
    {
        std::lock_guard lock(impl.mutex);
        // A previous stop left this true; without the reset each delayed request would get 503 at
        // once.
        impl.stopping = false;
    }
    // Tells the loop below that listening ended early. It is shared because the thread sets it
    // long after start has returned in the normal case.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    impl.listener = std::thread([&impl, finished] {
        impl.http->listen_after_bind();
        *finished = true;
    });
    // stop() only takes effect once the accept loop runs.
    while (!impl.http->is_running() && !*finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*finished) {
        // Joined before the throw, so the thread object is free again and a later start isn't
        // mistaken for a second call.
        impl.listener.join();
        throw std::runtime_error("tavrosim: the server did not start");
    }
}

void Server::stop() {
    auto& impl = *impl_;
    if (!impl.listener.joinable()) return;
    {
        std::lock_guard lock(impl.mutex);
        // Set under the mutex, so that a handler between its check and its wait can't miss the
        // notification.
        impl.stopping = true;
    }
    // Has to precede the join: listening ends only when the workers are done, and a paused handler
    // would hold that up for its whole delay.
    impl.wake.notify_all();
    impl.http->stop();
    impl.listener.join();
    // Only after the join, because the listener thread uses this object until it ends.
    impl.http.reset();
}

int Server::port() const { return impl_->bound_port; }

std::string Server::url() const {
    // The same test as in start, so the scheme matches the kind of server made there. The base
    // path brings its own slashes.
    const bool tls = !impl_->options.cert_file.empty() && !impl_->options.key_file.empty();
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
           impl_->options.base_path;
}

// Needs no lock, since the options are written only while Impl is constructed. The base path is
// the normalised one.
const Options& Server::options() const { return impl_->options; }

// Replaces everything under one lock, so no request sees a half-filled list. If an id occurs
// twice, the later entry stays.
void Server::set_entries(std::vector<Entry> entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->list.clear();
    impl_->numbers_by_id.clear();
    for (auto& entry : entries) impl_->insert(std::move(entry));
}

void Server::add_entry(Entry entry) {
    std::lock_guard lock(impl_->mutex);
    impl_->insert(std::move(entry));
}

void Server::remove_entry(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    impl_->erase(id);
}

// Returns full copies, contents included, in ascending numeric id.
std::vector<Entry> Server::entries() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Entry> out;
    out.reserve(impl_->list.size());
    for (const auto& [k, entry] : impl_->list) out.push_back(*entry);
    return out;
}

// The path is compared with the whole request path, so one below the base has to include it.
void Server::add_static(const std::string& path, std::string body, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->statics[path] = {status, std::move(body)};
}

void Server::add_static(const std::string& path, Flood body) {
    std::lock_guard lock(impl_->mutex);
    impl_->flooded_statics[path] = std::move(body);
}

std::vector<Recorded> Server::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// Compares the whole path without the query, so "login" doesn't bring in the "loginhop" requests.
std::vector<Recorded> Server::requests(const std::string& command) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Recorded> out;
    const std::string path = impl_->api + command;
    for (const auto& r : impl_->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

void Server::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

// Switching off keeps what was recorded so far.
void Server::set_recording(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->recording = on;
}

Faults Server::faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults;
}

// Replaces the whole set. A request that has already copied its faults finishes with the old ones.
void Server::set_faults(Faults faults) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults = std::move(faults);
}

// Reads and changes in one step, which faults() followed by set_faults() can't do. The callback
// runs with the mutex held, so calling a locking method of this server from it would deadlock.
void Server::update_faults(const std::function<void(Faults&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->faults);
}

BackupOptions Server::backup() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->backup;
}

// Name and content count for the next createbackup. The folder is read at each request, so a new
// URL or serve path also moves backups already stored.
void Server::set_backup(BackupOptions backup) {
    std::lock_guard lock(impl_->mutex);
    impl_->backup = std::move(backup);
}

// Turns false again only through delbackup, which is how a test can see that the client cleaned
// up.
bool Server::backup_exists() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->backups.empty();
}

}  // namespace tavrosim
