// Running the real binary as a child process, cases run as an unprivileged user, and
// temporary folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tk::test {

struct ChildResult {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

// How long a test waits for something that must happen (a child's end, a prompt, a
// request) before it takes it for a hang. Only a fault ever waits it out, so it is set
// far above what any step takes on a loaded 2-core machine under the sanitizers or
// Wine; a wait for something that must not happen is a different matter and is short.
inline constexpr std::chrono::milliseconds hang_limit{std::chrono::minutes(2)};

struct ChildOptions {
    std::string input{};  // written to standard input, which is then closed
    std::string cwd{};    // working folder; empty: the test's own
    std::chrono::milliseconds limit{hang_limit};
    // Run as the unprivileged user when this process is root (see run_unprivileged),
    // tavrokeep from a copy that this user can reach wherever the build lies.
    bool unprivileged = false;
};

// Starts a child, feeds it its input and collects both outputs until it ends.
class Child {
public:
    Child(const std::vector<std::string>& args, const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    void send(int signal);
    // Reads output until `text` appears on standard output or the child ends.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
    ChildResult wait();

private:
    bool pump(int timeout_ms);

    int pid_ = -1;
    int out_ = -1, err_ = -1;
    ChildResult result_;
    std::chrono::steady_clock::time_point deadline_;
    bool ended_ = false;
};

// Runs the tavrokeep binary with `args` (the program name is added) and waits.
ChildResult run_tavrokeep(const std::vector<std::string>& args, const ChildOptions& options = {});
// The binary under test: TAVROKEEP_BINARY when set, else the one of this build.
std::string tavrokeep_path();

// With TAVROKEEP_TARGET=windows the binary is a Windows program that every Child runs
// under Wine (TAVROKEEP_WINE, default "wine"), given each absolute path of this
// machine among its arguments as Windows shows it; the tests then expect the Windows
// forms of what differs by system.
bool windows_target();
// The command line that starts `args` (the program first, or a launcher such as
// prlimit before it): for a Windows target with Wine right before tavrokeep.exe and
// every absolute path after it in Windows' form.
std::vector<std::string> command_line(const std::vector<std::string>& args);
// A path of this machine as tavrokeep shows it: as it is, or for Windows with "\"
// between its elements and, when absolute, on Wine's drive Z: for the root.
std::string shown(const std::filesystem::path& path);

// A fresh folder per test, removed afterwards unless the test failed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Permission bits do not bind root, which is how CI runs the tests. A case that needs
// them runs as the user "nobody" instead: run_unprivileged runs `body` in a forked child
// that has dropped to that user (or directly when this process is not root), reports
// the body's failures from there and fails the calling test with them; a skip in the
// body skips the test. Folders the body writes in must be handed over first.
void run_unprivileged(const std::function<void()>& body);
// Gives `path` and everything below it to the unprivileged user; nothing when this
// process is not root.
void hand_to_unprivileged(const std::filesystem::path& path);
// tavrokeep's `program` (the first one asked for, copied once per test program) where
// any user can start it, whatever folders the build lies below. POSIX only.
const std::string& reachable_program(const std::string& program);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The lines of a log, each without its date-and-time prefix.
std::vector<std::string> log_messages(const std::string& log);
// The last of them, or "" when there is none.
std::string last_message(const std::vector<std::string>& messages);

// Sends the process log into a file of its own while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;

private:
    std::string path() const { return (dir_ / "log").string(); }
    TempDir dir_;
};
std::string last_message(const std::string& log);

}  // namespace tk::test
