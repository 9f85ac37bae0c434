// Mirror mode: changed files fetched again, and the deletion dialog.
#include "harness.h"

#include <sys/resource.h>

#include <algorithm>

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
        " files have not been found on the server.\nWould you like to delete them localy? Yes[Y]/No[N]: ";
};

TEST_F(Mirror, ChangedFileIsFetchedAgainWithItsPreview) {
    server.add_entry(entry("1", "1", "1", "one, longer now", "new preview"));
    ChildResult result = run({"-m"});
    ASSERT_EQ(result.status, 0) << result.err;
    expect_store_matches_server();
    EXPECT_EQ(server.requests("download").size(), 2u);
    EXPECT_EQ(server.requests("getfiles")[0].params.find("from")->second, "0");
}

TEST_F(Mirror, QuestionRepeatsUntilYOrNAndYesDeletesEveryLeftover) {
    drop_entries();
    ChildOptions options;
    options.input = "yes\ny\n";
    ChildResult result = run({"-m"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("3" + question + "3" + question));
    std::vector<std::string> messages = log_messages(result.err);
    for (std::string gone : {"1/1/2", "1/1/_2", "1/1/notes.txt", "2/5/3"}) {
        EXPECT_THAT(messages, Contains("Delete: " + (root() / gone).string()));
        EXPECT_FALSE(std::filesystem::exists(root() / gone)) << gone;
    }
    EXPECT_TRUE(std::filesystem::exists(root() / "loose.txt"));
    EXPECT_TRUE(std::filesystem::exists(root() / "backup" / "old.sql"));
    EXPECT_TRUE(std::filesystem::is_directory(root() / "2" / "5"));
    EXPECT_EQ(read_file(preview(server.entries()[0])), "p1");
}

TEST_F(Mirror, EmptyReplyAtTheFirstQuestionCountsAsYes) {
    drop_entries();
    ChildOptions options;
    options.input = "\n";
    ChildResult result = run({"-m"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(root() / "1" / "1" / "2"));
}

TEST_F(Mirror, NoKeepsEverything) {
    drop_entries();
    ChildOptions options;
    options.input = "n\n";
    ChildResult result = run({"-m"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / "2"));
    EXPECT_THAT(result.err, Not(HasSubstr("Delete:")));
}

TEST_F(Mirror, EndOfInputAtTheQuestionDeletesNothing) {
    drop_entries();
    ChildResult result = run({"-m"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(log_messages(result.err),
                Contains("End of standard input while waiting for the answer to the deletion question"));
    EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / "2"));
}

TEST_F(Mirror, WithALogFileNothingIsAskedAndEveryLeftoverGoes) {
    drop_entries();
    ChildResult result = run({"-m", "-l", "run.log"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
    EXPECT_THAT(read_file(dir / "run.log"), HasSubstr("Delete: " + (root() / "1/1/notes.txt").string()));
    EXPECT_FALSE(std::filesystem::exists(root() / "2" / "5" / "3"));
}

TEST_F(Mirror, LeftoverPreviewsAloneGoWithoutAQuestion) {
    server.add_entry(entry("1", "1", "1", "one"));  // still listed, no preview any more
    ChildResult result = run({"-m"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
    EXPECT_THAT(log_messages(result.err), Contains("Delete: " + (root() / "1/1/_1").string()));
    EXPECT_TRUE(std::filesystem::exists(root() / "1" / "1" / "1"));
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
    const int folders = 300;
    for (int id = 1; id <= 2 * folders; ++id)
        entries.push_back(entry(std::to_string(id), "1", std::to_string((id - 1) % folders + 1),
                                "content " + std::to_string(id)));
    server.set_entries(entries);
    ASSERT_EQ(run().status, 0);
    server.clear_requests();
    // In the second round through the folders, one file changes on the server.
    server.add_entry(entry("590", "1", "290", "content 590, longer now"));

    // So the run keeps some 30 group folders open at a time.
    ChildResult result;
    {
        FewDescriptors few(64);
        result = run({"-m"});
    }
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(server.requests("download").size(), 1u);
    EXPECT_EQ(server.requests("download")[0].params.find("id")->second, "590");
    EXPECT_THAT(result.out, Not(HasSubstr("Would you like")));
}

}  // namespace
}  // namespace tk::test
