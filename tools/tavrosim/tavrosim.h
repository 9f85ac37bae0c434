// tavrosim: a simulated Tavro server for the end-to-end tests, the demo and the
// benchmark. It speaks the API that tavrokeep uses over real HTTP (or HTTPS) on
// 127.0.0.1, records every request and can be told to misbehave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrosim {

// One file of the list. The six listing members are sent as JSON strings
// exactly as they stand, so a test can give any text (a Size that differs
// from the content, a Folder of "0", ...).
struct Entry {
    std::string id, folder, filename, size, is_preview, id_table;
    std::string content;                 // bytes served by download?id=ID
    std::optional<std::string> preview;  // bytes served by download?id=ID&thumb=1
};

// One request as it arrived, for the tests to assert on.
struct Recorded {
    std::string method;
    std::string path;                                // as received, percent escapes kept
    std::string query;                               // raw text after "?", empty when none
    std::multimap<std::string, std::string> params;  // decoded query
    std::multimap<std::string, std::string> form;  // decoded form body (x-www-form-urlencoded only)
    std::multimap<std::string, std::string> cookies;  // from the Cookie headers
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body, content_type;
};

struct Options {
    // the API lives under base_path + "api/"; "/" added at both ends when missing
    std::string base_path = "/";
    std::string user = "demo", password = "demo";
    std::string cert_file, key_file;  // both set: serve https
    int port = 0;                     // 0: an ephemeral port
    int threads = 8;                  // each keep-alive connection holds one while it is open
};

// Letter case of the JSON keys of a reply. `usual` is what the server sends
// by default: envelope keys in lower case ("success", "result", "err",
// "filename", "backupurl"), list items capitalised ("Id", "IsPreview").
enum class KeyCase { usual, capitalised, lower, upper };

// How one served body (a file, a preview, the backup) misbehaves.
struct ServeFault {
    std::optional<int> status;  // this status and a short text instead of the bytes
    bool reset = false;         // close the connection before any reply
    // full Content-Length, this many bytes, then the connection is closed
    std::optional<std::size_t> close_after;
    std::optional<std::size_t> stall_after;  // this many bytes, a pause of `stall`, then the rest
    std::chrono::milliseconds stall{0};
    bool no_length = false;  // chunked, without Content-Length
};

// A body made while it is sent, never held whole: `head`, then `unit` again and again
// (its last copy cut to fit) up to `size` bytes in all, then `tail`; without `size` it
// never ends. Sent chunked, for replies larger than any real one.
struct Flood {
    std::string head;
    std::string unit = " ";
    std::string tail;
    std::optional<std::size_t> size;
};

struct LoginFaults {
    std::optional<int> status;        // status of the final login reply; body and cookie unchanged
    std::optional<std::string> body;  // final login reply body, verbatim
    int redirects = 0;                // hops to {base}api/loginhop before the reply
    // of those hops: 302 turns the post into a GET, 307 and 308 re-post the form
    int redirect_status = 302;
    // the first redirect sets the session cookie, the final reply none
    bool session_on_redirect = false;
    bool redirect_loop = false;  // the login redirects to a hop that redirects to itself forever
    std::optional<Flood> flood;  // final login reply body, made while sent
};

struct GetFilesFaults {
    // success false with this raw JSON text as err ("" leaves err out)
    std::optional<std::string> fail_err;
    std::optional<int> status;                     // status of the reply, body unchanged
    bool html = false;                             // an HTML page instead of JSON
    bool ignore_from = false;                      // every page starts at the beginning of the list
    std::optional<int> page_size;                  // entries per page, whatever op asks
    std::map<std::string, std::string> raw_items;  // entry id -> raw JSON text sent in its place
    std::optional<std::string> result;  // raw JSON text of the result member, on every page
    std::optional<std::string> body;    // the whole body, verbatim
    bool numbers = false;               // members that read as integers are sent as JSON numbers
    KeyCase key_case = KeyCase::usual;
    std::optional<Flood> flood;  // the whole body, made while sent
};

struct BackupFaults {
    // createbackup: success false with this raw JSON err ("" leaves it out)
    std::optional<std::string> fail_err;
    // createbackup reply status, body unchanged (a backup is still made)
    std::optional<int> status;
    std::optional<std::string> body;  // createbackup body verbatim (a backup is still made)
    KeyCase key_case = KeyCase::usual;
    ServeFault serve;  // the GET of the backup file
    // delbackup: success false with this raw err, nothing deleted
    std::optional<std::string> del_fail_err;
    std::optional<std::string> del_body;  // delbackup body verbatim (the backup is still deleted)
    std::optional<Flood> flood;      // createbackup body made while sent (a backup is still made)
    std::optional<Flood> del_flood;  // delbackup body made while sent (the backup is still deleted)
};

// A redirect sent instead of a command's reply.
struct Redirect {
    int status = 302;
    std::string location;  // sent as it stands, e.g. an address on another server
};

// Every switch off by default. A handler takes a copy under the lock when a
// request arrives, so a change made during a run applies from the next request.
struct Faults {
    LoginFaults login;
    GetFilesFaults getfiles;
    std::map<std::string, ServeFault> download;  // by entry id, the file itself
    std::map<std::string, ServeFault> preview;   // by entry id, download with thumb=1
    BackupFaults backup;
    // by API command ("login", "getfiles", ...), before anything else
    std::map<std::string, Redirect> redirect;
    std::chrono::milliseconds delay{0};  // held before every response
};

struct BackupOptions {
    std::string filename = "tavro-backup.sql";
    std::optional<std::string> content;  // unset: `size` bytes of generated content
    std::size_t size = 64 * 1024;
    std::string backup_url = "/files/backup";  // the BackupUrl text of the reply
    // Folder the file is served from, below the server root: GET "/" + serve_path
    // + "/" + filename. Unset: backup_url without its leading slashes, which is
    // what a correct client asks for.
    std::optional<std::string> serve_path;
};

class Server {
public:
    explicit Server(Options options = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 and serves on background threads; returns once
    // connections are accepted. Throws std::runtime_error when it cannot.
    void start();
    // Waits for open requests to finish; pauses of faults are cut short.
    void stop();
    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT" + base path ("https" with TLS)
    const Options& options() const;

    // The file list, kept sorted by the numeric value of the ids; an added
    // entry replaces one of the same id.
    void set_entries(std::vector<Entry> entries);
    void add_entry(Entry entry);
    void remove_entry(const std::string& id);
    std::vector<Entry> entries() const;

    // Any other GET path (matched without its query), served without login,
    // e.g. a configuration file "/cfg/main.conf".
    void add_static(const std::string& path, std::string body, int status = 200);
    void add_static(const std::string& path, Flood body);

    std::vector<Recorded> requests() const;
    // Requests to one API command ("login", "getfiles", ...), in arrival order.
    std::vector<Recorded> requests(const std::string& command) const;
    void clear_requests();
    void set_recording(bool on);  // on by default; off for long standalone runs

    Faults faults() const;
    void set_faults(Faults faults);
    void update_faults(const std::function<void(Faults&)>& change);  // runs under the lock

    BackupOptions backup() const;
    void set_backup(BackupOptions backup);
    bool backup_exists() const;  // a backup was made and not yet deleted

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What generate() makes: ids first_id, first_id + 1, ...; entry i lies in table
// i % tables + 1 and folder (i / tables) % folders + 1; sizes spread between
// min_size and max_size; every preview_every-th entry has a preview (0: none);
// big_file > 0 adds one more entry of that many bytes.
struct Sample {
    int tables = 2, folders = 2, files = 10;
    std::size_t min_size = 100, max_size = 1000;
    int preview_every = 3;
    std::int64_t first_id = 1;
    std::size_t big_file = 0;
};

Sample small_sample();  // 2 tables, 2 folders, 10 files of up to 1000 bytes
Sample demo_sample();   // a few tables and folders, 60 files, previews, one file of 5 MiB

// Deterministic: the same sample gives the same entries and bytes.
std::vector<Entry> generate(const Sample& sample);
// `size` pseudo-random bytes, the same for the same seed.
std::string sample_bytes(std::uint64_t seed, std::size_t size);

}  // namespace tavrosim
