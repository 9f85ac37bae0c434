#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "child.h"
#include "log.h"
#include "path.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

// Each case gets a fresh folder (kept when the case fails); the store root inside it is
// not made until a case asks. The folder belongs to the user that unprivileged cases
// run as, so that they can work in it.
class StoreScan : public ::testing::Test {
protected:
    void SetUp() override {
        test::hand_to_unprivileged(folder_.path());
        root_ = path_join({folder_.str(), "store"});
    }

    void TearDown() override {
        std::error_code ignored;
        for (const fs::path& path : locked_)
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    const std::string& root() const { return root_; }
    std::string at(std::string_view relative) const { return path_join({root_, relative}); }

    void make_folder(std::string_view relative) const { fs::create_directories(at(relative)); }

    void make_file(std::string_view relative, std::string_view content = "") const {
        const fs::path path = at(relative);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    void make_files(const std::vector<const char*>& relatives) const {
        make_folder("");
        for (const char* relative : relatives) make_file(relative);
    }

    // Takes every permission away until the end of the case.
    void lock(std::string_view relative) {
        fs::permissions(at(relative), fs::perms::none);
        locked_.push_back(at(relative));
    }

    // A symbolic link at `relative` to `target`; false where the system will not make one.
    bool make_link(std::string_view relative, const fs::path& target) const {
        std::error_code error;
        fs::create_directories(fs::path(at(relative)).parent_path());
        fs::create_symlink(target, at(relative), error);
        return !error;
    }

    fs::path outside(std::string_view relative) const {
        const fs::path path = path_join({folder_.str(), "outside", relative});
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "x";
        return path;
    }

private:
    test::TempDir folder_;
    std::string root_;
    std::vector<fs::path> locked_;
};

template <typename Scan>
Fatal expect_fatal(Scan scan) {
    try {
        scan();
    } catch (const Fatal& fatal) {
        EXPECT_EQ(fatal.status, 1);
        return fatal;
    }
    ADD_FAILURE() << "the scan did not stop the run";
    return {};
}

TEST_F(StoreScan, MirrorModeNeverTouchesTheDisk) {
    // A plain file as root would stop any scan that looked at it.
    make_file("");
    EXPECT_EQ(getmaxid(true, root()), 0);
}

TEST_F(StoreScan, MissingRootMeansNothingStored) {
    EXPECT_EQ(getmaxid(false, root()), 0);
    EXPECT_TRUE(getfulllist(root()).empty());
}

TEST_F(StoreScan, PlainFileAsRootStopsTheRun) {
    make_file("");
    const std::string line = "readdir " + root() + ": not a directory";
    EXPECT_EQ(expect_fatal([&] { getmaxid(false, root()); }).line, line);
    EXPECT_EQ(expect_fatal([&] { getfulllist(root()); }).line, line);
}

struct MaxIdCase {
    const char* name;
    std::vector<const char*> files;  // below the store root, which always exists
    std::int64_t expected;
};

TEST_F(StoreScan, MaxIdComesFromTheHighestGroupOfEachTable) {
    const MaxIdCase cases[] = {
        {"empty root", {}, 0},
        {"only the backup folder", {"backup/db-2024-01-01.bak", "backup/12345"}, 0},
        {"group numbers compared as numbers, not texts", {"12/1/100", "12/2/200", "12/10/50"}, 50},
        {"lower groups are never looked into", {"12/1/5000", "12/2/10"}, 10},
        {"a preview name never counts", {"12/3/1499", "12/3/_1500"}, 1499},
        {"highest group holding only a preview adds nothing", {"12/1/900", "12/2/_950"}, 0},
        {"maximum over all tables", {"12/1/1500", "13/4/2200", "13/3/9000"}, 2200},
        {"group 007 is looked for as 7 and not found", {"12/007/5000"}, 0},
        {"walk root written from the number", {"12/007/5000", "12/7/40"}, 40},
        {"walk root that is a plain file counts by its own name", {"12/007/5000", "12/7"}, 7},
        {"odd file names", {"12/1/12abc", "12/1/12.jpg", "12/1/+12", "12/1/_99"}, 12},
        {"a negative name never raises the result", {"12/1/-5"}, 0},
        {"files deeper in the highest group count", {"12/1/20", "12/1/a/b/3000"}, 3000},
        {"file names with leading zeros read as numbers", {"12/1/0042"}, 42},
        {"plain files in the root are not tables", {"99999", "13/1/8"}, 8},
        {"plain files in a table are not groups", {"12/99", "12/1/5"}, 5},
        {"groups that read as 0 or below are skipped", {"12/abc/500", "12/-3/600", "12/0/700"}, 0},
        {"any folder of the root is a table", {"backup/3/777", "abc/2/778"}, 778},
        {"a download's leftover temporary file is no id",
         {"12/1/7", "12/1/.tavrokeep-k3v9q0x1zr.part"},
         7},
    };
    for (const MaxIdCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        make_files(c.files);
        EXPECT_EQ(getmaxid(false, root()), c.expected);
    }
}

struct InventoryCase {
    const char* name;
    std::vector<const char*> files;    // below the store root, which always exists
    std::vector<const char*> members;  // the files expected in the inventory
};

TEST_F(StoreScan, InventoryHoldsEveryPlainFileOfNumberedTables) {
    const InventoryCase cases[] = {
        {"empty root", {}, {}},
        {"stored file and its preview", {"12/3/1500", "12/3/_1500"}, {"12/3/1500", "12/3/_1500"}},
        {"tables 0 and abc are ignored, -3 is walked", {"0/1/5", "abc/1/6", "-3/1/7"}, {"-3/1/7"}},
        {"any plain file inside a table",
         {"12/3/notes.txt", "12/3/.tk-part-9"},
         {"12/3/notes.txt", "12/3/.tk-part-9"}},
        {"a download's temporary is no stored file, what only looks like one is",
         {"12/3/1500", "12/3/.tavrokeep-0a8d2m4kq7.part", "12/3/.tavrokeep-.part",
          "12/3/.tavrokeep-notes.part"},
         {"12/3/1500", "12/3/.tavrokeep-.part", "12/3/.tavrokeep-notes.part"}},
        {"root files and the backup folder never",
         {"777", "backup/db.bak", "backup/1/2", "12/1/5"},
         {"12/1/5"}},
        {"every group and every depth",
         {"12/1/5", "12/2/a/b/6", "12/7"},
         {"12/1/5", "12/2/a/b/6", "12/7"}},
        {"same name in two groups makes two members", {"12/1/5", "12/2/5"}, {"12/1/5", "12/2/5"}},
        {"a table's own name is kept in the path", {"007/1/5", "+4/2/6"}, {"007/1/5", "+4/2/6"}},
    };
    for (const InventoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        make_files(c.files);
        std::unordered_set<std::string> expected;
        for (const char* member : c.members) expected.insert(at(member));
        EXPECT_EQ(getfulllist(root()).paths(), expected);
    }
}

// Enough group folders for the walk to spread them over several threads; each stored
// file's size is what the first look-up of it in the download loop gets.
TEST_F(StoreScan, InventoryRecordsTheSizeOfEveryStoredFileInAGroupFolder) {
    make_folder("");
    std::unordered_set<std::string> expected;
    auto size_of = [](int id, int group) { return static_cast<std::uint64_t>(id * group % 7); };
    auto file = [&](const std::string& relative, std::uint64_t size) {
        make_file(relative, std::string(static_cast<std::size_t>(size), 'x'));
        expected.insert(at(relative));
    };
    for (int table = 1; table <= 2; ++table) {
        for (int group = 1; group <= 30; ++group) {
            const std::string folder = std::to_string(table) + "/" + std::to_string(group) + "/";
            for (int id = 1; id <= 5; ++id) file(folder + std::to_string(id), size_of(id, group));
            file(folder + "_1", 2);
            file(folder + "notes", 3);
            file(folder + "deeper/10", 4);
        }
        file(std::to_string(table) + "/99", 5);
    }
    Inventory inventory = getfulllist(root());
    EXPECT_EQ(inventory.paths(), expected);
    for (int table = 1; table <= 2; ++table) {
        for (int group = 1; group <= 30; ++group) {
            SCOPED_TRACE(std::to_string(table) + "/" + std::to_string(group));
            const std::size_t folder =
                inventory.folder_of(std::to_string(table), std::to_string(group));
            for (int id = 1; id <= 5; ++id)
                EXPECT_EQ(inventory.take_recorded(folder, std::to_string(id)),
                          std::optional<std::uint64_t>(size_of(id, group)));
            for (const char* name : {"_1", "notes", "10"})
                EXPECT_EQ(inventory.take_recorded(folder, name), std::nullopt) << name;
        }
    }
    EXPECT_EQ(inventory.size(), expected.size() - 2 * 30 * 5);
}

// The list's first pages are looked up on the disk while the walk still runs; what they
// took out must be out of the inventory once it is in, or the mirror would delete files
// that the list names.
TEST_F(StoreScan, LookUpsBeforeTheWalkIsInTakeTheirFilesOutOfItAfterwards) {
    make_folder("");
    std::unordered_set<std::string> left;
    for (int table = 1; table <= 2; ++table)
        for (int group = 1; group <= 12; ++group)
            for (const char* name : {"1", "2", "_2", "3"}) {
                const std::string relative =
                    path_join({std::to_string(table), std::to_string(group), name});
                make_file(relative, std::string(name));
                left.insert(at(relative));
            }
    Store store;
    store.set_storagepath(root());
    Inventory inventory;
    GroupFolders groups(store, inventory, true);
    InventoryWalk walk(root(), false);
    for (int group = 1; group <= 12; ++group) {
        const std::string folder = std::to_string(group);
        const GroupFolders::Found found = groups.look_up("1", folder, "2");
        EXPECT_TRUE(found.exists);
        EXPECT_EQ(found.size, std::optional<std::uint64_t>(1));
        EXPECT_FALSE(found.taken);
        groups.take_out("_2");
        EXPECT_FALSE(groups.look_up("1", folder, "7").exists);
        for (const char* name : {"2", "_2"}) left.erase(at(path_join({"1", folder, name})));
    }
    inventory = walk.finish();
    groups.inventory_filled();
    EXPECT_EQ(inventory.paths(), left);
    // From here the walk's sizes answer, for groups looked up before and new ones alike.
    for (const char* group : {"1", "5"}) {
        SCOPED_TRACE(group);
        for (const char* table : {"1", "2"}) {
            const GroupFolders::Found found = groups.look_up(table, group, "3");
            EXPECT_TRUE(found.taken);
            EXPECT_EQ(found.size, std::optional<std::uint64_t>(1));
            left.erase(at(path_join({table, group, "3"})));
        }
    }
    EXPECT_EQ(inventory.paths(), left);
}

TEST_F(StoreScan, WalkDroppedUnfinishedStopsItsHelpers) {
    make_folder("");
    for (int group = 1; group <= 40; ++group)
        make_file(path_join({"1", std::to_string(group), "1"}));
    for (int round = 0; round < 20; ++round) InventoryWalk walk(root(), false);
}

TEST(TemporaryName, OnlyTheExactShapeWrittenHereIsATemporary) {
    const std::pair<const char*, bool> cases[] = {
        {".tavrokeep-k3v9q0x1zr.part", true},
        {".tavrokeep-0123456789.part", true},
        {".tavrokeep-abcdefghij.part", true},
        {".tavrokeep-notes.part", false},        // a word, not ten random characters
        {".tavrokeep-a.part", false},            // too short
        {".tavrokeep-abcdefghijk.part", false},  // eleven
        {".tavrokeep-abcdefghi.part", false},    // nine
        {".tavrokeep-ABCDEFGHIJ.part", false},   // upper case is not written
        {".tavrokeep-abcde-ghij.part", false},   // nor any other character
        {".tavrokeep-abcde ghij.part", false},
        {".tavrokeep-.part", false},
        {".tavrokeep-abcdefghij.part.txt", false},
        {".tavrokeep-abcdefghij", false},
        {"tavrokeep-abcdefghij.part", false},
        {".TAVROKEEP-abcdefghij.part", false},
        {".tavrokeep-abcdefghij.PART", false},
        {"x.tavrokeep-abcdefghij.part", false},
    };
    for (const auto& [name, temporary] : cases)
        EXPECT_EQ(is_temporary_name(name), temporary) << name;
}

TEST(TemporaryName, EveryPendingFileHasIt) {
    test::TempDir dir;
    for (int i = 0; i < 50; ++i) {
        PendingFile pending;
        ASSERT_TRUE(pending.open((dir / "1500").string()));
        const std::string name = fs::path(pending.temporary()).filename().string();
        EXPECT_TRUE(is_temporary_name(name)) << name;
    }
}

TEST_F(StoreScan, HoldingTheStoreRemovesTheTemporariesOfKilledRuns) {
    const std::vector<const char*> files{
        "12/3/1500", "12/3/.tavrokeep-aaaaaaaaaa.part", "12/.tavrokeep-bbbbbbbbbb.part",
        "backup/.tavrokeep-cccccccccc.part", "backup/db.sql",
        "12/3/deeper/.tavrokeep-dddddddddd.part", "12/3/.tavrokeep-notes.txt",
        "abc/1/.tavrokeep-eeeeeeeeee.part",
        // Shaped like temporaries but not as this program writes them: the user's.
        "12/3/.tavrokeep-notes.part", "backup/.tavrokeep-GGGGGGGGGG.part",
        // The backup folder of another store, the one of this server's address with
        // "crm/" added: that store has a hold of its own.
        "crm/backup/.tavrokeep-ffffffffff.part"};
    auto left = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            // Windows holds the store through a file in it, which goes with the hold.
            if (entry.is_regular_file() && entry.path().filename() != ".tavrokeep-lock")
                found.push_back(fs::relative(entry.path(), root()).generic_string());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    {
        SCOPED_TRACE("ordinary run");
        make_files(files);
        Store store;
        store.set_storagepath(root());
        EXPECT_EQ(store.lock(), Store::Lock::held);
        store.remove_leftovers();
        // Downloads write beside their targets only, so nothing elsewhere is a leftover.
        EXPECT_EQ(left(),
                  (std::vector<std::string>{
                      "12/.tavrokeep-bbbbbbbbbb.part", "12/3/.tavrokeep-notes.part",
                      "12/3/.tavrokeep-notes.txt", "12/3/1500",
                      "12/3/deeper/.tavrokeep-dddddddddd.part", "backup/.tavrokeep-GGGGGGGGGG.part",
                      "backup/db.sql", "crm/backup/.tavrokeep-ffffffffff.part"}));
    }
    {
        SCOPED_TRACE("mirror run: the inventory's walk removes those beside stored files");
        fs::remove_all(root());
        make_files(files);
        Store store;
        store.set_storagepath(root());
        EXPECT_EQ(store.lock(), Store::Lock::held);
        EXPECT_EQ(store.inventory().size(), 3u);  // 1500 and the two notes
        EXPECT_EQ(left(),
                  (std::vector<std::string>{
                      "12/.tavrokeep-bbbbbbbbbb.part", "12/3/.tavrokeep-notes.part",
                      "12/3/.tavrokeep-notes.txt", "12/3/1500",
                      "12/3/deeper/.tavrokeep-dddddddddd.part", "backup/.tavrokeep-GGGGGGGGGG.part",
                      "backup/db.sql", "crm/backup/.tavrokeep-ffffffffff.part"}));
    }
}

TEST_F(StoreScan, StoreHeldByAnotherRunStopsTheRunAndStoreNotYetMadeWaits) {
    Store first, second;
    first.set_storagepath(root());
    second.set_storagepath(root());
    fs::remove_all(root());
    EXPECT_EQ(first.lock(), Store::Lock::not_yet);  // no store yet: nothing to hold
    make_files({"12/3/1500"});
    EXPECT_EQ(first.lock(), Store::Lock::held);
    EXPECT_EQ(expect_fatal([&] { second.lock(); }).line,
              "Another tavrokeep run is using the store " + root());
    EXPECT_EQ(first.lock(), Store::Lock::held);  // held already: held still
}

TEST_F(StoreScan, InventoryTextIsTheDownloadLoopsJoin) {
    make_files({"12/3/1500", "12/3/_1500"});
    const std::unordered_set<std::string> inventory = getfulllist(root()).paths();
    EXPECT_TRUE(inventory.count(path_join({root(), "12", "3", "1500"})));
    EXPECT_TRUE(inventory.count(path_join({path_join({root(), "12", "3"}), "_1500"})));
}

TEST_F(StoreScan, ContentAndSizeAreNeverConsulted) {
    make_folder("");
    make_file("12/1/1500", "");
    make_file("12/1/1400", std::string(4096, 'x'));
    EXPECT_EQ(getmaxid(false, root()), 1500);
}

TEST_F(StoreScan, LinksAreNeverFollowed) {
    make_folder("12/3");
    make_file("12/3/10");
    const fs::path linked_folder = outside("5/7777").parent_path().parent_path();
    if (!make_link("12/3/9999", outside("target")) || !make_link("12/3/sub", linked_folder) ||
        !make_link("40", linked_folder) || !make_link("12/8", linked_folder))
        GTEST_SKIP() << "symbolic links cannot be made here";
    // 12/8 is a link, not a group folder, so group 3 stays the highest one.
    EXPECT_EQ(getmaxid(false, root()), 10);
    EXPECT_EQ(getfulllist(root()).paths(), std::unordered_set<std::string>{at("12/3/10")});
}

TEST_F(StoreScan, UnreadableTableFolderStopsTheRun) {
    test::run_unprivileged([&] {
        make_files({"12/1/5"});
        lock("12");
        const std::string line = "open " + at("12") + ": permission denied";
        EXPECT_EQ(expect_fatal([&] { getmaxid(false, root()); }).line, line);
        EXPECT_EQ(expect_fatal([&] { getfulllist(root()); }).line, line);
    });
}

TEST_F(StoreScan, UnreadableFolderInsideATableIsPassedOver) {
    test::run_unprivileged([&] {
        make_files({"12/1/5", "12/2/7", "13/4/3"});
        lock("12/2");
        EXPECT_EQ(getmaxid(false, root()), 3);
        EXPECT_EQ(getfulllist(root()).paths(),
                  (std::unordered_set<std::string>{at("12/1/5"), at("13/4/3")}));
    });
}

TEST_F(StoreScan, RootThatCannotBeOpenedIsNoStoreYet) {
    test::run_unprivileged([&] {
        make_files({"12/1/5"});
        lock("");
        EXPECT_EQ(getmaxid(false, root()), 0);
        EXPECT_TRUE(getfulllist(root()).empty());
    });
}

TEST_F(StoreScan, UnreadablePlainFileAsRootIsNoStoreYet) {
    test::run_unprivileged([&] {
        make_file("");
        lock("");
        EXPECT_EQ(getmaxid(false, root()), 0);
        EXPECT_TRUE(getfulllist(root()).empty());
    });
}

#ifndef _WIN32
// Takes every descriptor that the process may still open but `spare`, until the end of
// the scope. The limit is lowered first, so that few need taking.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(std::size_t spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int taken; (taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken_.push_back(taken);
        for (; spare > 0 && !taken_.empty(); --spare) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorsTaken() {
        for (int taken : taken_) ::close(taken);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// The walk's helpers each keep a folder open for the sizes beside the one they list; with
// a single descriptor to spare they find none, and what they could not read is read
// again. Only a folder that even that cannot open stops the run, and it is never taken
// for a store that is not there yet.
TEST_F(StoreScan, ScanShortOfDescriptorsReadsEveryFolderOrStopsTheRun) {
    make_files({"12/1/5", "12/2/7", "12/2/sub/8", "12/3/_4", "13/4/3", "13/5/9", "13/6/x.txt",
                "14/1/2", "14/2/6"});
    const std::unordered_set<std::string> all = getfulllist(root()).paths();
    ASSERT_EQ(all.size(), 9u);
    {
        DescriptorsTaken taken(1);
        EXPECT_EQ(getfulllist(root()).paths(), all);
        EXPECT_EQ(getmaxid(false, root()), 6);
    }
    {
        DescriptorsTaken taken(0);
        const std::string line = "open " + root() + ": too many open files";
        EXPECT_EQ(expect_fatal([&] { getfulllist(root()); }).line, line);
        EXPECT_EQ(expect_fatal([&] { getmaxid(false, root()); }).line, line);
    }
}
#endif

TEST(PendingFile, OnlyACommitPutsTheFileUnderItsName) {
    test::TempDir dir;
    std::string target = (dir / "1500").string();
    {
        PendingFile pending;
        ASSERT_TRUE(pending.open(target));
        std::fputs("partial", pending.file());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    test::write_file(target, "old copy");
    PendingFile pending;
    ASSERT_TRUE(pending.open(target));
    std::fputs("new copy", pending.file());
    auto names = std::vector<std::string>();
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        if (name == "1500") continue;
        EXPECT_EQ(name.rfind(".tavrokeep-", 0), 0u) << name;  // never a number, never "_"
    }
    EXPECT_EQ(test::read_file(target), "old copy");
    ASSERT_TRUE(pending.close());
    ASSERT_FALSE(pending.rename_into_place());
    EXPECT_EQ(test::read_file(target), "new copy");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PendingFile, CannotBeCreatedInAMissingFolder) {
    test::TempDir dir;
    PendingFile pending;
    EXPECT_FALSE(pending.open((dir / "missing" / "1").string()));
}

// ---- putting entries in place ----

// A store in a fresh folder whose flushes are watched: at each flush it records what
// stands under the entries' names and how many "Download: " lines the log holds, so a
// case sees the order of the steps as well as their end.
class StoreBatch : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new store of a run, over an empty folder.
    void fresh() {
        // The old store lets go of its folders first: Windows keeps an open one.
        store_.reset();
        std::error_code ignored;
        fs::remove_all(path_join({folder_.str(), "store"}), ignored);
        store_ = std::make_unique<Store>();
        store_->set_storagepath(path_join({folder_.str(), "store"}));
        store_->replace_flushes(
            {[this](
                 const std::vector<std::string>& paths) -> std::optional<platform::FlushFailure> {
                 steps_.push_back("data " + std::to_string(paths.size()) + " " + state());
                 if (!fail_data_) return std::nullopt;
                 return platform::FlushFailure{"flush", paths.front(),
                                               std::make_error_code(std::errc::io_error)};
             },
             [this](
                 const std::vector<std::string>& folders) -> std::optional<platform::FlushFailure> {
                 flushed_folders_.insert(flushed_folders_.end(), folders.begin(), folders.end());
                 steps_.push_back("folders " + state());
                 if (fail_folders_ != ++folder_flushes_) return std::nullopt;
                 return platform::FlushFailure{"flush", folders.front(),
                                               std::make_error_code(std::errc::io_error)};
             }});
        log_.reset();  // the old capture lets go of the log before the new one takes it
        log_ = std::make_unique<test::LogCapture>();
        names_.clear();
        steps_.clear();
        flushed_folders_.clear();
        fail_data_ = false;
        fail_folders_ = folder_flushes_ = 0;
        dwncount_ = 0;
    }

    std::string at(std::string_view relative) const {
        return path_join({store_->storagepath(), relative});
    }

    // Writes `content` into a pending file for `relative`, its folder made as a
    // download makes it.
    PendingFile pending(const std::string& relative, const std::string& content) {
        PendingFile file;
        EXPECT_EQ(store_->make_folder_once(parent_folder(at(relative))), std::nullopt);
        EXPECT_TRUE(file.open(at(relative)));
        std::fputs(content.c_str(), file.file());
        EXPECT_TRUE(file.close());
        return file;
    }

    // Stages entry `id` of group 1/1, with a preview when asked; watched by state().
    void stage(const std::string& id, bool with_preview) {
        names_.push_back("1/1/" + id);
        if (with_preview) names_.push_back("1/1/_" + id);
        store_->stage(pending("1/1/" + id, "file " + id),
                      with_preview ? pending("1/1/_" + id, "preview " + id) : PendingFile(),
                      line(id), 6);
    }
    static std::string line(const std::string& id) {
        return join_values({"Download: ", "name-" + id, "as", path_join({"1", "1", id})});
    }

    // The watched names that stand in the store as files.
    std::vector<std::string> standing() const {
        std::vector<std::string> found;
        for (const std::string& name : names_)
            if (fs::is_regular_file(at(name))) found.push_back(name);
        return found;
    }
    std::string state() const {
        std::string names;
        for (const std::string& name : standing()) names += name + ",";
        return "[" + names + "] lines " + std::to_string(log_->messages().size());
    }

    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder_.path()))
            if (is_temporary_name(entry.path().filename().string()))
                found.push_back(entry.path().string());
        return found;
    }

    test::TempDir folder_;
    std::unique_ptr<test::LogCapture> log_;
    std::unique_ptr<Store> store_;
    std::vector<std::string> names_;
    std::vector<std::string> steps_;
    std::vector<std::string> flushed_folders_;
    bool fail_data_ = false;
    int fail_folders_ = 0;  // the folder flush that fails, counted from 1; 0 for none
    int folder_flushes_ = 0;
    std::int64_t dwncount_ = 0;
};

TEST_F(StoreBatch, DataThenPreviewsThenFilesAndLinesOnlyOnceTheFoldersAreFlushed) {
    stage("1", true);
    stage("2", false);
    stage("3", true);
    EXPECT_FALSE(store_->batch_empty());
    EXPECT_EQ(store_->staged_size(at("1/1/2")), std::optional<std::int64_t>(6));
    EXPECT_EQ(store_->staged_size(at("1/1/_2")), std::nullopt);
    store_->commit(dwncount_);

    EXPECT_EQ(steps_, (std::vector<std::string>{
                          "data 5 [] lines 0",
                          "folders [1/1/_1,1/1/_3,] lines 0",
                          "folders [1/1/1,1/1/_1,1/1/2,1/1/3,1/1/_3,] lines 0",
                      }));
    // A line for each file and each preview, in the order of the entries.
    EXPECT_EQ(log_->messages(),
              (std::vector<std::string>{line("1"), line("1"), line("2"), line("3"), line("3")}));
    EXPECT_EQ(dwncount_, 5);
    EXPECT_EQ(test::read_file(at("1/1/_3")), "preview 3");
    EXPECT_TRUE(store_->batch_empty());
    EXPECT_EQ(store_->staged_size(at("1/1/2")), std::nullopt);
    EXPECT_THAT(temporaries(), ::testing::IsEmpty());
    // The group, and the parent of every folder made: the store root's among them.
    EXPECT_EQ(std::set<std::string>(flushed_folders_.begin(), flushed_folders_.end()),
              (std::set<std::string>{folder_.str(), at(""), at("1"), at("1/1")}));

    // The next batch flushes only its own group, and a batch without previews has a
    // single folder flush.
    flushed_folders_.clear();
    stage("4", false);
    store_->commit(dwncount_);
    EXPECT_EQ(flushed_folders_, std::vector<std::string>{at("1/1")});
    EXPECT_EQ(dwncount_, 6);
    store_->commit(dwncount_);  // nothing staged: nothing flushed
    EXPECT_EQ(steps_.size(), 5u);
}

// Whatever fails in the middle of a batch: the run ends naming what could not be
// stored, the log claims and the count holds only what stands in the store with a
// durable name, and no temporary stays. Previews go first, so no file stands without
// its preview.
TEST_F(StoreBatch, FailureInTheMiddleOfABatch) {
    struct Case {
        const char* name;
        bool fail_data;
        int fail_folders;     // of the failing batch, counted from 1
        const char* blocked;  // a folder stands where this name should go
        const char* named;    // what the failure names
        const char* reason;   // the step and the path that the reason line gives
        std::vector<std::string> lines;
        std::vector<std::string> standing;
    };
    const std::vector<std::string> all{"1/1/1", "1/1/_1", "1/1/2", "1/1/3", "1/1/_3"};
    const Case cases[] = {
        // The first data written is the first entry's preview.
        {"the data flush", true, 0, nullptr, "1/1/_1", "flush 1/1/.tavrokeep-", {}, {}},
        {"the previews' folder flush",
         false,
         1,
         nullptr,
         "1/1",
         "flush 1/1",
         {},
         {"1/1/_1", "1/1/_3"}},
        {"the files' folder flush", false, 2, nullptr, "1/1", "flush 1/1", {}, all},
        {"a file's rename",
         false,
         0,
         "1/1/2",
         "1/1/2",
         "rename 1/1/2",
         {line("1"), line("1")},
         {"1/1/1", "1/1/_1", "1/1/_3"}},
        {"a file's rename, then the folder flush",
         false,
         2,
         "1/1/2",
         "1/1/2",
         "rename 1/1/2",
         {},
         {"1/1/1", "1/1/_1", "1/1/_3"}},
        {"a preview's rename", false, 0, "1/1/_3", "1/1/_3", "rename 1/1/_3", {}, {"1/1/_1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // A batch before it, which also flushes the new folders' parents: its line stays.
        stage("0", false);
        store_->commit(dwncount_);
        names_.clear();
        folder_flushes_ = 0;

        if (c.blocked) test::write_file(fs::path(at(c.blocked)) / "x", "in the way");
        stage("1", true);
        stage("2", false);
        stage("3", true);
        fail_data_ = c.fail_data;
        fail_folders_ = c.fail_folders;
        try {
            store_->commit(dwncount_);
            ADD_FAILURE() << "the commit did not stop the run";
        } catch (const Fatal& fatal) {
            EXPECT_EQ(fatal.line, "Cannot create  " + at(c.named));
            EXPECT_EQ(fatal.status, 1);
            // The system's reason after the step and the path: the disk's error for the
            // flushes, whatever the system says of a folder in the way for a rename.
            const std::string_view reason(c.reason);
            const std::string step(reason.substr(0, reason.find(' ') + 1));
            const std::string shown = step + at(reason.substr(step.size()));
            EXPECT_THAT(fatal.reason, ::testing::StartsWith(shown));
            if (step == "flush ") {
                EXPECT_THAT(fatal.reason, ::testing::EndsWith(": input/output error"));
            } else {
                EXPECT_EQ(fatal.reason.substr(0, shown.size() + 2), shown + ": ");
                EXPECT_GT(fatal.reason.size(), shown.size() + 2);
            }
        }
        std::vector<std::string> lines = log_->messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), line("0"));
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(dwncount_, static_cast<std::int64_t>(1 + c.lines.size()));
        EXPECT_EQ(standing(), c.standing);
        EXPECT_THAT(temporaries(), ::testing::IsEmpty());
        EXPECT_TRUE(store_->batch_empty());
    }
}

// A batch committed in the background goes in place while the next one is staged: its
// lines come with the next stage or commit, before the next batch's, and its failure
// stops the run there, dropping what was staged since.
TEST_F(StoreBatch, BatchInTheBackground) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "its files' folder flush fails" : "stored");
        fresh();
        stage("1", true);
        stage("2", false);
        fail_folders_ = fails ? 2 : 0;
        store_->commit_in_background(dwncount_);
        EXPECT_FALSE(store_->batch_empty());
        // A list that names a file of it again finds it, as on the disk afterwards.
        EXPECT_EQ(store_->staged_size(at("1/1/2")), std::optional<std::int64_t>(6));
        // Staged past the watched names, which the helper's flushes read meanwhile.
        PendingFile next = pending("1/1/3", "file 3");
        try {
            store_->stage(std::move(next), PendingFile(), line("3"), 6);
            store_->commit(dwncount_);
            EXPECT_FALSE(fails);
            EXPECT_EQ(log_->messages(),
                      (std::vector<std::string>{line("1"), line("1"), line("2"), line("3")}));
            EXPECT_EQ(dwncount_, 4);
            EXPECT_EQ(test::read_file(at("1/1/3")), "file 3");
        } catch (const Fatal& fatal) {
            EXPECT_TRUE(fails);
            EXPECT_EQ(fatal.line, "Cannot create  " + at("1/1"));
            EXPECT_THAT(log_->messages(), ::testing::IsEmpty());
            EXPECT_EQ(dwncount_, 0);
            EXPECT_FALSE(fs::exists(at("1/1/3")));
        }
        EXPECT_TRUE(store_->batch_empty());
        EXPECT_THAT(temporaries(), ::testing::IsEmpty());
    }
}

TEST_F(StoreBatch, BackupIsLoggedOnceItsNameIsDurableAndNeverCounted) {
    for (const bool folder_flush_fails : {false, true}) {
        SCOPED_TRACE(folder_flush_fails ? "the folder flush fails" : "stored");
        fresh();
        const std::string line = join_values({"Download backup: ", at("backup/db.sql")});
        PendingFile file = pending("backup/db.sql", "the database");
        fail_folders_ = folder_flush_fails ? 1 : 0;
        try {
            store_->commit_backup(std::move(file), line);
            EXPECT_FALSE(folder_flush_fails);
            EXPECT_EQ(log_->messages(), std::vector<std::string>{line});
            EXPECT_EQ(test::read_file(at("backup/db.sql")), "the database");
        } catch (const Fatal& fatal) {
            EXPECT_TRUE(folder_flush_fails);
            // Named by the backup, not by a folder: the backup is what is not stored.
            EXPECT_EQ(fatal.line, "Cannot create  " + at("backup/db.sql"));
            EXPECT_THAT(fatal.reason, ::testing::StartsWith("flush " + folder_.str()));
            EXPECT_THAT(fatal.reason, ::testing::EndsWith(": input/output error"));
            EXPECT_THAT(log_->messages(), ::testing::IsEmpty());
        }
        EXPECT_EQ(steps_.back(), "folders [] lines 0");
        EXPECT_THAT(temporaries(), ::testing::IsEmpty());
    }
}

}  // namespace
}  // namespace tk
