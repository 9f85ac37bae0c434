// Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"

extern char** environ;

namespace tk::platform {
namespace {

// The temporaries that a signal must remove. A slot holds a path of its own (made
// with malloc, outside the handler) or null. The handler runs on the main thread only
// (see on_interrupt), the thread that records and forgets them, so it never meets a
// slot half-changed by another thread: interrupted between two steps of this thread,
// it sees each slot either before or after a whole step.
constexpr int max_temporaries = 2048;
std::atomic<char*> temporary_paths[max_temporaries];

termios saved_terminal;
std::atomic<bool> terminal_saved{false};

std::atomic<int> hangup_write_fd{-1};
pthread_t main_thread;

// Set by end_process_now on another thread: the status the main thread ends with.
std::atomic<int> requested_exit{-1};
std::atomic<bool> cleanup_installed{false};

void remove_temporaries_and_restore_terminal() {
    if (terminal_saved.load()) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (std::atomic<char*>& slot : temporary_paths)
        if (char* path = slot.load()) unlink(path);
}

std::atomic<void (*)(const char*)> interrupt_reporter{nullptr};

// The name of an ending signal, without anything that is unsafe in a signal handler.
const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGQUIT: return "SIGQUIT";
        case SIGHUP: return "SIGHUP";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGXCPU: return "SIGXCPU";
        case SIGABRT: return "SIGABRT";
#ifdef SIGPOLL
        case SIGPOLL: return "SIGPOLL";
#endif
#ifdef SIGPWR
        case SIGPWR: return "SIGPWR";
#endif
#ifdef SIGSTKFLT
        case SIGSTKFLT: return "SIGSTKFLT";
#endif
        default: break;
    }
#ifdef SIGRTMIN
    // SIGRTMIN is a call on some systems, so these cannot be cases.
    static const char* const real_time[] = {
        "SIGRTMIN",    "SIGRTMIN+1",  "SIGRTMIN+2",  "SIGRTMIN+3",  "SIGRTMIN+4",  "SIGRTMIN+5",
        "SIGRTMIN+6",  "SIGRTMIN+7",  "SIGRTMIN+8",  "SIGRTMIN+9",  "SIGRTMIN+10", "SIGRTMIN+11",
        "SIGRTMIN+12", "SIGRTMIN+13", "SIGRTMIN+14", "SIGRTMIN+15", "SIGRTMIN+16", "SIGRTMIN+17",
        "SIGRTMIN+18", "SIGRTMIN+19", "SIGRTMIN+20", "SIGRTMIN+21", "SIGRTMIN+22", "SIGRTMIN+23",
        "SIGRTMIN+24", "SIGRTMIN+25", "SIGRTMIN+26", "SIGRTMIN+27", "SIGRTMIN+28", "SIGRTMIN+29",
        "SIGRTMIN+30", "SIGRTMIN+31", "SIGRTMIN+32"};
    const int offset = signal_number - SIGRTMIN;
    if (signal_number == SIGRTMAX) return "SIGRTMAX";
    if (offset >= 0 && offset < static_cast<int>(std::size(real_time))) return real_time[offset];
#endif
    return "a signal";
}

void on_interrupt(int signal_number) {
    // A process-wide signal may land on any thread, but only the main thread creates
    // temporaries: handled there, no file can be created after the clean-up.
    if (!pthread_equal(pthread_self(), main_thread)) {
        pthread_kill(main_thread, signal_number);
        return;
    }
    remove_temporaries_and_restore_terminal();
    if (int status = requested_exit.load(); status >= 0) _exit(status);
    // After the clean-up: a log that blocks (a stalled reader of standard error) must
    // not keep the temporaries in place.
    if (auto report = interrupt_reporter.load()) report(signal_name(signal_number));
    // Ends the process as the signal itself would have, with the same status.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals whose default action ends the process and that can be caught, other
// than the faults of the program itself (a crash leaves its temporary to the next
// run). The hang-up signal is here for the moments before and after the re-reader
// owns it.
std::vector<int> ending_signals() {
    std::vector<int> signals{SIGINT,  SIGTERM,   SIGQUIT, SIGHUP,  SIGUSR1, SIGUSR2,
                             SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT};
#ifdef SIGPOLL
    signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) signals.push_back(real_time);
#endif
    return signals;
}

void on_hangup(int) {
    int saved_errno = errno;
    int fd = hangup_write_fd.load();
    if (fd >= 0) {
        char mark = 'h';
        [[maybe_unused]] ssize_t ignored = write(fd, &mark, 1);
    }
    errno = saved_errno;
}

void install_hangup_handler() {
    struct sigaction action {};
    action.sa_handler = on_hangup;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

void open_browser(const std::string& url) {
#ifdef __APPLE__
    const char* program = "open";
#else
    const char* program = "xdg-open";
#endif
    std::string program_text = program, url_text = url;
    char* argv[] = {program_text.data(), url_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener's own chatter must not mix with the run's output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The opener starts with the signals as a program expects them, not as ignored here.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    posix_spawnp(&child, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

// Paths are bytes here, which the system takes as they are.
std::filesystem::path native_path(std::string_view path) { return std::string(path); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::FILE* open_file(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::string working_folder() {
    std::string buffer(4096, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "";
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void binary_standard_streams() {}  // POSIX streams never translate

std::string host_folder(const std::string& host) { return host; }

// libcurl's TLS library reads the system's bundle itself.
bool use_system_certificate_store() { return false; }

std::FILE* create_temporary(const std::string& path) {
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    std::atomic<char*>* slot = nullptr;
    for (std::atomic<char*>& candidate : temporary_paths) {
        char* expected = nullptr;
        if (candidate.compare_exchange_strong(expected, copy)) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) {
        std::free(copy);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (!file) {
        int saved_errno = errno;
        std::free(slot->exchange(nullptr));
        errno = saved_errno;
    }
    return file;
}

void forget_temporary(const std::string& path) {
    for (std::atomic<char*>& slot : temporary_paths) {
        char* held = slot.load();
        if (held && path == held) {
            slot = nullptr;
            std::free(held);
            return;
        }
    }
}

namespace {

// Descriptors a run needs besides its open group folders and its flushes: the standard
// streams, the log, the store's hold, libcurl's connection and its wake-up pair, the
// file being written, a configuration being read, the hang-up re-reader's pipe, the
// flushes' file system handles, and a margin.
constexpr std::size_t run_descriptors = 24;

// Flushes of one call that wait together; more than 16 merged no better.
std::size_t flush_threads() { return std::clamp<std::size_t>(spare_descriptors() / 4, 1, 16); }

#ifdef __linux__
// One descriptor per file system that the run writes on, a duplicate of the first file
// it wrote there, kept for the run. syncfs through it reports every write-back error on
// that file system since that file was opened, before any of the run's data there was
// written (files are written one at a time).
struct FileSystemHandle {
    dev_t device;
    int descriptor;
};
std::mutex file_system_handles_mutex;
std::vector<FileSystemHandle> file_system_handles;

// Whether the last batch went to the disk with syncfs. Starting the write-back of each
// small file as it closes helps flushes file by file wait together, but costs a
// syncfs more than it saves (5,000 small files: 0.25 s against 0.1 s), so it is left
// out while batches go that way.
std::atomic<bool> batches_by_syncfs{false};

void keep_file_system_handle(int descriptor) {
    struct stat status;
    if (fstat(descriptor, &status) != 0) return;
    std::lock_guard lock(file_system_handles_mutex);
    for (const FileSystemHandle& handle : file_system_handles)
        if (handle.device == status.st_dev) return;
    // Without room for it, the flushes go file by file.
    const int kept = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) file_system_handles.push_back({status.st_dev, kept});
}
#endif

}  // namespace

void start_flush(std::FILE* file) {
#ifdef __linux__
    std::fflush(file);
    keep_file_system_handle(fileno(file));
    constexpr off_t small = 1 << 20;
    struct stat status;
    if (batches_by_syncfs.load(std::memory_order_relaxed) && fstat(fileno(file), &status) == 0 &&
        status.st_size < small)
        return;
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

namespace {

bool sync_path(const std::string& path, bool folder) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    // What cannot be opened cannot be flushed, and its data or name may yet be lost.
    if (fd < 0) return false;
    int result;
#ifdef __APPLE__
    // fsync leaves the data in the drive's cache there; only this reaches the disk.
    do result = fcntl(fd, F_FULLFSYNC) == 0 ? 0 : fsync(fd);
#else
    do result = fdatasync(fd);
#endif
    while (result != 0 && errno == EINTR);
    int saved_errno = errno;
    close(fd);
    // Some file systems cannot flush a folder at all; that is no failed write.
    return result == 0 || (folder && (saved_errno == EINVAL || saved_errno == ENOTSUP ||
                                      saved_errno == EROFS || saved_errno == EBADF));
}

// Each path flushed on its own, so that nothing but our own files waits for the disk;
// several at once, because a file system merges flushes that wait together into one
// commit and one flush of the drive's cache, where one after another each pays both.
// As many at once as the descriptors allow beside the rest of the run.
bool flush_each(const std::vector<std::string>& paths, bool folders) {
    const std::size_t threads = std::min(flush_threads(), paths.size());
    if (threads <= 1) {
        bool ok = true;
        for (const std::string& path : paths) ok = sync_path(path, folders) && ok;
        return ok;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (std::size_t at; (at = next++) < paths.size();)
            if (!sync_path(paths[at], folders)) ok = false;
    };
    std::vector<std::thread> helpers;
    // Helpers only speed the flush up: where the system gives no more threads, the
    // calling thread flushes what is left.
    try {
        for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return ok;
}

#ifdef __linux__
// Before Linux 5.8 syncfs reported success whatever its write-back met.
bool syncfs_reports_errors() {
    static const bool reports = [] {
        utsname system{};
        unsigned major = 0, minor = 0;
        return uname(&system) == 0 && std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

// The data that the whole system has yet to write back (Dirty and Writeback of
// /proc/meminfo), or nothing when it cannot be read.
std::optional<std::uint64_t> unwritten_bytes() {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[8192];
    ssize_t got;
    do got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    std::uint64_t total = 0;
    int found = 0;
    for (const char* key : {"\nDirty:", "\nWriteback:"}) {
        const char* at = std::strstr(text, key);
        if (!at) return std::nullopt;
        total += std::strtoull(at + std::strlen(key), nullptr, 10) * 1024;
        ++found;
    }
    return found == 2 ? std::optional<std::uint64_t>(total) : std::nullopt;
}

// One syncfs writes a batch's files and names with a single commit where flushes of
// each file, even waiting together, cost several (500 small files on ext4: about 10 ms
// against 70 ms). It also waits for whatever else the system has yet to write to that
// file system, so it is taken only while that is little: 128 MiB of others' data made
// it 18 ms. Returns false where it does not apply or failed; the caller then flushes
// each path, which also names the path whose write failed.
bool sync_file_systems(const std::vector<std::string>& paths, bool folders) {
    constexpr std::uint64_t most_unwritten = 64ull << 20;
    if (paths.size() < 2 || !syncfs_reports_errors()) return false;
    const std::optional<std::uint64_t> unwritten = unwritten_bytes();
    if (!unwritten || *unwritten > most_unwritten) return false;
    // The file systems of the paths' folders, each looked up once: a batch's files
    // share a few group folders.
    std::vector<std::string_view> folders_seen;
    std::vector<int> descriptors;
    std::lock_guard lock(file_system_handles_mutex);
    for (const std::string& path : paths) {
        std::string_view folder = path;
        if (!folders) folder = folder.substr(0, folder.rfind('/') + 1);
        if (std::find(folders_seen.begin(), folders_seen.end(), folder) != folders_seen.end())
            continue;
        folders_seen.push_back(folder);
        struct stat status;
        if (stat(std::string(folder.empty() ? "." : folder).c_str(), &status) != 0) return false;
        auto handle = std::find_if(
            file_system_handles.begin(), file_system_handles.end(),
            [&](const FileSystemHandle& held) { return held.device == status.st_dev; });
        if (handle == file_system_handles.end()) return false;
        if (std::find(descriptors.begin(), descriptors.end(), handle->descriptor) ==
            descriptors.end())
            descriptors.push_back(handle->descriptor);
    }
    for (const int descriptor : descriptors)
        if (syncfs(descriptor) != 0) return false;
    return true;
}
#endif

bool flush_paths(const std::vector<std::string>& paths, bool folders) {
#ifdef __linux__
    const bool synced = sync_file_systems(paths, folders);
    if (!folders && paths.size() >= 2) batches_by_syncfs.store(synced, std::memory_order_relaxed);
    if (synced) return true;
#endif
    return flush_each(paths, folders);
}

}  // namespace

std::size_t spare_descriptors() {
    constexpr std::size_t most = std::size_t{1} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const std::size_t allowed =
        limit.rlim_cur == RLIM_INFINITY ? most : std::min<std::size_t>(limit.rlim_cur, most);
    return allowed > run_descriptors ? allowed - run_descriptors : 0;
}

bool flush_files(const std::vector<std::string>& paths) { return flush_paths(paths, false); }

bool flush_folders(const std::vector<std::string>& folders) { return flush_paths(folders, true); }

bool replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool read_line(std::string_view prompt, std::string& line, bool hidden) {
    bool echo_off = false;
    if (hidden && stdin_is_terminal() && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        terminal_saved = true;
        echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    // C stdio rather than iostreams: standard output is written through it too, and
    // iostreams would cost every run their start-up for this one line.
    char* text = nullptr;
    std::size_t room = 0;
    ssize_t length = ::getline(&text, &room, stdin);
    bool got = length >= 0;
    if (got) {
        line.assign(text, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    std::free(text);
    if (echo_off) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        std::fputs("\n", stdout);  // the typed line feed was not echoed
        std::fflush(stdout);
    }
    terminal_saved = false;
    return got;
}

void install_interrupt_cleanup() {
    main_thread = pthread_self();
    cleanup_installed = true;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // One clean-up at a time: a second signal waits until the first has ended the process.
    for (int signal_number : ending_signals()) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : ending_signals()) sigaction(signal_number, &action, nullptr);
    // A reader that went away (standard output into `head`, a dropped ssh session)
    // makes console writes fail, which the run passes over; it must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write must fail like a full disk, not kill the run
    // with its temporary files still in place.
    std::signal(SIGXFSZ, SIG_IGN);
}

void report_interrupts(void (*report)(const char* name)) { interrupt_reporter = report; }

ListOutcome list_folder(const std::string& path,
                        const std::function<void(std::string_view, EntryKind)>& visit) {
    ListOutcome outcome;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* folder = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!folder) {
        outcome.error = std::error_code(errno, std::generic_category());
        if (descriptor >= 0) ::close(descriptor);
        return outcome;
    }
    outcome.opened = true;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            if (errno != 0) outcome.error = std::error_code(errno, std::generic_category());
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (fstatat(dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        visit(name, type == DT_DIR   ? EntryKind::folder
                    : type == DT_REG ? EntryKind::plain_file
                                     : EntryKind::other);
    }
    closedir(folder);
    return outcome;
}

bool short_of_resources(const std::error_code& error) {
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory || error == std::errc::no_buffer_space;
}

namespace {

Lookup lookup_result(int status_result, const struct stat& status) {
    if (status_result != 0)
        return {errno == ENOENT || errno == ENOTDIR ? Lookup::Found::nothing : Lookup::Found::other,
                0};
    if (!S_ISREG(status.st_mode)) return {Lookup::Found::other, 0};
    return {Lookup::Found::plain_file, static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace

Lookup look_up(const std::string& path) {
    struct stat status;
    const int result = stat(path.c_str(), &status);
    return lookup_result(result, status);
}

LookupFolder::LookupFolder(LookupFolder&& other) noexcept { *this = std::move(other); }

LookupFolder& LookupFolder::operator=(LookupFolder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

LookupFolder::~LookupFolder() { close(); }

void LookupFolder::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

LookupFolder::Opened LookupFolder::open(const std::string& path) {
    close();
#ifdef O_PATH
    // A handle for look-ups only: it needs no read permission on the folder, just as
    // a look-up by the whole path does not.
    constexpr int mode = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int mode = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    handle_ = ::open(path.c_str(), mode);
    if (handle_ >= 0) return Opened::yes;
    return errno == ENOENT || errno == ENOTDIR ? Opened::absent : Opened::failed;
}

Lookup LookupFolder::look_up(const std::string& name) const {
#ifdef STATX_SIZE
    // Only the type and the size are asked for, which spares the system filling in the
    // rest; a kernel without the call gets the full look-up below. The store walk's
    // helper threads all come through here.
    static std::atomic<bool> statx_missing{false};
    if (!statx_missing.load(std::memory_order_relaxed)) {
        struct statx status;
        if (statx(handle_, name.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &status) ==
            0) {
            if (!S_ISREG(status.stx_mode)) return {Lookup::Found::other, 0};
            return {Lookup::Found::plain_file, static_cast<std::uint64_t>(status.stx_size)};
        }
        if (errno != ENOSYS) {
            struct stat unused {};
            return lookup_result(-1, unused);
        }
        statx_missing.store(true, std::memory_order_relaxed);
    }
#endif
    struct stat status;
    const int result = fstatat(handle_, name.c_str(), &status, 0);
    return lookup_result(result, status);
}

std::size_t lookup_folder_limit() {
    // Half of what the flushes leave, so that connections and files still find room.
    const std::size_t spare = spare_descriptors();
    const std::size_t flushes = flush_threads();
    return std::clamp<std::size_t>(spare > flushes ? (spare - flushes) / 2 : 0, 1, 4096);
}

// flock on the folder itself: no file is added to the store, and the hold goes with
// the descriptor when the process ends.
StoreLock::Outcome StoreLock::lock(const std::string& folder) {
    if (handle_ >= 0) return Outcome::held;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return Outcome::unavailable;
    int result;
    do result = flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        handle_ = descriptor;
        return Outcome::held;
    }
    const bool busy = errno == EWOULDBLOCK;
    ::close(descriptor);
    return busy ? Outcome::busy : Outcome::unavailable;
}

StoreLock::~StoreLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void reserve_descriptors() {
    // A descriptor this high makes the table reach it; closing it keeps the room.
    const auto wanted = static_cast<int>(lookup_folder_limit() + 64);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const int highest =
        limit.rlim_cur == RLIM_INFINITY
            ? wanted
            : std::min(wanted, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1);
    const int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) return;
    const int high = fcntl(probe, F_DUPFD_CLOEXEC, highest);
    if (high >= 0) ::close(high);
    ::close(probe);
}

struct Hangups::State {
    int read_fd = -1;
    int write_fd = -1;
    std::atomic<bool> stopped{false};
};

Hangups::Hangups() : state_(new State) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    state_->read_fd = fds[0];
    state_->write_fd = fds[1];
    hangup_write_fd = fds[1];
    install_hangup_handler();
}

Hangups::~Hangups() {
    // The handler stays installed; with no pipe it drops the signal instead of
    // letting a late hang-up kill a finishing run.
    hangup_write_fd = -1;
    if (state_->read_fd >= 0) close(state_->read_fd);
    if (state_->write_fd >= 0) close(state_->write_fd);
    delete state_;
}

bool Hangups::supported() const { return state_->read_fd >= 0; }

bool Hangups::wait() {
    while (!state_->stopped.load()) {
        if (state_->read_fd < 0) return false;
        pollfd waiting{state_->read_fd, POLLIN, 0};
        if (poll(&waiting, 1, -1) < 0 && errno != EINTR) return false;
        char mark;
        while (read(state_->read_fd, &mark, 1) == 1) {
            if (mark == 's') return false;
            if (mark == 'h') {
                return !state_->stopped.load();
            }
        }
    }
    return false;
}

void Hangups::drain() {
    char mark;
    while (state_->read_fd >= 0 && read(state_->read_fd, &mark, 1) == 1) {
        if (mark == 's') {
            state_->stopped = true;
            return;
        }
    }
}

void Hangups::stop() {
    state_->stopped = true;
    if (state_->write_fd >= 0) {
        char mark = 's';
        [[maybe_unused]] ssize_t ignored = write(state_->write_fd, &mark, 1);
    }
}

// With no pipe to write to, the handler drops the signal.
void drop_hangups() { install_hangup_handler(); }

void limit_keepalive(unsigned long long socket, int probes, int give_up_seconds) {
    int fd = static_cast<int>(socket);
#ifdef TCP_KEEPCNT
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
    (void)probes;
#endif
#ifdef TCP_USER_TIMEOUT
    // Keep-alive probes wait while sent data is still unacknowledged, and the system's
    // retransmissions take a quarter of an hour to give up on a dead peer.
    unsigned int milliseconds = static_cast<unsigned int>(give_up_seconds) * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#else
    (void)give_up_seconds;
#endif
}

void hide_argument(char* text) {
    std::size_t length = std::strlen(text);
    // A few stars show that something was given; NUL bytes after them end the text
    // there for every reader of the argument.
    std::size_t stars = std::min<std::size_t>(length, 5);
    std::memset(text, '*', stars);
    std::memset(text + stars, '\0', length - stars);
}

std::optional<unsigned> readable_by_others(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    return static_cast<unsigned>(status.st_mode & 07777);
}

void end_process_now(int status) {
    if (cleanup_installed.load() && !pthread_equal(pthread_self(), main_thread)) {
        // The main thread may be creating a temporary this very moment; it does the
        // clean-up itself, between two of its steps, and ends with `status`.
        requested_exit = status;
        pthread_kill(main_thread, SIGTERM);
        for (;;) pause();
    }
    remove_temporaries_and_restore_terminal();
    _exit(status);
}

}  // namespace tk::platform
