// The console on Windows.
#include "platform_windows.h"
// After <windows.h>, which platform_windows.h includes.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform_console.h"

namespace tk::platform {
namespace {

// The console mode to put back, while a hidden read has echo turned off.
std::atomic<DWORD> saved_console_mode{0};
std::atomic<bool> console_mode_saved{false};

}  // namespace

void restore_console_mode() {
    if (console_mode_saved.exchange(false))
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_console_mode.load());
}

namespace {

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

bool stdin_is_terminal() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return input != nullptr && input != INVALID_HANDLE_VALUE &&
           GetFileType(input) == FILE_TYPE_CHAR && GetConsoleMode(input, &mode) != 0;
}

void binary_standard_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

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

}  // namespace tk::platform
