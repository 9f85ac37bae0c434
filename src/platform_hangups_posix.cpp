// The hang-up signal on Linux and macOS.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform_hangups.h"

namespace tk::platform {
namespace {

// Turns SIGHUP into bytes on a non-blocking pipe: the handler writes 'h', stop() writes 's', and
// wait() polls the read end and tells the two apart. A signal handler gets no object, so the
// constructor publishes the write end in this variable, where -1 makes the handler drop the
// signal.
std::atomic<int> hangup_write_fd{-1};

void on_hangup(int) {
    // write() may change errno, which the interrupted code could be about to read.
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

struct Hangups::State {
    int read_fd = -1;
    int write_fd = -1;
    std::atomic<bool> stopped{false};
};

Hangups::Hangups() : state_(new State) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int fd : fds) {
        // Lets the read loops in wait() and drain() end at an empty pipe, and keeps the handler
        // from blocking on a full one.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    state_->read_fd = fds[0];
    state_->write_fd = fds[1];
    // Set before the handler goes in, so that the first signal it catches already has a pipe.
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
                // One mark is taken per call, so two quick hang-ups give two true results unless
                // drain() runs in between.
                return !state_->stopped.load();
            }
        }
    }
    return false;
}

void Hangups::drain() {
    char mark;
    while (state_->read_fd >= 0 && read(state_->read_fd, &mark, 1) == 1) {
        // The stop mark is used up here, so the flag has to carry the stop to later wait() calls.
        if (mark == 's') {
            state_->stopped = true;
            return;
        }
    }
}

void Hangups::stop() {
    // Set before the write, so that a wait() that reads an earlier 'h' first still returns false.
    state_->stopped = true;
    if (state_->write_fd >= 0) {
        char mark = 's';
        [[maybe_unused]] ssize_t ignored = write(state_->write_fd, &mark, 1);
    }
}

// With no pipe to write to, the handler drops the signal.
void drop_hangups() { install_hangup_handler(); }

}  // namespace tk::platform
