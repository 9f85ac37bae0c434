// The process log and the failure that ends a run.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "text.h"

namespace tk {

// The statuses the process ends with, as the user's documents list them. An end by a
// signal has none of its own.
inline constexpr int exit_success = 0;  // a complete run, and the option dump
inline constexpr int exit_failure = 1;  // a fatal line, or a configuration file that failed
// Two causes share 2: a command-line error, and a login request that got no response.
inline constexpr int exit_command_line = 2;
inline constexpr int exit_no_response = 2;

// Where a fatal line goes: the log, or standard output (the login transport failure).
enum class FatalChannel { log, stdout_only };

// A failure that the run cannot get past. The entry point catches it on the main thread
// (a re-reader on its own thread): it writes `line` to its channel and returns `status`;
// destructors on the way out close files and remove temporary files.
struct Fatal {
    std::string line;
    int status = exit_failure;
    FatalChannel channel = FatalChannel::log;
    // The system's or the library's reason, where `line` is a fixed text that gives
    // none: logged on a line of its own just before it, so that `line` stays the last.
    std::string reason = {};
};

// Writes one line with the "YYYY/MM/DD HH:MM:SS " prefix to the current log target.
// Safe to call from any thread. Returns false when the log file did not take the
// line; the first such failure of a file is told once on standard error.
bool log_line(std::string_view message);
inline void log_values(std::initializer_list<std::string_view> values) {
    log_line(join_values(values));
}

// Writes a line that ends the run: to the log, and to standard error when the log
// file does not take it, so that the reason is never lost.
void log_fatal(std::string_view message);

// Sends every later line to `file` alone (owned by the log from now on), or back to
// standard error when `file` is null. Closes the previous file. `path` names the file
// in the notice of a failed write.
void log_to_file(std::FILE* file, std::string path = {});

// Closes the log file, if one is open; later lines go to standard error.
void log_close();

// Writes the line "Interrupted by " and `name` (a signal's or console event's) to the
// current log target, in one write. On POSIX systems safe in a signal handler: it
// neither locks nor allocates, and takes the local time's offset from UTC from the
// latest ordinary line.
void log_interrupted(const char* name);

}  // namespace tk
