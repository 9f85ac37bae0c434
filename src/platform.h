// What differs between systems, declared once; platform_posix.cpp and
// platform_windows.cpp implement it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tk::platform {

// A path's UTF-8 text as the file system takes it; every path that reaches the system
// goes through here. Windows takes UTF-16 (bytes that are not UTF-8 become U+FFFD),
// which the narrow std::filesystem calls would convert in the C runtime's code page.
std::filesystem::path native_path(std::string_view path);
// A path or a name that the file system gave, as UTF-8.
std::string path_text(const std::filesystem::path& path);
// std::fopen for a path given as UTF-8.
std::FILE* open_file(const std::string& path, const char* mode);

// Starts the system's web browser on `url` without waiting and without a shell.
void open_browser(const std::string& url);

// The process's working folder, or "" when it cannot be determined.
std::string working_folder();

bool stdin_is_terminal();

// The program's command-line arguments as UTF-8, the program name first. Windows
// hands `argv` over in the system's code page, which need not be UTF-8; the
// arguments are read again as the UTF-16 that the system keeps.
std::vector<std::string> arguments(int argc, char** argv);

// Makes standard output and standard error pass every byte as written, so that "\n"
// stays a lone line feed and "\r" a lone carriage return, and the console shows the
// program's UTF-8 as such.
void binary_standard_streams();

// The name of the store folder for a server's host, with its port where the address
// names one ("host:port", "[::1]:8080"): the text itself where the system allows it
// in a file name, else with every ":" as "+".
std::string host_folder(const std::string& host);

// Whether libcurl is to check servers' certificates against the system's own store
// (its native-CA option) instead of the bundle its TLS library was built with.
bool use_system_certificate_store();

// Creates a temporary file that must not exist yet, for writing (errno EEXIST when it
// does), and records it for removal when a signal ends the process. The record is made
// before the file, so no moment exists in which the file stands unrecorded. An
// interrupt handler can remove it while it is open, also on Windows. Null when the
// file cannot be created (or no more temporaries can be recorded).
std::FILE* create_temporary(const std::string& path);
// Forgets a temporary once it has been renamed or removed.
void forget_temporary(const std::string& path);

// Asks the system to start writing the file's data to the disk, without waiting; a
// hint that lets the writes of several files overlap before flush_files.
void start_flush(std::FILE* file);
// Returns once the data of the closed files, and what is needed to read them back (their
// sizes), is on the disk; false when the system reports that some could not be written.
// The flushes of one call wait together, which file systems merge into few commits, so
// many files in one call cost little more than one.
bool flush_files(const std::vector<std::string>& paths);
// Renames `from` over `to` (replacing it); on Windows the move is written through to
// the disk before it returns.
bool replace_file(const std::string& from, const std::string& to);
// Makes the names just created or renamed in the folders durable. True where the
// system has no such step (Windows: the write-through move covers it) or the file
// system cannot flush a folder.
bool flush_folders(const std::vector<std::string>& folders);

// Prints `prompt` and reads one line from standard input, without echo when `hidden`
// and standard input is a terminal. Echo goes off before the prompt appears, so that
// nothing typed after it is echoed or thrown away. Returns false at end of input. Echo
// is restored before returning, and also when an interrupt ends the process while the
// line is being typed.
bool read_line(std::string_view prompt, std::string& line, bool hidden);

// Makes every signal that would end the process remove the recorded temporary files
// and restore the terminal before the process ends with that signal, and makes a lost
// console reader (SIGPIPE) fail the write instead of ending the process.
void install_interrupt_cleanup();
// Has that clean-up call `report` with the name of the signal ("SIGTERM"), on Windows of
// the console event ("CTRL_C_EVENT"), that ends the process, after the clean-up and
// before the end; not when end_process_now asked for the end. On POSIX systems it is
// called in the signal handler and must be async-signal-safe.
void report_interrupts(void (*report)(const char* name));

// The kind of a folder entry, as its listing tells it; a link is "other", whatever it
// points to, so that nothing that walks the store leaves it.
enum class EntryKind { folder, plain_file, other };

// How a listing ended: `opened` false when the folder could not be opened at all;
// otherwise `error` is set when the listing broke off (entries before it were visited).
struct ListOutcome {
    bool opened = false;
    std::error_code error;
};

// Reads the listing of `path` once and calls visit(name, kind) for every entry but "."
// and "..". A link at `path` itself is not followed either: it does not open. The kind comes from
// the listing itself; only where the file system does not report one is the entry looked up
// (without following links). An entry that vanished before that look-up is left out.
ListOutcome list_folder(const std::string& path,
                        const std::function<void(std::string_view, EntryKind)>& visit);
// Whether `error` says that the process or the system ran out of descriptors or memory:
// the folder is there and readable all the same, and may be read once fewer are in use.
bool short_of_resources(const std::error_code& error);

// One look-up of a path, links followed: not there (no object, or a part of the path
// that is not a folder), a plain file with its size, or something else that stands
// there (a folder, a special file, or an object that cannot be examined).
struct Lookup {
    enum class Found { nothing, plain_file, other };
    Found found = Found::nothing;
    std::uint64_t size = 0;
};
Lookup look_up(const std::string& path);

// A folder kept open so that each name in it costs one look-up relative to the open
// folder instead of a walk along the whole path.
class LookupFolder {
public:
    LookupFolder() = default;
    LookupFolder(LookupFolder&& other) noexcept;
    LookupFolder& operator=(LookupFolder&& other) noexcept;
    ~LookupFolder();
    LookupFolder(const LookupFolder&) = delete;
    LookupFolder& operator=(const LookupFolder&) = delete;

    // Opens `path`, following links. Outcome: opened; absent (no folder stands there,
    // so no name in it can be found either); or failed for another reason, when the
    // caller must look each name up by its whole path.
    enum class Opened { yes, absent, failed };
    Opened open(const std::string& path);
    // Looks up the single path element `name` inside the open folder, as look_up would.
    Lookup look_up(const std::string& name) const;

private:
    void close();

    std::string path_;  // the folder's own path, where a system has no folder handles
    int handle_ = -1;
};

// The descriptors the process may open beyond those the run always needs (its
// standard streams, log, store hold, connection, files being written, configuration);
// what holds descriptors for long or many at once (open group folders, flushes, helper
// threads) shares these.
std::size_t spare_descriptors();
// How many LookupFolders may be open at once: about half of the spare descriptors, the
// flushes' share set aside.
std::size_t lookup_folder_limit();
// Makes room for that many LookupFolders and the rest of the run's descriptors now.
// To be called while the process has one thread: a system that must enlarge its
// table of descriptors while other threads run waits for all of them first (some
// 25 to 45 ms each time on Linux).
void reserve_descriptors();

// A hold on a store folder that excludes every other tavrokeep run, and is let go when
// the process ends, however it ends (a SIGKILL, a power cut): no stale hold remains.
class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // held: this process has it now (or had it already). busy: another run has it.
    // unavailable: the file system offers no such hold there (or the folder cannot be
    // opened); the run goes on without one.
    enum class Outcome { held, busy, unavailable };
    Outcome lock(const std::string& folder);

private:
    std::intptr_t handle_ = -1;
};

// Notification of the hang-up signal, for the configuration re-reader.
class Hangups {
public:
    Hangups();
    ~Hangups();
    Hangups(const Hangups&) = delete;
    Hangups& operator=(const Hangups&) = delete;

    // False on systems without a hang-up signal.
    bool supported() const;
    // Blocks until a hang-up arrives (true) or stop() is called (false).
    bool wait();
    // Forgets hang-ups that arrived since the last wait() returned.
    void drain();
    // Makes wait() return false, now and later; safe from any thread.
    void stop();

private:
    struct State;
    State* state_;
};

// Makes a hang-up signal do nothing from now on, for a process without a Hangups that
// waits for it. A no-op on systems without a hang-up signal.
void drop_hangups();

// On a TCP socket with keep-alive on: at most `probes` unanswered probes, and data
// unacknowledged for `give_up_seconds` ends the connection too (where the system lets
// a program set these; elsewhere its own values stay). `socket` is the system's handle,
// in a type wide enough for every system's.
void limit_keepalive(unsigned long long socket, int probes, int give_up_seconds);

// Overwrites `text`, the end of one of main's arguments, in the area where the process
// list reads the command line (Linux, macOS). A no-op where the list reads a copy that
// the program cannot change (Windows).
void hide_argument(char* text);

// The permission bits of the file at `path` when its group or others may read it;
// nothing when only its owner may, when it cannot be looked at, and on Windows, whose
// files carry no such bits.
std::optional<unsigned> readable_by_others(const std::string& path);

// Ends the process at once with `status`, from any thread: the recorded temporary
// files are removed and the terminal restored first, as on an interrupt. Nothing else
// runs, so the rest of the process cannot trip over the state it is left in.
[[noreturn]] void end_process_now(int status);

}  // namespace tk::platform
