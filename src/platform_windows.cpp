// Windows. Text crosses this file's boundary as UTF-8 and is UTF-16 inside, where the
// system's wide-character calls take it.
#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tk::platform {
namespace {

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
    if (size <= 0) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

// The control handler runs on a thread of its own that the system starts, so unlike a
// POSIX signal handler it may take a lock and use the heap. The main thread goes on
// while it runs: once the handler has removed the temporaries, `ending` stops that
// thread from creating another one before the process is gone.
std::mutex temporaries_mutex;
std::vector<std::wstring> temporaries;
bool ending = false;

// The console mode to put back, while a hidden read has echo turned off.
std::atomic<DWORD> saved_console_mode{0};
std::atomic<bool> console_mode_saved{false};

void restore_console_mode() {
    if (console_mode_saved.exchange(false))
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_console_mode.load());
}

std::atomic<void (*)(const char*)> interrupt_reporter{nullptr};

const char* event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
        default: return "CTRL_SHUTDOWN_EVENT";
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            restore_console_mode();
            {
                std::lock_guard lock(temporaries_mutex);
                ending = true;
                for (const std::wstring& path : temporaries) DeleteFileW(path.c_str());
            }
            if (auto report = interrupt_reporter.load()) report(event_name(event));
            // Ended here with the status of an interrupted program: the default
            // handler of Wine ends it with 0, which a scheduler reads as success.
            if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
                ExitProcess(STATUS_CONTROL_C_EXIT);
            break;
        }
        default: break;
    }
    // Closing the console, logging off, shutting down: the system ends the process.
    return FALSE;
}

void install_console_handler() {
    static std::once_flag installed;
    std::call_once(installed, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

// Puts the console mode back however read_line is left.
class EchoOff {
public:
    explicit EchoOff(HANDLE input) {
        DWORD mode = 0;
        if (!GetConsoleMode(input, &mode)) return;
        saved_console_mode = mode;
        console_mode_saved = true;
        active_ = SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
        if (!active_) console_mode_saved = false;
    }
    ~EchoOff() {
        if (!active_) return;
        restore_console_mode();
        std::cout << '\n' << std::flush;  // the typed line end was not echoed
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
};

// Reads one line typed at the console. The console hands over UTF-16, which keeps
// letters beyond the console's code page intact, where reading bytes would not.
bool read_console_line(HANDLE input, std::string& line) {
    std::wstring typed;
    wchar_t buffer[512];
    for (;;) {
        DWORD count = 0;
        if (!ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &count, nullptr)) {
            // Ctrl+C aborts the read; the control handler is then ending the process.
            if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
            return false;
        }
        if (count == 0) continue;  // also what an aborted read may report
        typed.append(buffer, count);
        if (typed.back() == L'\n') break;
    }
    // Ctrl+Z at the start of a line is the console's end of input.
    if (typed.front() == L'\x1a') return false;
    while (!typed.empty() && (typed.back() == L'\n' || typed.back() == L'\r')) typed.pop_back();
    line = to_utf8(typed.data(), typed.size());
    return true;
}

}  // namespace

std::filesystem::path native_path(std::string_view path) {
    std::wstring wide = to_wide(path);
    // "C:" and "C:x" name that drive's current folder, which the C runtime below
    // std::filesystem does not look up ("C:" cannot even be examined there); the
    // system's own resolution gives the folder that every wide call would use.
    const bool drive_relative = wide.size() >= 2 && wide[1] == L':' &&
                                (wide.size() == 2 || (wide[2] != L'\\' && wide[2] != L'/'));
    if (drive_relative) {
        DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        std::wstring full(size, L'\0');
        DWORD length = size > 0 ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
        if (length > 0 && length < size) {
            full.resize(length);
            return full;
        }
    }
    return wide;
}

std::string path_text(const std::filesystem::path& path) {
    return to_utf8(path.native().data(), path.native().size());
}

std::FILE* open_file(const std::string& path, const char* mode) {
    return _wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

void open_browser(const std::string& url) {
    // The full path keeps a rundll32.exe in the working folder from being started.
    wchar_t system_folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    std::wstring program;
    if (length > 0 && length < MAX_PATH)
        program = std::wstring(system_folder, length) + L"\\rundll32.exe";
    // The handler takes the rest of the command line as the address, unsplit and
    // unquoted, so it goes in as it is.
    std::wstring command = L"rundll32.exe url.dll,FileProtocolHandler " + to_wide(url);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.empty() ? nullptr : program.c_str(), command.data(), nullptr,
                       nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

std::string working_folder() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    while (size > 0) {
        std::wstring buffer(size, L'\0');
        DWORD length = GetCurrentDirectoryW(size, buffer.data());
        if (length == 0) return "";
        if (length < size) return to_utf8(buffer.data(), length);
        size = length;  // changed in between: `length` is the room now needed
    }
    return "";
}

bool stdin_is_terminal() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return input != nullptr && input != INVALID_HANDLE_VALUE &&
           GetFileType(input) == FILE_TYPE_CHAR && GetConsoleMode(input, &mode) != 0;
}

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return args;
}

void binary_standard_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

std::string host_folder(const std::string& host) {
    std::string folder = host;
    std::replace(folder.begin(), folder.end(), ':', '+');
    return folder;
}

// OpenSSL, which libcurl uses here, has no store of its own on Windows; libcurl loads
// the system's trusted roots into it.
bool use_system_certificate_store() { return true; }

bool read_line(std::string_view prompt, std::string& line, bool hidden) {
    auto show_prompt = [prompt] {
        std::fwrite(prompt.data(), 1, prompt.size(), stdout);
        std::fflush(stdout);
    };
    if (!stdin_is_terminal()) {
        show_prompt();
        return static_cast<bool>(std::getline(std::cin, line));
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!hidden) {
        show_prompt();
        return read_console_line(input, line);
    }
    install_console_handler();  // puts echo back if Ctrl+C ends the process mid-line
    EchoOff quiet(input);
    show_prompt();
    return read_console_line(input, line);
}

std::FILE* create_temporary(const std::string& path) {
    std::wstring wide = to_wide(path);
    std::unique_lock lock(temporaries_mutex);
    // The process is ending: the handler has removed the temporaries already.
    while (ending) {
        lock.unlock();
        Sleep(INFINITE);
    }
    // Shared for deletion, so that the control handler can remove a download that is
    // still open when Ctrl+C arrives.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
        return nullptr;
    }
    temporaries.push_back(std::move(wide));
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    std::FILE* file = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
    if (!file) {
        if (descriptor < 0)
            CloseHandle(handle);
        else
            _close(descriptor);
        DeleteFileW(temporaries.back().c_str());
        temporaries.pop_back();
        errno = EACCES;
    }
    return file;
}

void forget_temporary(const std::string& path) {
    std::wstring wide = to_wide(path);
    std::lock_guard lock(temporaries_mutex);
    std::erase(temporaries, wide);
}

void start_flush(std::FILE*) {}

bool flush_files(const std::vector<std::string>& paths) {
    bool ok = true;
    for (const std::string& path : paths) {
        HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            ok = false;
            continue;
        }
        ok = FlushFileBuffers(handle) != 0 && ok;
        CloseHandle(handle);
    }
    return ok;
}

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool flush_folders(const std::vector<std::string>&) { return true; }

void install_interrupt_cleanup() { install_console_handler(); }

void report_interrupts(void (*report)(const char* name)) { interrupt_reporter = report; }

// The listing through the standard library, which takes the kind from the directory
// search itself; a reparse point (a link or junction) is "other".
ListOutcome list_folder(const std::string& path,
                        const std::function<void(std::string_view, EntryKind)>& visit) {
    namespace fs = std::filesystem;
    ListOutcome outcome;
    std::error_code error;
    const fs::path native = native_path(path);
    const fs::file_status status = fs::symlink_status(native, error);
    if (!error && !fs::is_directory(status))
        error =
            std::make_error_code(fs::is_symlink(status) ? std::errc::too_many_symbolic_link_levels
                                                        : std::errc::not_a_directory);
    if (error) {
        outcome.error = error;
        return outcome;
    }
    fs::directory_iterator it(native, error);
    if (error) {
        outcome.error = error;
        return outcome;
    }
    outcome.opened = true;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        EntryKind kind = EntryKind::other;
        if (!it->is_symlink(kind_error) && !kind_error) {
            if (it->is_directory(kind_error))
                kind = EntryKind::folder;
            else if (!kind_error && it->is_regular_file(kind_error))
                kind = EntryKind::plain_file;
        }
        if (kind_error) continue;
        visit(path_text(it->path().filename()), kind);
    }
    outcome.error = error;
    return outcome;
}

bool short_of_resources(const std::error_code& error) {
    if (error.category() == std::system_category()) {
        switch (error.value()) {
            case ERROR_TOO_MANY_OPEN_FILES:
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
            case ERROR_NO_SYSTEM_RESOURCES: return true;
            default: break;
        }
    }
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory || error == std::errc::no_buffer_space;
}

Lookup look_up(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(native_path(path), error);
    if (!error) return {Lookup::Found::plain_file, size};
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return {};
    return {Lookup::Found::other, 0};
}

LookupFolder::LookupFolder(LookupFolder&& other) noexcept { *this = std::move(other); }

LookupFolder& LookupFolder::operator=(LookupFolder&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

LookupFolder::~LookupFolder() = default;

void LookupFolder::close() {
    path_.clear();
    handle_ = -1;
}

// Windows looks names up by path alone, so the open folder is its path; opening
// only tells whether a folder stands there.
LookupFolder::Opened LookupFolder::open(const std::string& path) {
    close();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(native_path(path), error);
    if (std::filesystem::is_directory(status)) {
        path_ = path;
        handle_ = 0;
        return Opened::yes;
    }
    if (status.type() == std::filesystem::file_type::not_found) return Opened::absent;
    return error ? Opened::failed : Opened::absent;
}

Lookup LookupFolder::look_up(const std::string& name) const {
    return platform::look_up(path_ + '\\' + name);
}

// Handles are not limited per process as descriptors are.
std::size_t spare_descriptors() { return std::size_t{1} << 20; }

// A folder "open" for look-ups holds no handle here.
std::size_t lookup_folder_limit() { return 4096; }

void reserve_descriptors() {}

// A folder cannot be locked there, so the hold is a file in it that nobody else may
// open, deleted by the system when the last handle closes, also when the process is
// killed.
StoreLock::Outcome StoreLock::lock(const std::string& folder) {
    if (handle_ != -1) return Outcome::held;
    HANDLE handle = CreateFileW(to_wide(folder + "\\.tavrokeep-lock").c_str(),
                                GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::busy : Outcome::unavailable;
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    return Outcome::held;
}

StoreLock::~StoreLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Windows has no hang-up signal: wait() only ever returns through stop().
struct Hangups::State {
    HANDLE stopped = nullptr;  // manual-reset, so it stays set once stop() set it
};

Hangups::Hangups() : state_(new State) {
    state_->stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Hangups::~Hangups() {
    if (state_->stopped) CloseHandle(state_->stopped);
    delete state_;
}

bool Hangups::supported() const { return false; }

bool Hangups::wait() {
    if (state_->stopped) WaitForSingleObject(state_->stopped, INFINITE);
    return false;
}

void Hangups::drain() {}

void Hangups::stop() {
    if (state_->stopped) SetEvent(state_->stopped);
}

void drop_hangups() {}

// libcurl sets the idle time and the interval through SIO_KEEPALIVE_VALS; Windows
// always sends 10 probes, so a dead peer is still noticed within minutes.
void limit_keepalive(unsigned long long, int, int) {}

// The process list shows the command line that Windows keeps for the process, not the
// C runtime's copy in argv.
void hide_argument(char*) {}

// Access to a file is a matter of its access control list, which a warning about
// permission bits cannot speak to; the README tells how to keep the file private.
std::optional<unsigned> readable_by_others(const std::string&) { return std::nullopt; }

void end_process_now(int status) {
    restore_console_mode();
    {
        std::lock_guard lock(temporaries_mutex);
        ending = true;
        for (const std::wstring& path : temporaries) DeleteFileW(path.c_str());
    }
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace tk::platform
