// Ending signals and temporaries on Linux and macOS.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform_posix.h"
#include "platform_signals.h"

namespace tk::platform {
namespace {

// The temporaries that a signal must remove. A slot holds a path of its own (made
// with malloc, outside the handler) or null. The handler runs on the main thread only
// (see on_interrupt), the thread that records and forgets them, so it never meets a
// slot half-changed by another thread: interrupted between two steps of this thread,
// it sees each slot either before or after a whole step.
std::atomic<char*> temporary_paths[max_temporaries];

pthread_t main_thread;

// Set by end_process_now on another thread: the status the main thread ends with.
std::atomic<int> requested_exit{-1};
std::atomic<bool> cleanup_installed{false};

void remove_temporaries_and_restore_terminal() {
    restore_terminal();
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

}  // namespace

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
