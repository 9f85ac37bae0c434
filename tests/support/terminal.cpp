/*
 * Runs the program on a pseudo-terminal and plays the user at it. The constructor forks the child;
 * read_until and wait both collect its output through read_some into screen_, which only grows, so
 * text seen once can be searched again later. wait reaps the child and leaves the terminal open,
 * which lets echo_on be asked afterwards.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "child.h"

namespace tk::test {

Terminal::Terminal(const std::vector<std::string>& args) {
    char slave_name[256] = {};
    std::vector<std::string> full{tavrokeep_path()};
    // The command line is complete before the fork, so the child only has to build pointers into
    // its own copy.
    full.insert(full.end(), args.begin(), args.end());
    full = command_line(full);
    pid_ = forkpty(&master_, slave_name, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        std::vector<char*> argv;
        for (std::string& arg : full) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and buffers copied from
        // the test process.
        _exit(127);
    }
    slave_ = open(slave_name, O_RDWR | O_NOCTTY);
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

bool Terminal::read_some(int timeout_ms) {
    pollfd fd{master_, POLLIN, 0};
    // A quiet interval is no end: true means that reading may go on.
    if (poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool Terminal::read_until(const std::string& text, int times, std::chrono::milliseconds limit) {
    auto seen = [&] {
        int found = 0;
        // The search resumes one character further on, so overlapping matches count: "aa" is found
        // twice in "aaa".
        for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1))
            ++found;
        return found >= times;
    };
    auto until = std::chrono::steady_clock::now() + limit;
    while (!seen() && std::chrono::steady_clock::now() < until)
        if (!read_some(50)) break;
    return seen();
}

void Terminal::type(const std::string& text) {
    if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot type on the terminal");
}

void Terminal::signal(int signal_number) { kill(pid_, signal_number); }

bool Terminal::echo_on() const {
    termios settings{};
    return tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

int Terminal::wait(std::chrono::milliseconds limit) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        // Reading on keeps the child from blocking on a full terminal buffer, in which case it
        // would never end.
        read_some(20);
    }
    // What the child wrote just before it ended.
    for (pollfd fd{master_, POLLIN, 0}; poll(&fd, 1, 0) > 0 && read_some(0);) {
    }
    // The child has been reaped, so the destructor must not kill or wait for this number again.
    pid_ = -1;
    return status;
}

}  // namespace tk::test
