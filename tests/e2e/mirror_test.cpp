// Mirror mode: changed files fetched again, and the deletion dialog.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "harness.h"

namespace tk::test {
namespace {

class Mirror : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        server.set_entries({entry("1", "1", "1", "one", "p1"), entry("2", "1", "1", "two", "p2"),
                            entry("3", "2", "5", "three")});
        ASSERT_EQ(run().status, 0);
        server.clear_requests();
    }
    // The server drops entry 2 and 3; a stray file lies in a group folder, and a
    // file in the store root and one in the backup folder are no members at all.
    void drop_entries() {
        server.remove_entry("2");
        server.remove_entry("3");
        write_file(root() / "1" / "1" / "notes.txt", "mine");
        write_file(root() / "loose.txt", "root");
        write_file(root() / "backup" / "old.sql", "db");
    }
    const std::string question =
        " files have not been found on the server.\nWould you like to delete them localy? "
        "Yes[Y]/No[N]: ";
};

TEST_F(Mirror, ChangedFileIsFetchedAgainWithItsPreview) {
    server.add_entry(entry("1", "1", "1", "one, longer now", "new preview"));
    ChildResult result = run({"-m"});
    ASSERT_EQ(result.status, 0) << result.err;
    expect_store_matches_server();
    EXPECT_EQ(server.requests("download").size(), 2u);
    EXPECT_EQ(server.requests("getfiles")[0].params.find("from")->second, "0");
}

TEST_F(Mirror, ChangedFileListedTwiceIsFetchedOnce) {
    server.add_entry(entry("2", "1", "1", "two, longer now"));
    const std::string two =
        R"({"Id":"2","Folder":"1","IdTable":"1","Size":"15","Filename":"two.txt","IsPreview":"0"})";
    server.update_faults(
        [&](tavrosim::Faults& f) { f.getfiles.result = "[" + two + "," + two + "]"; });
    ChildResult result = run({"-m", "-Log", (dir / "run.log").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.requests("download").size(), 1u);
    EXPECT_EQ(read_file(root() / "1" / "1" / "2"), "two, longer now");
}

// What the typed answers do to the leftovers of drop_entries: three files and a
// preview, counted as "3 files".
TEST_F(Mirror, DeletionDialogDeletesOnlyAfterYes) {
    struct Case {
        const char* name;
        std::string input;
        int status;
        int questions;  // how often the question is asked
        bool deletes;
        std::string last_line;  // "" when the run ends normally
    };
    const Case cases[] = {
        {"asked again until Y or N, and Y deletes", "yes\ny\n", 0, 2, true, ""},
        {"an empty first answer counts as Y", "\n", 0, 1, true, ""},
        {"N keeps everything", "n\n", 0, 1, false, ""},
        {"the end of input deletes nothing", "", 1, 1, false,
         "End of standard input while waiting for the answer to the deletion question"},
    };
    const std::vector<tavrosim::Entry> listed = server.entries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leftovers again: whatever an earlier case deleted comes back first.
        server.set_entries(listed);
        ASSERT_EQ(run().status, 0);
        drop_entries();

        ChildOptions options;
        options.input = c.input;
        ChildResult result = run({"-m"}, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string asked;
        for (int i = 0; i < c.questions; ++i) asked += "3" + question;
        EXPECT_THAT(result.out, HasSubstr(asked));
        EXPECT_THAT(result.out, Not(HasSubstr(asked + "3" + question)));
        std::vector<std::string> messages = log_messages(result.err);
        if (!c.last_line.empty()) {
            EXPECT_EQ(last_message(messages), c.last_line);
        }
        for (std::string leftover : {"1/1/2", "1/1/_2", "1/1/notes.txt", "2/5/3"}) {
            SCOPED_TRACE(leftover);
            EXPECT_EQ(std::filesystem::exists(root() / leftover), !c.deletes);
            EXPECT_EQ(
                std::count(messages.begin(), messages.end(), "Delete: " + shown(root() / leftover)),
                c.deletes ? 1 : 0);
        }
        // Never members of the inventory, and what the server still lists stays.
        EXPECT_TRUE(std::filesystem::exists(root() / "loose.txt"));
        EXPECT_TRUE(std::filesystem::exists(root() / "backup" / "old.sql"));
        EXPECT_TRUE(std::filesystem::is_directory(root() / "2" / "5"));
        EXPECT_EQ(read_file(preview(listed[0])), "p1");
    }
}

TEST_F(Mirror, WithALogFileNothingIsAskedAndEveryLeftoverGoes) {
    drop_entries();
    ChildResult result = run({"-m", "-l", "run.log"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
    EXPECT_THAT(read_file(dir / "run.log"),
                HasSubstr("Delete: " + shown(root() / "1/1/notes.txt")));
    EXPECT_FALSE(std::filesystem::exists(root() / "2" / "5" / "3"));
}

TEST_F(Mirror, LeftoverPreviewsAloneGoWithoutAQuestion) {
    server.add_entry(entry("1", "1", "1", "one"));  // still listed, no preview any more
    ChildResult result = run({"-m"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
    EXPECT_THAT(log_messages(result.err), Contains("Delete: " + shown(root() / "1/1/_1")));
    EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / "1"));
}

// What a killed run leaves beside stored files is removed by the mirror run's own walk
// of the store, without a question and without a "Delete:" line. Downloads are written
// in group folders only, so a temporary name anywhere else is no leftover of one: it
// stays, and is never offered for deletion either.
TEST_F(Mirror, LeftoverTemporariesGoWithoutAQuestion) {
    const std::string leftover = "1/1/.tavrokeep-abcdefghij.part";
    const std::vector<std::string> kept = {"2/.tavrokeep-0123456789.part",
                                           "1/1/sub/.tavrokeep-klmnopqrst.part"};
    write_file(root() / leftover, "partial");
    for (const std::string& file : kept) write_file(root() / file, "kept");
    ChildResult result = run({"-m"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
    EXPECT_THAT(log_messages(result.err), Not(Contains(::testing::StartsWith("Delete:"))));
    EXPECT_FALSE(std::filesystem::exists(root() / leftover));
    for (const std::string& file : kept)
        EXPECT_TRUE(std::filesystem::exists(root() / file)) << file;
    EXPECT_EQ(server.requests("download").size(), 0u);
}

// Only the exact shape of the run's own temporaries is removed: any other name that
// merely looks like one is the user's. In a group folder it is offered for deletion
// like every other file of the user's there; in the backup folder it is kept.
TEST_F(Mirror, NamesThatOnlyLookLikeTemporariesAreTheUsers) {
    const std::vector<std::string> names = {".tavrokeep-notes.part", ".tavrokeep-a.part",
                                            ".tavrokeep-abcdefghijk.part",
                                            ".tavrokeep-ABCDEFGHIJ.part"};
    for (const std::string& name : names) {
        write_file(root() / "1" / "1" / name, "mine");
        write_file(root() / "backup" / name, "mine");
    }
    ChildOptions answer_no;
    answer_no.input = "n\n";
    ChildResult result = run({"-m"}, answer_no);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("4" + question));
    for (const std::string& name : names) {
        EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / name)) << name;
        EXPECT_TRUE(std::filesystem::exists(root() / "backup" / name)) << name;
    }
}

// More group folders than the run keeps open at a time, each visited again after many
// others: a folder that gave way must be opened again, not looked into as it was.
// Lets the children that a test starts open only a few files at a time.
class FewDescriptors {
public:
    explicit FewDescriptors(rlim_t count) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit few = saved_;
        few.rlim_cur = std::min(count, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &few);
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

class MirrorManyFolders : public EndToEnd {};

TEST_F(MirrorManyFolders, FoldersVisitedAgainAfterManyOthersStillFindTheirFiles) {
    std::vector<tavrosim::Entry> entries;
    const int folders = 300, rounds = 3;
    for (int id = 1; id <= rounds * folders; ++id)
        entries.push_back(entry(std::to_string(id), "1", std::to_string((id - 1) % folders + 1),
                                "content " + std::to_string(id)));
    server.set_entries(entries);
    ASSERT_EQ(run().status, 0);
    server.clear_requests();
    // The sizes that the mirror walk reads answer the first look-up of each stored file;
    // a link is no stored file to the walk, so the later rounds are looked up on the disk,
    // which follows the link to a file of the listed size.
    const std::filesystem::path elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    for (const tavrosim::Entry& e : entries) {
        if (std::stoi(e.id) <= folders) continue;
        std::filesystem::rename(stored(e), elsewhere / e.id);
        std::filesystem::create_symlink(elsewhere / e.id, stored(e));
    }
    // In the last round through the folders, one file changes on the server.
    server.add_entry(entry("890", "1", "290", "content 890, longer now"));

    // So the run keeps some 30 group folders open at a time.
    ChildResult result;
    {
        FewDescriptors few(64);
        result = run({"-m"});
    }
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(server.requests("download").size(), 1u);
    EXPECT_EQ(server.requests("download")[0].params.find("id")->second, "890");
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
}

// The walk of a large store opens folders on several threads. Under a low limit on open
// files some of them find no descriptor left; a folder passed over for that reason hides
// its files from the inventory, and a run that still ends as a success leaves files that
// the server dropped in place. Either every dropped file goes, and nothing else, or the
// run fails and says why.
TEST_F(MirrorManyFolders, LowDescriptorLimitNeverEndsAsSuccessWithDroppedFilesLeft) {
    if (windows_target()) GTEST_SKIP() << needs_posix_limits;
    const std::string prlimit = "/usr/bin/prlimit";  // util-linux, on every Debian system
    if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UBSan's check of a new thread's object probes memory through a pipe, "
                    "which finds no descriptor under these limits and fails the run";
#endif
    std::vector<tavrosim::Entry> listed, dropped;
    int id = 0;
    for (int table = 1; table <= 3; ++table)
        for (int group = 1; group <= 40; ++group)
            for (int file = 0; file < 25; ++file) {
                ++id;
                std::optional<std::string> preview;
                if (id % 5 == 0) preview = "preview " + std::to_string(id);
                tavrosim::Entry e =
                    entry(std::to_string(id), std::to_string(table), std::to_string(group),
                          "content " + std::to_string(id), preview);
                (id % 3 == 0 ? dropped : listed).push_back(std::move(e));
            }
    server.set_entries(listed);
    std::size_t dropped_files = 0;
    for (const tavrosim::Entry& e : dropped) dropped_files += e.preview ? 2u : 1u;
    const std::string too_many = "too many open files";

    for (int limit : {16, 24, 32}) {
        SCOPED_TRACE("--nofile=" + std::to_string(limit));
        // The store as a complete run left it before the server dropped a third.
        for (const std::vector<tavrosim::Entry>* entries : {&listed, &dropped})
            for (const tavrosim::Entry& e : *entries) {
                write_file(stored(e), e.content);
                if (e.preview) write_file(preview(e), *e.preview);
            }
        server.clear_requests();
        const std::string log = (dir / ("run-" + std::to_string(limit) + ".log")).string();
        std::vector<std::string> limited{prlimit, "--nofile=" + std::to_string(limit)};
        for (const std::string& arg : command({"-m", "-Log", log})) limited.push_back(arg);
        ChildResult result =
            Child(limited, {.cwd = dir.str(), .limit = std::chrono::seconds(60)}).wait();
        ASSERT_FALSE(result.timed_out);
        const std::vector<std::string> messages = log_messages(read_file(log));
        ASSERT_FALSE(messages.empty()) << result.err;
        if (result.status != 0) {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_THAT(last_message(messages), HasSubstr(too_many)) << result.err;
        } else {
            EXPECT_EQ(last_message(messages), "tavrokeep has been successfully finished");
            EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                    [](const std::string& m) { return m.starts_with("Delete: "); }),
                      static_cast<std::ptrdiff_t>(dropped_files));
            expect_store_matches_server();
        }
        // What the server still lists is never touched, whichever way the run ends.
        EXPECT_EQ(server.requests("download").size(), 0u);
        for (const tavrosim::Entry& e : listed) ASSERT_EQ(read_file(stored(e)), e.content);
    }
}

}  // namespace
}  // namespace tk::test
