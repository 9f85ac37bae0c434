// What a broken transfer, a strange listing, a full or read-only disk and a killed
// process leave behind, and that the next run puts the store right again.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "harness.h"
#include "terminal.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Larger than one chunk of 32768 bytes, so a fault can strike after part of the
// body is already on disk.
constexpr std::size_t big_size = 100000;

std::string bytes(std::uint64_t seed, std::size_t size) {
    return tavrosim::sample_bytes(seed, size);
}

bool is_temporary(const std::string& path) {
    return fs::path(path).filename().string().rfind(".tavrokeep-", 0) == 0;
}

class Faulty : public EndToEnd {
protected:
    // Temporary download files anywhere below the test folder.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const std::string& file : files_below(dir.path()))
            if (is_temporary(file)) found.push_back(file);
        return found;
    }
    std::vector<std::string> froms() const {
        std::vector<std::string> result;
        for (const auto& r : server.requests("getfiles"))
            result.push_back(r.params.find("from")->second);
        return result;
    }
    std::vector<std::string> stored_below_root() const { return files_below(root()); }

    // An entry that the store cannot take, beside entry 1 in folder 1 of table 1, which
    // it holds already; and the line that the run must end with.
    struct CannotStore {
        tavrosim::Entry added;
        std::string last_line;
        std::string reason;  // the line just before it: the system's reason
    };
    // Each case's run ends with status 1 and its line, and stores nothing new.
    void expect_each_run_stops(std::initializer_list<CannotStore> cases,
                               const ChildOptions& options = {}) {
        for (const CannotStore& c : cases) {
            SCOPED_TRACE(c.last_line);
            server.set_entries({entry("1", "1", "1", "one"), c.added});
            ChildResult result = run({}, options);
            EXPECT_EQ(result.status, 1);
            std::vector<std::string> messages = log_messages(result.err);
            EXPECT_EQ(last_message(messages), c.last_line);
            ASSERT_GE(messages.size(), 2u);
            // Windows words the system's reasons its own way (Wine: access denied for a
            // read-only file system); what failed on which path is the same.
            if (windows_target())
                EXPECT_THAT(messages[messages.size() - 2],
                            ::testing::StartsWith(c.reason.substr(0, c.reason.rfind(": ") + 2)));
            else
                EXPECT_EQ(messages[messages.size() - 2], c.reason);
            EXPECT_EQ(stored_below_root(), std::vector<std::string>{"1/1/1"});
        }
    }
};

// ---- the transfer of one file or preview, in an ordinary and in a mirror run ----

struct TransferFault {
    const char* name;
    // Makes the fault: switches of the server, or a listing that lies about the entry.
    std::function<void(tavrosim::Faults&, tavrosim::Entry&)> apply;
    std::string last_line;  // empty: the run must complete in spite of it
};

void PrintTo(const TransferFault& fault, std::ostream* out) { *out << fault.name; }

// The faulty entry is new to the store, or a changed version of one it holds.
enum class Situation { new_file, changed_file };

void PrintTo(Situation situation, std::ostream* out) {
    *out << (situation == Situation::new_file ? "new file" : "changed file");
}

const std::string download_error = "ERROR download  file-2.txt";

const TransferFault transfer_faults[] = {
    {"ClosedAfterTheHeaders",
     [](tavrosim::Faults& f, tavrosim::Entry&) { f.download["2"].close_after = 0; },
     download_error},
    {"PreviewClosedAfterTheHeaders",
     [](tavrosim::Faults& f, tavrosim::Entry&) { f.preview["2"].close_after = 0; }, download_error},
    {"ClosedAfterSeveralChunks",
     [](tavrosim::Faults& f, tavrosim::Entry&) { f.download["2"].close_after = 70000; },
     download_error},
    {"PreviewClosedAfterSeveralChunks",
     [](tavrosim::Faults& f, tavrosim::Entry&) { f.preview["2"].close_after = 40000; },
     download_error},
    {"ChunkedBodyBreaksOff",
     [](tavrosim::Faults& f, tavrosim::Entry&) {
         f.download["2"].no_length = true;
         f.download["2"].close_after = 70000;
     },
     download_error},
    {"BodyLongerThanSize",
     [](tavrosim::Faults&, tavrosim::Entry& e) { e.size = std::to_string(e.content.size() - 10); },
     download_error},
    {"StallInMidBodyThenTheRest",
     [](tavrosim::Faults& f, tavrosim::Entry&) {
         f.download["2"].stall_after = 40000;
         f.download["2"].stall = 300ms;
     },
     ""},
    {"PreviewStallsThenTheRest",
     [](tavrosim::Faults& f, tavrosim::Entry&) {
         f.preview["2"].stall_after = 20000;
         f.preview["2"].stall = 300ms;
     },
     ""},
};

class TransferFaults : public Faulty,
                       public ::testing::WithParamInterface<std::tuple<TransferFault, Situation>> {
};

TEST_P(TransferFaults, NothingWrongUnderAStoredNameAndTheNextRunRepairs) {
    const auto& [fault, situation] = GetParam();
    const bool mirror = situation == Situation::changed_file;
    const std::vector<std::string> mode =
        mirror ? std::vector<std::string>{"-m"} : std::vector<std::string>{};

    const tavrosim::Entry first = entry("1", "1", "1", "first file");
    const tavrosim::Entry target = entry("2", "1", "1", bytes(2, big_size), bytes(3, 60000));
    const tavrosim::Entry last = entry("3", "1", "1", "third file");
    const tavrosim::Entry old_target = entry("2", "1", "1", bytes(20, 90000), "old preview");
    if (mirror) {
        server.set_entries({first, old_target, last});
        ASSERT_EQ(run().status, 0);
    }

    tavrosim::Entry listed = target;
    tavrosim::Faults faults;
    fault.apply(faults, listed);
    server.set_entries({first, listed, last});
    server.set_faults(faults);
    ChildResult broken = run(mode);
    ASSERT_FALSE(broken.timed_out);

    if (fault.last_line.empty()) {
        EXPECT_EQ(broken.status, 0) << broken.err;
        EXPECT_EQ(last_message(broken.err), "tavrokeep has been successfully finished");
        EXPECT_THAT(broken.out, HasSubstr("Downloading file-2.txt: 100%\r"));
        expect_store_matches_server();
    } else {
        EXPECT_EQ(broken.status, 1);
        EXPECT_EQ(last_message(broken.err), fault.last_line);
        EXPECT_EQ(read_file(stored(first)), first.content);
        if (mirror) {
            // The old copy stays whole until the new one is complete.
            EXPECT_EQ(read_file(stored(target)), old_target.content);
            EXPECT_EQ(read_file(preview(target)), *old_target.preview);
        } else {
            EXPECT_FALSE(fs::exists(stored(target)));
            EXPECT_FALSE(fs::exists(preview(target)));
        }
    }
    EXPECT_THAT(temporaries(), ElementsAre());

    server.set_faults({});
    server.set_entries({first, target, last});
    ChildResult next = run(mode);
    EXPECT_EQ(next.status, 0) << next.err;
    expect_store_matches_server();
    EXPECT_THAT(temporaries(), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(Matrix, TransferFaults,
                         ::testing::Combine(::testing::ValuesIn(transfer_faults),
                                            ::testing::Values(Situation::new_file,
                                                              Situation::changed_file)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) == Situation::new_file ? "_New"
                                                                                    : "_Changed");
                         });

// ---- the listing and the login ----

class Faults : public Faulty {};

TEST_F(Faults, TruncatedPageEndsTheRunAndKeepsWhatIsStored) {
    server.set_entries(numbered_entries(3));
    ASSERT_EQ(run().status, 0);
    for (const tavrosim::Entry& e : numbered_entries(3, 4)) server.add_entry(e);

    const std::string head = R"({"success":true,"result":[)";
    const std::string item =
        R"({"Id":"4","Folder":"1","Filename":"file-4.txt","Size":"12","IsPreview":"0","IdTable":"1"})";
    const std::string bodies[] = {
        "",
        head,
        head + item.substr(0, 30),
        head + item + ",",  // a complete entry before the cut must not be taken
        head + item + "]",  // only the closing brace missing
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        server.update_faults([&](tavrosim::Faults& f) { f.getfiles.body = body; });
        ChildResult result = run();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(last_message(result.err), "ERROR:  <nil>");
        EXPECT_EQ(stored_below_root(), (std::vector<std::string>{"1/1/1", "1/1/2", "1/1/3"}));
    }

    server.set_faults({});
    server.clear_requests();
    ChildResult next = run();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(froms(), std::vector<std::string>{"3"});
    expect_store_matches_server();
}

// ---- replies that no real server sends: nested without end, or without end at all ----

// Nesting of 50,000 levels, some 100 KB.
std::string deeply_nested() { return std::string(50000, '[') + std::string(50000, ']'); }

// Far past the size limit of a reply that is read whole; `size` unset: without end.
tavrosim::Flood flood(std::string head, std::optional<std::size_t> size = std::nullopt) {
    return {.head = std::move(head), .unit = R"({"Id":"1"},)", .tail = "]}", .size = size};
}

struct HostileReply {
    const char* name;
    std::function<void(tavrosim::Faults&)> apply;
    std::vector<std::string> extra;  // options of the run
    int status;
    std::string last_line;
};

void PrintTo(const HostileReply& reply, std::ostream* out) { *out << reply.name; }

const std::string getfiles_failed = "ERROR:  <nil>";
const std::string login_not_understood =
    "ERROR! The server's reply to the login could not be understood";
const std::string not_deleted = "Cannot delete:  tavro-backup.sql";
constexpr std::size_t beyond_limit = std::size_t{48} << 20;

const HostileReply hostile_replies[] = {
    {"DeepErrInTheFileList",
     [](tavrosim::Faults& f) {
         f.getfiles.body = R"({"success":false,"err":)" + deeply_nested() + "}";
     },
     {},
     1,
     getfiles_failed},
    {"DeepResultInTheFileList",
     [](tavrosim::Faults& f) {
         f.getfiles.body = R"({"success":true,"result":[)" + deeply_nested() + "]}";
     },
     {},
     1,
     getfiles_failed},
    {"DeepLoginReply",
     [](tavrosim::Faults& f) { f.login.body = R"({"success":true,"x":)" + deeply_nested() + "}"; },
     {},
     1,
     login_not_understood},
    {"DeepCreateBackupReply",
     [](tavrosim::Faults& f) {
         f.backup.body = R"({"success":true,"err":)" + deeply_nested() + "}";
     },
     {"-db"},
     1,
     getfiles_failed},
    {"DeepDelBackupReply",
     [](tavrosim::Faults& f) {
         f.backup.del_body = R"({"success":true,"result":)" + deeply_nested() + "}";
     },
     {"-db"},
     0,
     not_deleted},
    {"EndlessFileList",
     [](tavrosim::Faults& f) { f.getfiles.flood = flood(R"({"success":true,"result":[)"); },
     {},
     1,
     getfiles_failed},
    {"HugeFileList",
     [](tavrosim::Faults& f) {
         f.getfiles.flood = flood(R"({"success":true,"result":[)", beyond_limit);
     },
     {},
     1,
     getfiles_failed},
    {"EndlessLoginReply",
     [](tavrosim::Faults& f) { f.login.flood = flood(R"({"success":true,"x":[)"); },
     {},
     1,
     login_not_understood},
    {"EndlessCreateBackupReply",
     [](tavrosim::Faults& f) { f.backup.flood = flood(R"({"success":true,"result":[)"); },
     {"-db"},
     1,
     getfiles_failed},
    {"HugeDelBackupReply",
     [](tavrosim::Faults& f) {
         f.backup.del_flood = flood(R"({"success":true,"result":[)", beyond_limit);
     },
     {"-db"},
     0,
     not_deleted},
};

class HostileReplies : public Faulty, public ::testing::WithParamInterface<HostileReply> {};

// The reply reads as one that is not JSON: the usual message and status, no crash, and
// memory that stays within a bound far below what the body would take. The bound is
// the address space, which the sanitizers' shadow memory would exceed on its own.
TEST_P(HostileReplies, EndTheRunWithTheUsualMessageInBoundedMemory) {
    if (windows_target()) GTEST_SKIP() << needs_posix_limits;
    const HostileReply& reply = GetParam();
    server.set_entries({entry("1", "1", "1", "stored")});
    server.update_faults(reply.apply);
    std::vector<std::string> limited;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const std::string prlimit = "/usr/bin/prlimit";  // util-linux, on every Debian system
    if (fs::exists(prlimit)) limited = {prlimit, "--as=" + std::to_string(std::size_t{384} << 20)};
#endif
    for (const std::string& arg : command(reply.extra)) limited.push_back(arg);
    ChildResult result = Child(limited, {.cwd = dir.str(), .limit = hang_limit}).wait();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    EXPECT_EQ(result.status, reply.status) << result.err;
    std::vector<std::string> messages = log_messages(result.err);
    EXPECT_THAT(messages, Contains(reply.last_line)) << result.err;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(last_message(messages),
              reply.status == 0 ? "tavrokeep has been successfully finished" : reply.last_line);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileReplies, ::testing::ValuesIn(hostile_replies),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Faults, HugePageIsHandledWholeAndFollowedByOneMoreRequest) {
    static constexpr int count = 10000;
    server.set_entries(numbered_entries(count));
    server.update_faults([](tavrosim::Faults& f) { f.getfiles.page_size = count; });
    // The store holds all but every thousandth entry, so the page is read whole
    // without ten thousand downloads.
    std::vector<std::string> missing;
    fs::create_directories(root() / "1" / "1");
    for (const tavrosim::Entry& e : server.entries()) {
        if (std::stoi(e.id) % 1000 == 0)
            missing.push_back(e.id);
        else
            std::ofstream(stored(e), std::ios::binary) << e.content;
    }
    ChildResult result = run({"-m"}, {.limit = hang_limit});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << last_message(result.err);
    EXPECT_EQ(froms(), (std::vector<std::string>{"0", std::to_string(count)}));
    std::vector<std::string> fetched;
    for (const auto& r : server.requests("download"))
        fetched.push_back(r.params.find("id")->second);
    EXPECT_EQ(fetched, missing);
    expect_store_matches_server();
}

TEST_F(Faults, NamesWithNonAsciiBytesAreLoggedAsSent) {
    const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        const char* name;
        std::string raw_filename;        // JSON text of the Filename member, quotes included
        std::vector<std::string> shown;  // acceptable forms in the log line
    };
    const Case cases[] = {
        {"UTF-8",
         "\"R\xc3\xa9sum\xc3\xa9 \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.pdf\"",
         {"R\xc3\xa9sum\xc3\xa9 \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.pdf"}},
        {"UTF-8 as escapes",
         R"("R\u00e9sum\u00e9 \ud83d\ude00.pdf")",
         {"R\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80.pdf"}},
        // Bytes that are no UTF-8 at all: shown as they came, or each replaced.
        {"invalid bytes",
         "\"bad \xff\xfe name \xc3(.bin\"",
         {"bad \xff\xfe name \xc3(.bin",
          "bad " + replacement + replacement + " name " + replacement + "(.bin"}},
        {"lone surrogate escape",
         R"("half \ud800 pair.bin")",
         {"half " + replacement + " pair.bin"}},
        // A surrogate encoded as UTF-8 bytes, which UTF-8 forbids; each byte is replaced.
        {"encoded surrogate",
         "\"half \xed\xa0\x80 pair.bin\"",
         {"half " + replacement + replacement + replacement + " pair.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        server.set_entries({entry("1", "1", "1", "plain"), entry("2", "1", "1", "named")});
        server.update_faults([&](tavrosim::Faults& f) {
            f.getfiles.raw_items["2"] = R"({"Id":"2","Folder":"1","Filename":)" + c.raw_filename +
                                        R"(,"Size":"5","IsPreview":"0","IdTable":"1"})";
        });
        ChildResult result = run();
        EXPECT_EQ(result.status, 0) << last_message(result.err);
        std::vector<std::string> messages = log_messages(result.err);
        bool shown = false;
        for (const std::string& name : c.shown)
            shown =
                shown || std::count(messages.begin(), messages.end(),
                                    "Download:  " + name + " as " + tk::test::shown("1/1/2")) == 1;
        EXPECT_TRUE(shown) << ::testing::PrintToString(messages);
        EXPECT_EQ(read_file(root() / "1" / "1" / "2"), "named");
    }
}

TEST_F(Faults, RedirectLoopAtLoginEndsWithCurlsTextAndStatus2) {
    server.update_faults([](tavrosim::Faults& f) { f.login.redirect_loop = true; });
    ChildResult result = run({}, {.limit = hang_limit});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.out, HasSubstr("Post \"" + server.url() +
                                      "api/login\": Maximum (10) redirects followed\n"));
    EXPECT_THAT(log_messages(result.err), ElementsAre("Start tavrokeep"));
    EXPECT_FALSE(fs::exists(storage()));
}

// ---- the disk refuses to take the files ----

class DiskFaults : public Faulty {};

TEST_F(DiskFaults, FileSizeLimitEndsTheRunWithTheDownloadError) {
    if (windows_target()) GTEST_SKIP() << needs_posix_limits;
    struct Case {
        const char* name;
        std::size_t file_size, preview_size;
    };
    // The limit lies between the first entry and the second's file or preview.
    const Case cases[] = {{"file too big", big_size, 100}, {"preview too big", 1000, big_size}};
    const std::string prlimit = "/usr/bin/prlimit";  // util-linux, on every Debian system
    if (!fs::exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        server.set_entries({entry("1", "1", "1", bytes(1, 20000), bytes(11, 20000)),
                            entry("2", "1", "1", bytes(2, c.file_size), bytes(22, c.preview_size)),
                            entry("3", "1", "1", "after")});
        std::vector<std::string> limited{prlimit, "--fsize=50000"};
        for (const std::string& arg : command()) limited.push_back(arg);
        ChildResult result = Child(limited, {.cwd = dir.str(), .limit = hang_limit}).wait();
        EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(last_message(result.err), "ERROR download  file-2.txt");
        EXPECT_EQ(stored_below_root(), (std::vector<std::string>{"1/1/1", "1/1/_1"}));
        EXPECT_THAT(temporaries(), ElementsAre());

        ChildResult next = run();
        EXPECT_EQ(next.status, 0) << next.err;
        expect_store_matches_server();
    }
}

// Only a user that the permission bits bind can see this fault.
// Run as an unprivileged user: permission bits do not bind root.
TEST_F(DiskFaults, ReadOnlyFoldersEndTheRunWithCannotCreate) {
    if (windows_target()) GTEST_SKIP() << needs_posix_permissions;
    hand_to_unprivileged(dir.path());
    ChildOptions as_nobody;
    as_nobody.unprivileged = true;
    server.set_entries({entry("1", "1", "1", "one")});
    ASSERT_EQ(run({}, as_nobody).status, 0);
    const fs::path group = root() / "1" / "1";
    const fs::path table = root() / "1";
    fs::permissions(group, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(table, fs::perms::owner_read | fs::perms::owner_exec);
    expect_each_run_stops(
        {
            {entry("2", "1", "1", "two"), "Cannot create  " + shown(group / "2"),
             "create " + shown(group / "2") + ": permission denied"},
            {entry("3", "1", "2", "three"), "Cannot create  " + shown(table / "2"),
             "mkdir " + shown(table / "2") + ": permission denied"},
        },
        as_nobody);
    fs::permissions(group, fs::perms::owner_all);
    fs::permissions(table, fs::perms::owner_all);
    server.add_entry(entry("2", "1", "1", "two"));
    ChildResult next = run({}, as_nobody);
    EXPECT_EQ(next.status, 0) << next.err;
    expect_store_matches_server();
}

// The storage folder on a small file system of its own; root only.
class SmallFileSystem : public Faulty {
protected:
    void SetUp() override {
        Faulty::SetUp();
        fs::create_directories(storage());
        if (mount("tmpfs", storage().c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount2(storage().c_str(), MNT_DETACH);
    }
    bool remount(unsigned long flags, const char* data) {
        return mount("tmpfs", storage().c_str(), "tmpfs", MS_REMOUNT | flags, data) == 0;
    }
    bool mounted_ = false;
};

TEST_F(SmallFileSystem, FullFileSystemEndsTheRunAndFreesTheSpace) {
    server.set_entries({entry("1", "1", "1", bytes(1, big_size)),
                        entry("2", "1", "1", bytes(2, 2 * big_size)),
                        entry("3", "1", "1", "after")});
    ChildResult result = run();
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> messages = log_messages(result.err);
    EXPECT_EQ(last_message(messages), "ERROR download  file-2.txt");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_THAT(messages[messages.size() - 2],
                ::testing::MatchesRegex(windows_target()
                                            ? "write .*\\.tavrokeep-[a-z0-9]{10}\\.part: .*"
                                            : "write .*/1/1/\\.tavrokeep-[a-z0-9]{10}\\.part: no "
                                              "space left on device"));
    EXPECT_EQ(stored_below_root(), std::vector<std::string>{"1/1/1"});
    EXPECT_THAT(temporaries(), ElementsAre());

    ASSERT_TRUE(remount(0, "size=1m"));
    ChildResult next = run();
    EXPECT_EQ(next.status, 0) << next.err;
    expect_store_matches_server();
}

TEST_F(SmallFileSystem, ReadOnlyFileSystemEndsTheRunWithCannotCreate) {
    server.set_entries({entry("1", "1", "1", "one")});
    ASSERT_EQ(run().status, 0);
    ASSERT_TRUE(remount(MS_RDONLY, nullptr));
    expect_each_run_stops({
        {entry("2", "1", "1", "two"), "Cannot create  " + shown(root() / "1" / "1" / "2"),
         "create " + shown(root() / "1" / "1" / "2") + ": read-only file system"},
        {entry("3", "2", "1", "three"), "Cannot create  " + shown(root() / "2" / "1"),
         "mkdir " + shown(root() / "2" / "1") + ": read-only file system"},
    });
    ASSERT_TRUE(remount(0, nullptr));
    server.add_entry(entry("2", "1", "1", "two"));
    ChildResult next = run();
    EXPECT_EQ(next.status, 0) << next.err;
    expect_store_matches_server();
}

// ---- the log file does not take the lines ----

class LogFaults : public Faulty {};

TEST_F(LogFaults, LogThatCannotBeWrittenIsToldOnceAndTheFatalLineReachesStandardError) {
    const std::string prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
    const std::string too_big = (dir / "big.log").string();
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> wrapper;  // put before the program
        std::string url;                   // empty: the server's
        int status;
        std::vector<std::string> standard_error;
    };
    const std::string full =
        "Cannot write to the log file " + shown("/dev/full") + ": No space left on device";
    const std::string limit = "Cannot write to the log file " + too_big + ": File too large";
    const Case cases[] = {
        {"full disk, run completes", "/dev/full", {}, "", 0, {full}},
        {"full disk, fatal line",
         "/dev/full",
         {},
         ":bad",
         1,
         {full, "ERROR! Tavro URL is not valid"}},
        // The log already holds more than the limit lets the process write.
        {"file size limit, fatal line",
         too_big,
         {prlimit, "--fsize=4096"},
         ":bad",
         1,
         {limit, "ERROR! Tavro URL is not valid"}},
    };
    server.set_entries({entry("1", "1", "1", "one"), entry("2", "1", "1", "two")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (windows_target() && !c.wrapper.empty()) continue;  // needs_posix_limits
        write_file(too_big, std::string(8192, 'x'));
        std::vector<std::string> command = c.wrapper;
        command.push_back(tavrokeep_path());
        for (const std::string& arg :
             {std::string("-t"), c.url.empty() ? server.url() : c.url, std::string("-u"),
              std::string("demo"), std::string("-p"), std::string("demo"), std::string("-s"),
              storage(), std::string("-Log"), c.log})
            command.push_back(arg);
        ChildResult result = Child(command, {.cwd = dir.str(), .limit = hang_limit}).wait();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(log_messages(result.err), c.standard_error);
        EXPECT_THAT(result.out, HasSubstr("Log-file:  " + shown(c.log) + "\n"));
        EXPECT_EQ(fs::file_size(too_big), 8192u);
    }
    expect_store_matches_server();
}

// ---- an unattended run with credentials that the server refuses ----

class UnattendedRuns : public Faulty {};

TEST_F(UnattendedRuns, RefusedLoginWithoutInputLogsThatTheServerRefusedIt) {
    const std::string refusal = "You have specified the wrong login or the password";
    const std::string after = ", after the server refused the login";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string input;  // what the scheduler's standard input holds
        std::string waiting_for;
    };
    const Case cases[] = {
        {"log on standard error", {}, "", "the login" + after},
        {"log file", {"-Log", "run.log"}, "", "the login" + after},
        {"a login but no password", {"-Log", "run.log"}, "demo\n", "the password" + after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "run.log");
        std::vector<std::string> command{tavrokeep_path(), "-t", server.url(), "-u", "demo", "-p",
                                         "wrong",          "-s", storage()};
        command.insert(command.end(), c.extra.begin(), c.extra.end());
        ChildResult result =
            Child(command, {.input = c.input, .cwd = dir.str(), .limit = hang_limit}).wait();
        EXPECT_EQ(result.status, 1);
        const std::string log = c.extra.empty() ? result.err : read_file(dir / "run.log");
        EXPECT_EQ(last_message(log), "End of standard input while waiting for " + c.waiting_for);
        // The console keeps its own record of the refusal, and the log does not copy it.
        EXPECT_THAT(result.out, HasSubstr(refusal + "\nLogin: "));
        EXPECT_THAT(log, Not(HasSubstr(refusal)));
    }
}

// ---- a server that vanishes without a word ----

// The keep-alive settings of one of the child's TCP sockets, read through a copy of
// its descriptor.
struct KeepAlive {
    int on = 0, idle = 0, interval = 0, probes = 0;
    unsigned int give_up_ms = 0;
};

// Every TCP socket that process `pid` holds, or nullopt when this system does not let
// a parent look at its child's descriptors.
std::optional<std::vector<KeepAlive>> tcp_sockets_of(int pid) {
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return std::nullopt;
    std::vector<KeepAlive> found;
    bool allowed = true;
    std::error_code error;
    for (const auto& link : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(link.path(), error).string().rfind("socket:", 0) != 0) continue;
        int fd = static_cast<int>(
            syscall(SYS_pidfd_getfd, process, std::stoi(link.path().filename().string()), 0));
        if (fd < 0) {
            allowed = errno != EPERM && errno != ENOSYS;
            continue;
        }
        int domain = 0, type = 0;
        socklen_t size = sizeof domain;
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
        size = sizeof type;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
        if ((domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM) {
            KeepAlive k;
            size = sizeof k.on;
            getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &size);
            size = sizeof k.idle;
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &size);
            size = sizeof k.interval;
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &size);
            size = sizeof k.probes;
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, &size);
            size = sizeof k.give_up_ms;
            getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.give_up_ms, &size);
            found.push_back(k);
        }
        close(fd);
    }
    close(process);
    if (!allowed) return std::nullopt;
    return found;
}

class Hangs : public Faulty {};

TEST_F(Hangs, VanishedServerIsNoticedByKeepAliveWithinFifteenMinutes) {
    if (windows_target()) GTEST_SKIP() << needs_socket_options;
    server.set_entries({entry("1", "1", "1", "one")});
    server.add_static("/cfg/main.conf", "Tavro = " + server.url() + "\nUser = demo\nPsw = demo\n");
    // Every reply waits, so each connection can be looked at while it stands idle.
    server.update_faults([](tavrosim::Faults& f) { f.delay = 800ms; });
    Child child({tavrokeep_path(), "-config", server.url() + "cfg/main.conf", "-s", storage()},
                {.cwd = dir.str(), .limit = hang_limit});
    // The configuration file is fetched through a client of its own, then the run's
    // client logs in.
    for (const std::string& waiting : {std::string("/cfg/main.conf"), std::string("/api/login")}) {
        SCOPED_TRACE(waiting);
        auto until = std::chrono::steady_clock::now() + hang_limit;
        auto asked = [&] {
            for (const auto& r : server.requests())
                if (r.path == waiting) return true;
            return false;
        };
        while (!asked() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(asked());
        std::optional<std::vector<KeepAlive>> sockets = tcp_sockets_of(child.pid());
        if (!sockets)
            GTEST_SKIP() << "this system does not let a parent copy its child's descriptors";
        ASSERT_FALSE(sockets->empty());
        for (const KeepAlive& k : *sockets) {
            EXPECT_EQ(k.on, 1);
            EXPECT_GT(k.idle, 0);
            EXPECT_GT(k.probes, 0);
            // The last unanswered probe, and unacknowledged data, give up within 15 minutes.
            EXPECT_LE(k.idle + k.interval * k.probes, 15 * 60);
            EXPECT_GT(k.give_up_ms, 0u);
            EXPECT_LE(k.give_up_ms, 15u * 60 * 1000);
        }
    }
    ChildResult result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    expect_store_matches_server();
}

// ---- failures that libcurl shows only when memory runs out ----

class CurlFailures : public Faulty {
protected:
    // The binary with the failure of `what` preloaded, then `args`.
    std::vector<std::string> failing(const std::string& what,
                                     const std::vector<std::string>& args) const {
        std::string asan = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
        std::vector<std::string> command{"/usr/bin/env", "LD_PRELOAD=" TAVROKEEP_CURL_FAILS,
                                         "TAVROKEEP_TEST_CURL_FAILS=" + what,
                                         "ASAN_OPTIONS=" + asan};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
};

TEST_F(CurlFailures, LibcurlThatCannotStartEndsTheRunWithALogLine) {
    if (windows_target()) GTEST_SKIP() << needs_preload;
    ChildResult result =
        Child(failing("global", command()), {.cwd = dir.str(), .limit = hang_limit}).wait();
    EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(log_messages(result.err),
              std::vector<std::string>{"Cannot initialise libcurl: Failed initialization"});
    EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(CurlFailures, RereaderWithoutAnHttpClientEndsTheRunWithALogLineAndStatus1) {
    if (windows_target()) GTEST_SKIP() << needs_preload;
    server.set_entries({entry("1", "1", "1", "first"), entry("2", "1", "1", bytes(2, big_size)),
                        entry("3", "1", "1", "third")});
    struct Case {
        const char* name;
        std::string interval;
        bool hang_up;
    };
    const Case cases[] = {{"periodic", "300ms", false}, {"hang-up", "0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        server.add_static("/cfg/main.conf",
                          "Tavro = " + server.url() + "\nUser = demo\nPsw = demo\nStorage = " +
                              storage() + "\nconfigUpdateInterval = " + c.interval + "\n");
        server.update_faults([](tavrosim::Faults& f) {
            f.download["2"].stall_after = 40000;
            f.download["2"].stall = 20s;  // cut short when the server stops
        });
        // The load at the start fetches the file on the main thread, which works; a
        // re-read fetches it on its own thread.
        Child child(
            failing("off-main", {tavrokeep_path(), "-config", server.url() + "cfg/main.conf"}),
            {.cwd = dir.str(), .limit = hang_limit});
        ASSERT_TRUE(child.wait_for_output("Downloading file-2.txt: ", hang_limit));
        if (c.hang_up) child.send(SIGHUP);
        ChildResult result = child.wait();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(last_message(result.err), "config: Cannot create the HTTP client: out of memory");
        EXPECT_EQ(stored_below_root(), std::vector<std::string>{"1/1/1"});
        EXPECT_THAT(temporaries(), ElementsAre());
        server.set_faults({});
    }
}

// ---- the process is stopped from outside ----

class Interrupts : public Faulty {
protected:
    // Entry 2 holds its transfer at `where` long enough for a signal to arrive.
    void hold(const std::string& where) {
        server.update_faults([&](tavrosim::Faults& f) {
            tavrosim::ServeFault stall;
            stall.stall_after = 40000;
            stall.stall = 20s;  // cut short when the server stops
            if (where == "file") f.download["2"] = stall;
            if (where == "preview") f.preview["2"] = stall;
            if (where == "backup") f.backup.serve = stall;
        });
    }
    void set_three_entries() {
        server.set_entries({entry("1", "1", "1", "first"),
                            entry("2", "1", "1", bytes(2, big_size), bytes(3, big_size)),
                            entry("3", "1", "1", "third")});
    }
    // What the console shows once the held transfer is under way.
    std::string progress_of(const std::string& where) const {
        if (where == "file") return "Downloading file-2.txt: ";
        if (where == "preview") return "Downloading file-2.txt: 100%\rDownloading file-2.txt: ";
        return "Downloading " + shown(root() / "backup" / "tavro-backup.sql") + ": ";
    }
};

TEST_F(Interrupts, KilledInMidDownloadLeavesAtMostATemporaryThatTheNextRunsStepOver) {
    set_three_entries();
    hold("file");
    Child child(command(), {.cwd = dir.str(), .limit = hang_limit});
    ASSERT_TRUE(child.wait_for_output(progress_of("file"), hang_limit));
    child.send(SIGKILL);
    ChildResult killed = child.wait();
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(read_file(root() / "1" / "1" / "1"), "first");
    EXPECT_FALSE(fs::exists(root() / "1" / "1" / "2"));
    for (const std::string& file : files_below(root())) {
        SCOPED_TRACE(file);
        // Beside its target, and named so that it passes for no stored file or preview.
        EXPECT_TRUE(file == "1/1/1" ||
                    (is_temporary(file) && fs::path(file).parent_path() == "1/1"));
        if (is_temporary(file)) {
            EXPECT_THAT(fs::path(file).filename().string(),
                        ::testing::MatchesRegex("\\.tavrokeep-[a-z0-9]{10}\\.part"));
        }
    }

    server.set_faults({});
    server.clear_requests();
    ChildResult next = run();
    EXPECT_EQ(next.status, 0) << next.err;
    // The leftover does not count as a stored id: the listing resumes after entry 1.
    EXPECT_EQ(froms(), std::vector<std::string>{"1"});
    EXPECT_THAT(temporaries(), ElementsAre());
    expect_store_matches_server();
}

// ---- what killed runs leave, and two runs on one store ----

class Leftovers : public Interrupts {
protected:
    // Kills a run while it writes the file, the preview or the database backup of entry 2,
    // or at a random moment while it fetches many small files.
    void kill_runs() {
        // A fixed seed: the same moments are tried on every machine and every run.
        std::mt19937 random(1);
        for (const char* where : {"random", "random", "random", "file", "preview", "backup"}) {
            SCOPED_TRACE(where);
            server.set_faults({});
            const bool at_random = std::string(where) == "random";
            // Every kill meets a run with all to fetch again; the leftovers pile up.
            for (const std::string& file : files_below(root()))
                if (!is_temporary(file) && file.rfind("backup", 0) != 0) fs::remove(root() / file);
            if (!at_random) hold(where);
            const std::vector<std::string> before = temporaries();
            Child child(command({"-db"}), {.cwd = dir.str(), .limit = hang_limit});
            if (at_random) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
            } else {
                ASSERT_TRUE(child.wait_for_output(progress_of(where), hang_limit))
                    << child.wait().err;
            }
            child.send(SIGKILL);
            child.wait();
            // A run that got as far as a download removed what the killed ones left.
            if (!at_random) {
                for (const std::string& leftover : before)
                    EXPECT_FALSE(fs::exists(dir / leftover)) << leftover;
            }
        }
        server.set_faults({});
    }
    void set_entries_with_many_small_ones() {
        std::vector<tavrosim::Entry> entries{
            entry("1", "1", "1", "first"),
            entry("2", "1", "1", bytes(2, big_size), bytes(3, big_size))};
        for (std::size_t i = 3; i <= 80; ++i)
            entries.push_back(entry(std::to_string(i), std::to_string(i % 2 + 1),
                                    std::to_string(i % 5 + 1), bytes(i, 200 + 13 * i),
                                    i % 4 == 0 ? std::optional(bytes(100 + i, 50)) : std::nullopt));
        server.set_entries(entries);
    }
};

TEST_F(Leftovers, KilledRunsLeaveNothingThatTheNextRunKeeps) {
    struct Case {
        const char* name;
        std::vector<std::string> next;  // the run after the kills
    };
    // A mirror run on the console would ask about any file the server does not list;
    // with no answer to give, a question ends it with status 1.
    const Case cases[] = {{"ordinary run", {"-db"}}, {"mirror run on the console", {"-m", "-db"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        set_entries_with_many_small_ones();
        kill_runs();
        ASSERT_THAT(temporaries(), Not(ElementsAre())) << "the kills left nothing to remove";

        ChildResult next = run(c.next);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_THAT(next.out, Not(HasSubstr("have not been found on the server")));
        EXPECT_THAT(log_messages(next.err), Not(Contains(::testing::StartsWith("Delete:"))));
        EXPECT_THAT(temporaries(), ElementsAre());
        expect_store_matches_server();
        EXPECT_EQ(files_below(root() / "backup"), std::vector<std::string>{"tavro-backup.sql"});
    }
}

TEST_F(Leftovers, HeldRunBesideAMirrorRunIsNotHarmed) {
    set_three_entries();
    server.update_faults([](tavrosim::Faults& f) {
        f.download["2"].stall_after = 40000;
        f.download["2"].stall = 1500ms;
    });
    Child held(command(), {.cwd = dir.str(), .limit = hang_limit});
    ASSERT_TRUE(held.wait_for_output(progress_of("file"), hang_limit));

    ChildResult beside = run({"-m", "-l", "beside.log"});
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(last_message(read_file(dir / "beside.log")),
              "Another tavrokeep run is using the store " + shown(root()));

    ChildResult first = held.wait();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(last_message(first.err), "tavrokeep has been successfully finished");
    expect_store_matches_server();
    EXPECT_THAT(temporaries(), ElementsAre());
}

TEST_F(Leftovers, RunWithNothingToFetchMakesNoFolder) {
    server.set_entries({});
    ChildResult result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(log_messages(result.err), Contains("There are no files to download"));
    EXPECT_FALSE(fs::exists(storage()));
}

class Signals : public Interrupts,
                public ::testing::WithParamInterface<std::tuple<int, std::string>> {};

TEST_P(Signals, InterruptInMidTransferRemovesTheTemporariesAndDiesOfTheSignal) {
    const auto& [signal_number, where] = GetParam();
    // Wine hands SIGINT to a Windows program as the console's Ctrl+C event; Windows
    // has no SIGTERM.
    if (windows_target() && signal_number != SIGINT) GTEST_SKIP() << needs_signals;
    const bool backup = where == "backup";
    const std::vector<std::string> extra =
        backup ? std::vector<std::string>{"-db"} : std::vector<std::string>{};
    set_three_entries();
    hold(where);
    Child child(command(extra), {.cwd = dir.str(), .limit = hang_limit});
    ASSERT_TRUE(child.wait_for_output(progress_of(where), hang_limit));
    child.send(signal_number);
    ChildResult stopped = child.wait();
    if (windows_target()) {
        // STATUS_CONTROL_C_EXIT (0xC000013A), of which Wine passes the low byte on.
        EXPECT_EQ(stopped.status, 0x3A);
    } else {
        EXPECT_EQ(stopped.signal, signal_number);
        EXPECT_EQ(stopped.status, -1);
    }
    // The log does not read like a run still in progress.
    EXPECT_EQ(
        last_message(stopped.err),
        "Interrupted by " + (windows_target() ? std::string("CTRL_C_EVENT")
                                              : "SIG" + std::string(sigabbrev_np(signal_number))));
    EXPECT_THAT(temporaries(), ElementsAre());
    std::vector<std::string> expected{"1/1/1"};
    if (backup) expected = {"1/1/1", "1/1/2", "1/1/3", "1/1/_2"};
    EXPECT_EQ(stored_below_root(), expected);
    if (backup) {
        EXPECT_TRUE(server.backup_exists());
        EXPECT_TRUE(server.requests("delbackup").empty());
    }

    server.set_faults({});
    ChildResult next = run(extra);
    EXPECT_EQ(next.status, 0) << next.err;
    expect_store_matches_server();
    EXPECT_THAT(temporaries(), ElementsAre());
}

// Ctrl-C, kill, Ctrl-\, and two a scheduler or a script may send.
INSTANTIATE_TEST_SUITE_P(Interrupts, Signals,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGQUIT, SIGUSR1,
                                                              SIGALRM),
                                            ::testing::Values("file", "preview", "backup")),
                         [](const auto& test) {
                             std::string name = sigabbrev_np(std::get<0>(test.param));
                             return "Sig" + name + "_" + std::get<1>(test.param);
                         });

TEST_F(Interrupts, InterruptIsTheLastLineOfTheLogFile) {
    if (windows_target()) GTEST_SKIP() << needs_signals;
    set_three_entries();
    hold("file");
    Child child(command({"-l", "run.log"}), {.cwd = dir.str(), .limit = hang_limit});
    ASSERT_TRUE(child.wait_for_output(progress_of("file"), hang_limit));
    child.send(SIGTERM);
    ChildResult stopped = child.wait();
    EXPECT_EQ(stopped.signal, SIGTERM);
    EXPECT_EQ(stopped.err, "");
    const std::vector<std::string> logged = log_messages(read_file(dir / "run.log"));
    EXPECT_EQ(last_message(logged), "Interrupted by SIGTERM");
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Interrupted by SIGTERM"), 1);
}

// Small files of a slow server go in place once the first of them has waited a
// second, not only when the batch is full or the list ends. Each takes at least
// 200 ms, so the sixth or seventh is past that second: killed while it asks for the
// ninth, the run must have put the first ones in place.
TEST_F(Interrupts, SlowSmallFilesAreStoredWithinASecond) {
    const std::vector<tavrosim::Entry> entries = numbered_entries(12);
    server.set_entries(entries);
    server.update_faults([&](tavrosim::Faults& f) {
        for (const tavrosim::Entry& e : entries) {
            f.download[e.id].stall_after = 0;
            f.download[e.id].stall = 200ms;
        }
    });
    Child child(command(), {.cwd = dir.str(), .limit = hang_limit});
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (server.requests("download").size() < 9 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    child.send(SIGKILL);
    ChildResult killed = child.wait();
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_GE(server.requests("download").size(), 9u) << "the run did not get that far";

    std::vector<std::string> expected;
    for (const std::string& file : stored_below_root()) {
        if (is_temporary(file)) continue;
        expected.push_back("1/1/" + std::to_string(expected.size() + 1));
        EXPECT_EQ(file, expected.back()) << "not the first ones";
        EXPECT_EQ(read_file(root() / file), "content of " + std::to_string(expected.size()));
    }
    EXPECT_GE(expected.size(), 1u) << "nothing was put in place in the first seconds";
    EXPECT_LE(expected.size(), 8u);
}

TEST_F(Interrupts, ConsoleReaderThatGoesAwayDoesNotEndTheRun) {
    // Enough progress lines that most are written after the reader has gone.
    std::vector<tavrosim::Entry> entries = numbered_entries(40);
    entries.push_back(entry("41", "1", "1", bytes(41, big_size), bytes(42, big_size)));
    server.set_entries(entries);
    std::vector<std::string> shell{"/bin/sh", "-c",
                                   R"({ "$0" "$@"; echo $? >status; } | head -c 300 >/dev/null)"};
    for (const std::string& arg : command({"-l", "run.log"})) shell.push_back(arg);
    ChildResult piped = Child(shell, {.cwd = dir.str(), .limit = hang_limit}).wait();
    ASSERT_FALSE(piped.timed_out);
    EXPECT_EQ(read_file(dir / "status"), "0\n") << "141 is death by SIGPIPE";
    EXPECT_EQ(last_message(read_file(dir / "run.log")), "tavrokeep has been successfully finished");
    expect_store_matches_server();
    EXPECT_THAT(temporaries(), ElementsAre());
}

TEST_F(Interrupts, SignalsAtRandomMomentsNeverLeaveATemporary) {
    if (windows_target()) GTEST_SKIP() << needs_signals;
    // Small files with previews: a new temporary every moment, so that signals land
    // while one is being created, written, renamed or removed.
    std::vector<tavrosim::Entry> entries;
    for (std::size_t i = 1; i <= 30; ++i)
        entries.push_back(entry(std::to_string(i), "1", std::to_string(i % 3 + 1),
                                bytes(i, 300 + i), bytes(500 + i, 40)));
    server.set_entries(entries);
    std::map<std::string, std::string> content;  // by name below a group folder
    for (const tavrosim::Entry& e : entries) {
        content[e.id] = e.content;
        content["_" + e.id] = *e.preview;
    }
    auto store_of = [&](int slot) { return dir / ("store-" + std::to_string(slot)); };
    auto args_for = [&](int slot) {
        std::vector<std::string> all = command();
        *(std::find(all.begin(), all.end(), "-s") + 1) = store_of(slot).string();
        return all;
    };

    constexpr int rounds = 320, side_by_side = 8;
    // How long whole runs take here, side by side; the signals are spread over that time.
    auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::unique_ptr<Child>> calibration;
        for (int slot = 0; slot < side_by_side; ++slot)
            calibration.push_back(
                std::make_unique<Child>(args_for(slot), ChildOptions{.cwd = dir.str()}));
        for (auto& child : calibration) ASSERT_EQ(child->wait().status, 0);
    }
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);

    // A fixed seed: the same delays and signals are tried on every machine and every run.
    std::mt19937 random(1);
    const int signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM};
    int ended_by_signal = 0;
    // Narrowed or widened after each wave, so that the signals keep meeting runs that
    // are still going however busy the machine is.
    auto spread = whole_run / 2;
    for (int wave = 0; wave < rounds / side_by_side; ++wave) {
        struct Round {
            std::unique_ptr<Child> child;
            std::chrono::steady_clock::time_point at;
            int signal;
            int slot;
        };
        std::vector<Round> wave_rounds;
        for (int slot = 0; slot < side_by_side; ++slot) {
            fs::remove_all(store_of(slot));
            auto delay =
                std::chrono::microseconds(random() % static_cast<unsigned>(spread.count() + 1));
            wave_rounds.push_back(
                {std::make_unique<Child>(args_for(slot),
                                         ChildOptions{.cwd = dir.str(), .limit = hang_limit}),
                 std::chrono::steady_clock::now() + delay, signals[random() % std::size(signals)],
                 slot});
        }
        std::sort(wave_rounds.begin(), wave_rounds.end(),
                  [](const Round& a, const Round& b) { return a.at < b.at; });
        for (Round& round : wave_rounds) {
            std::this_thread::sleep_until(round.at);
            round.child->send(round.signal);
        }
        const int ended_before = ended_by_signal;
        std::vector<std::string> logs(side_by_side);
        for (Round& round : wave_rounds) {
            ChildResult result = round.child->wait();
            logs[static_cast<std::size_t>(round.slot)] = result.err;
            ASSERT_FALSE(result.timed_out);
            // Either the signal ended it, or it had finished before the signal came.
            if (result.signal != 0) {
                EXPECT_EQ(result.signal, round.signal);
                ++ended_by_signal;
            } else {
                EXPECT_EQ(result.status, 0) << result.err;
            }
        }
        const int finished = side_by_side - (ended_by_signal - ended_before);
        if (finished > side_by_side / 2) spread = spread * 3 / 4;
        if (finished == 0) spread = spread * 5 / 4;
        for (int slot = 0; slot < side_by_side; ++slot) {
            for (const std::string& file : files_below(store_of(slot))) {
                SCOPED_TRACE(file);
                ASSERT_FALSE(is_temporary(file)) << "wave " << wave;
                // What stands under a stored name is whole.
                EXPECT_EQ(read_file(store_of(slot) / file),
                          content[fs::path(file).filename().string()]);
            }
        }
        // The log never claims a file that the run did not put in place.
        for (int slot = 0; slot < side_by_side; ++slot) {
            const fs::path root = store_of(slot) / ("127.0.0.1:" + std::to_string(server.port()));
            for (const std::string& message : log_messages(logs[static_cast<std::size_t>(slot)])) {
                auto as = message.rfind(" as ");
                if (!message.starts_with("Download: ") || as == std::string::npos) continue;
                EXPECT_TRUE(fs::exists(root / message.substr(as + 4)))
                    << "wave " << wave << ": " << message;
            }
        }
    }
    // Many signals must have met a run that was still going, or little was tried.
    EXPECT_GT(ended_by_signal, rounds / 4);
}

TEST_F(Interrupts, InterruptAtThePasswordPromptRestoresTheEcho) {
    if (windows_target()) GTEST_SKIP() << needs_pty;
    // Whether the echo was on before the child got to the prompt cannot be seen here:
    // the child may be there already. The prompt shows only once the echo is off.
    Terminal terminal({"-t", server.url(), "-u", "demo", "-s", storage()});
    ASSERT_TRUE(terminal.read_until("Password: ")) << terminal.screen();
    ASSERT_FALSE(terminal.echo_on()) << "the password prompt did not turn the echo off";

    terminal.type("\x03");  // Ctrl-C: the terminal sends SIGINT
    int status = terminal.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_TRUE(terminal.echo_on());
}

}  // namespace
}  // namespace tk::test
