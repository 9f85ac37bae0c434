/*
 * Starts a program with its standard streams on pipes, gathers what it prints and reports how it
 * ended; when the tests run as root, it can also run a program or a test body as nobody. A Child
 * settles its command and user before the fork, since the forked side does little more than wire
 * up descriptors, drop rights and exec. After that, pump moves output into result_, and
 * wait_for_output and wait both drive it, so text read while looking for a phrase still appears in
 * the final result. A descriptor of -1 marks a stream that has ended, and ended_ tells the
 * destructor that the process is already reaped.
 */
#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tk::test {

std::string tavrokeep_path() {
    const char* binary = std::getenv("TAVROKEEP_BINARY");
    return binary && *binary ? binary : TAVROKEEP_BIN;
}

// The first argument that names tavrokeep is the program; Wine goes before it.
std::vector<std::string> command_line(const std::vector<std::string>& args) {
    if (!windows_target()) return args;
    // Looks at the last path component alone: /b/tavrokeep.exe matches, while
    // /tmp/tavrokeep-a/run.conf does not.
    auto is_tavrokeep = [](const std::string& arg) {
        return std::filesystem::path(arg).filename().string().rfind("tavrokeep", 0) == 0;
    };
    auto program = std::find_if(args.begin(), args.end(), is_tavrokeep);
    if (program == args.end()) return args;
    const char* wine = std::getenv("TAVROKEEP_WINE");
    // Words before the program, such as a wrapper and its options, keep their host paths; the
    // arguments after it are the ones translated.
    std::vector<std::string> command(args.begin(), program);
    command.push_back(wine && *wine ? wine : "wine");
    command.push_back(*program);
    for (auto it = program + 1; it != args.end(); ++it) {
        const std::string& arg = *it;
        // For -Log=/tmp/a the first '=' is at 4, so "-Log=" is kept and "/tmp/a" goes through
        // shown(). The size test below keeps an argument that ends in '=' from being indexed past
        // its end.
        std::size_t equals = arg.find('=');
        if (!arg.empty() && arg[0] == '/') {
            command.push_back(shown(arg));
        } else if (!arg.empty() && arg[0] == '-' && equals != std::string::npos &&
                   equals + 1 < arg.size() && arg[equals + 1] == '/') {
            command.push_back(arg.substr(0, equals + 1) +
                              shown(arg.substr(equals + 1)));  // -name=/path
        } else {
            command.push_back(arg);
        }
    }
    return command;
}

namespace {

struct User {
    uid_t uid;
    gid_t gid;
};

// "nobody", looked up before any fork: the look-up is not safe in a forked child.
User unprivileged_user() {
    const passwd* entry = getpwnam("nobody");
    if (!entry) throw std::runtime_error("no user nobody to drop to");
    return {entry->pw_uid, entry->pw_gid};
}

// In a forked child: becomes `user` for good, groups included.
bool become(const User& user) {
    // The user id goes last, because changing the groups needs the root rights that setuid gives
    // up. The && chain stops at the first failure, which leaves its errno for the caller's
    // message.
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0 &&
           geteuid() == user.uid;
}

// The program as the unprivileged user can start it. The build's own may lie below a
// folder that only its owner can enter (a checkout in a private folder), so it runs
// from a copy in a fresh folder below the system's temporary folder, one that every
// user may pass through but not list; made once per test program, removed at its end.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::string& program) {
        // mkdtemp writes the real name over the X's, so the pattern has to be a modifiable string
        // and holds the folder's path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrokeep-program-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder for the program: " +
                                     std::string(std::strerror(errno)));
        folder_ = pattern;
        namespace fs = std::filesystem;
        fs::permissions(folder_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        path_ = (folder_ / fs::path(program).filename()).string();
        fs::copy_file(program, path_);
        // The mode is set outright because the build's own file may deny access to other users.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    ~ReachableCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    const std::string& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::string path_;
};

}  // namespace

const std::string& reachable_program(const std::string& program) {
    // The first call decides which program is copied; later calls return that same path whatever
    // they pass.
    static const ReachableCopy copy(program);
    return copy.path();
}

void hand_to_unprivileged(const std::filesystem::path& path) {
    if (geteuid() != 0) return;
    const User user = unprivileged_user();
    auto give = [&](const std::filesystem::path& item) {
        // lchown changes a symbolic link itself, so a link inside the tree does not hand over a
        // target outside it.
        if (lchown(item.c_str(), user.uid, user.gid) != 0)
            throw std::runtime_error("cannot hand " + item.string() +
                                     " over: " + std::strerror(errno));
    };
    give(path);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& item : std::filesystem::recursive_directory_iterator(path)) give(item.path());
}

void run_unprivileged(const std::function<void()>& body) {
    if (geteuid() != 0) return body();
    const User user = unprivileged_user();
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!become(user)) {
            std::fprintf(stderr, "cannot drop to nobody: %s\n", std::strerror(errno));
            std::fflush(nullptr);
            std::_Exit(3);
        }
        body();
        // The body's failures were printed here as they happened; the status tells the
        // parent about them. No exit handlers: they belong to the parent's test run.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // A failure outranks a skip: a body that fails and then skips gives 1. Code 3 is kept for
        // a failed change of user.
        int code = ::testing::Test::HasFailure() ? 1 : test->result()->Skipped() ? 2 : 0;
        std::fflush(nullptr);
        std::_Exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged case ended by signal " << WTERMSIG(status);
    switch (WEXITSTATUS(status)) {
        case 0: return;
        case 2: GTEST_SKIP() << "skipped as nobody";
        case 3: FAIL() << "could not drop to the user nobody";
        default: FAIL() << "the case failed as the user nobody (its failures are above)";
    }
}

// The time limit runs from construction, not from the call to wait().
Child::Child(const std::vector<std::string>& program_args, const ChildOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.limit) {
    std::vector<std::string> args = command_line(program_args);
    std::optional<User> drop;
    if (options.unprivileged && geteuid() == 0) {
        drop = unprivileged_user();
        if (!args.empty() && args[0] == tavrokeep_path()) args[0] = reachable_program(args[0]);
    }
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must not keep in[1]: while it held a write end of its own input, it would
        // never read end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // Entering the folder before the change of user means that nobody needs no right to reach
        // it.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        // The test process ignores SIGPIPE (below); a child starts as from a shell.
        std::signal(SIGPIPE, SIG_DFL);
        if (drop && !become(*drop)) _exit(126);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops the child's ends; with out[1] or err[1] still open here, the reads would
    // never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Inputs are small; a pipe holds them whole, so writing before reading is safe.
    std::signal(SIGPIPE, SIG_IGN);
    if (!options.input.empty()) {
        [[maybe_unused]] ssize_t ignored = write(in[1], options.input.data(), options.input.size());
    }
    close(in[1]);
}

Child::~Child() {
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Child::send(int signal) { kill(pid_, signal); }

// Returns false when both streams had already ended at the call. A timeout gives true as well, so
// true does not mean that output arrived.
bool Child::pump(int timeout_ms) {
    // poll skips negative descriptors, so an ended stream needs no special case.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        // A hang-up is read too: output may still be in the pipe, and the read that returns 0 is
        // what closes the stream.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(got));
        } else {
            close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
    return true;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Searches everything gathered so far, so text that an earlier call read is found at once.
    while (result_.out.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!pump(50) && out_ < 0 && err_ < 0) return result_.out.find(text) != std::string::npos;
    }
    return true;
}

ChildResult Child::wait() {
    while (out_ >= 0 || err_ >= 0) {
        if (std::chrono::steady_clock::now() > deadline_) {
            result_.timed_out = true;
            // The loop goes on after the kill, to collect what was already written until both
            // streams close.
            kill(pid_, SIGKILL);
        }
        pump(100);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    // A normal exit sets status and a death by signal sets signal; the other field keeps its
    // initial value.
    if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return result_;
}

ChildResult run_tavrokeep(const std::vector<std::string>& args, const ChildOptions& options) {
    std::vector<std::string> full{tavrokeep_path()};
    full.insert(full.end(), args.begin(), args.end());
    Child child(full, options);
    return child.wait();
}

}  // namespace tk::test
