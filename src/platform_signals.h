// The ending signals (console events on Windows) and the temporaries they remove.
// Implemented by platform_signals_posix.cpp and platform_signals_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tk::platform {

// The most temporaries recorded at once: create_temporary fails beyond it where the
// signal handler can reach only a fixed table (POSIX). Whatever keeps temporaries
// open side by side checks its own most against this at compile time.
inline constexpr std::size_t max_temporaries = 2048;

// Creates a temporary file that must not exist yet, for writing (errno EEXIST when it
// does), and records it for removal when a signal ends the process. The record is made
// before the file, so no moment exists in which the file stands unrecorded. An
// interrupt handler can remove it while it is open, also on Windows. Null when the
// file cannot be created (or no more temporaries can be recorded).
std::FILE* create_temporary(const std::string& path);
// Forgets a temporary once it has been renamed or removed.
void forget_temporary(const std::string& path);

// Makes every signal that would end the process remove the recorded temporary files
// and restore the terminal before the process ends with that signal, and makes a lost
// console reader (SIGPIPE) fail the write instead of ending the process.
void install_interrupt_cleanup();
// Has that clean-up call `report` with the name of the signal ("SIGTERM"), on Windows of
// the console event ("CTRL_C_EVENT"), that ends the process, after the clean-up and
// before the end; not when end_process_now asked for the end. On POSIX systems it is
// called in the signal handler and must be async-signal-safe.
void report_interrupts(void (*report)(const char* name));

// Ends the process at once with `status`, from any thread: the recorded temporary
// files are removed and the terminal restored first, as on an interrupt. Nothing else
// runs, so the rest of the process cannot trip over the state it is left in.
[[noreturn]] void end_process_now(int status);

}  // namespace tk::platform
