// Runs that the system gives few or no threads beyond the main one: each helper thread
// either falls back to the thread that asked for it or ends the run with one line.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ThreadLimits : public EndToEnd {
protected:
    void SetUp() override {
        if (windows_target()) GTEST_SKIP() << needs_posix_limits;
        // Root is exempt from the limit on processes.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
        for (const char* tool : {setpriv, prlimit})
            if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool;
        EndToEnd::SetUp();
    }

    // The limit counts every process and thread of the user, so the child runs as a
    // user of its own: no other process runs under the id that this process's id
    // gives, and the child's threads are all that count.
    static uid_t own_user() { return 2'000'000'000u + static_cast<uid_t>(getpid()); }

    // The program at most `threads` threads, the main one included.
    ChildResult run_limited(int threads, const std::vector<std::string>& args) {
        give_to_own_user(dir.path());
        const std::string user = std::to_string(own_user());
        // The leak check of a sanitizer build stops the program's threads from a thread
        // of its own at the end, which the limit does not leave room for.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        std::string no_leak_check = "ASAN_OPTIONS=";
        if (sanitizer && *sanitizer) no_leak_check += std::string(sanitizer) + ":";
        no_leak_check += "detect_leaks=0";
        std::vector<std::string> limited{"/usr/bin/env",
                                         no_leak_check,
                                         setpriv,
                                         "--reuid=" + user,
                                         "--regid=" + user,
                                         "--clear-groups",
                                         prlimit,
                                         "--nproc=" + std::to_string(threads),
                                         reachable_program(tavrokeep_path())};
        limited.insert(limited.end(), args.begin(), args.end());
        return Child(limited, {.cwd = dir.str(), .limit = hang_limit}).wait();
    }

    static void give_to_own_user(const fs::path& folder) {
        auto give = [](const fs::path& item) {
            ASSERT_EQ(lchown(item.c_str(), own_user(), own_user()), 0) << item;
        };
        give(folder);
        for (const auto& item : fs::recursive_directory_iterator(folder)) give(item.path());
    }

    std::string write_conf(const std::string& extra) {
        const std::string conf = (dir / "run.conf").string();
        write_file(conf, "Tavro = " + server.url() +
                             "\nUser = demo\nPsw = demo\nStorage = " + storage() + "\n" + extra);
        // It holds the password: readable by others, it would add a warning line.
        fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
        return conf;
    }

    static constexpr const char* setpriv = "/usr/bin/setpriv";  // util-linux, as prlimit
    static constexpr const char* prlimit = "/usr/bin/prlimit";
};

// Enough files in enough folders that the flush and the mirror walk would spread
// over several threads.
std::vector<tavrosim::Entry> spread_entries() {
    std::vector<tavrosim::Entry> entries;
    for (int id = 1; id <= 40; ++id)
        entries.push_back(entry(std::to_string(id), std::to_string(1 + id % 2),
                                std::to_string(1 + id % 5), "file " + std::to_string(id),
                                "preview " + std::to_string(id)));
    return entries;
}

TEST_F(ThreadLimits, RunWithoutAConfigurationFileNeedsNoSecondThread) {
    server.set_entries(spread_entries());
    ChildResult first = run_limited(1, run_args());
    EXPECT_EQ(first.signal, 0) << "killed by signal " << first.signal;
    ASSERT_EQ(first.status, 0) << first.err;
    expect_store_matches_server();

    // The mirror run walks the whole store and deletes what the server dropped.
    for (const char* id : {"3", "14", "25"}) server.remove_entry(id);
    server.add_entry(entry("41", "2", "4", "file 41"));
    ChildResult mirror = run_limited(1, run_args({"-m", "-Log", (dir / "run.log").string()}));
    EXPECT_EQ(mirror.signal, 0) << "killed by signal " << mirror.signal;
    ASSERT_EQ(mirror.status, 0) << read_file(dir / "run.log");
    expect_store_matches_server();
    EXPECT_EQ(last_message(read_file(dir / "run.log")), "tavrokeep has been successfully finished");
}

TEST_F(ThreadLimits, ConfigurationWatcherThatCannotStartEndsTheRunWithOneLine) {
    struct Case {
        const char* name;
        std::string conf;
        int threads;
        std::string line;  // "" when the run goes through
    };
    const std::string periodic = "configUpdateInterval = 1h\n";
    const Case cases[] = {
        {"no interval: the hang-up re-reader alone", "", 1,
         "config: cannot start the hang-up re-reader: [Resource temporarily unavailable]"},
        {"the periodic re-reader comes first", periodic, 1,
         "config: cannot start the periodic re-reader: [Resource temporarily unavailable]"},
        {"the periodic one started, the hang-up one not", periodic, 2,
         "config: cannot start the hang-up re-reader: [Resource temporarily unavailable]"},
        {"both started, no more for the run", periodic, 3, ""},
    };
    server.set_entries(spread_entries());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        server.clear_requests();
        ChildResult result = run_limited(c.threads, {"-config", write_conf(c.conf)});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
        if (c.line.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            expect_store_matches_server();
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(log_messages(result.err), std::vector<std::string>{c.line});
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(server.requests("login").empty());
        EXPECT_FALSE(fs::exists(storage()));
    }
}

class HangupWithoutAConfigurationFile : public EndToEnd {};

// No re-reader waits for a hang-up here, and the signal must not end the run.
TEST_F(HangupWithoutAConfigurationFile, IsDroppedAndTheRunGoesOn) {
    if (windows_target()) GTEST_SKIP() << needs_signals;
    server.set_entries(numbered_entries(3));
    server.update_faults([](tavrosim::Faults& f) { f.delay = 300ms; });
    Child child(command(), {.cwd = dir.str()});
    // The banner comes after the configuration step, which sets the signal's handling.
    ASSERT_TRUE(child.wait_for_output("Help:", hang_limit));
    child.send(SIGHUP);
    ChildResult result = child.wait();
    EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    EXPECT_EQ(result.status, 0) << result.err;
    expect_store_matches_server();
}

}  // namespace
}  // namespace tk::test
