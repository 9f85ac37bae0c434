// The console on Linux and macOS.
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform_console.h"
#include "platform_posix.h"

namespace tk::platform {
namespace {

termios saved_terminal;
std::atomic<bool> terminal_saved{false};

}  // namespace

void restore_terminal() {
    if (terminal_saved.load()) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

void binary_standard_streams() {}  // POSIX streams never translate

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

}  // namespace tk::platform
