// Console events and temporaries on Windows.
#include "platform_windows.h"
// After <windows.h>, which platform_windows.h includes.
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform_signals.h"

namespace tk::platform {
namespace {

// The control handler runs on a thread of its own that the system starts, so unlike a
// POSIX signal handler it may take a lock and use the heap. The main thread goes on
// while it runs: once the handler has removed the temporaries, `ending` stops that
// thread from creating another one before the process is gone.
std::mutex temporaries_mutex;
std::vector<std::wstring> temporaries;
bool ending = false;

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

}  // namespace

void install_console_handler() {
    static std::once_flag installed;
    std::call_once(installed, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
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

void install_interrupt_cleanup() { install_console_handler(); }

void report_interrupts(void (*report)(const char* name)) { interrupt_reporter = report; }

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
