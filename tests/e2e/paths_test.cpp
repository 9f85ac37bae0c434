// Paths as users write them: folders named outside ASCII, and on Windows the drive
// forms and network shares.
#include <unistd.h>

#include <cstdlib>

#include "harness.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;

// Latin, Greek and CJK letters and an emoji, each of which a code page would mangle.
const std::string foreign_name =
    "J\xC3\xBCrgen \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 "
    "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80";

tavrosim::Options under_path(std::string base) {
    tavrosim::Options options;
    options.base_path = std::move(base);
    return options;
}

constexpr const char* windows_only = "Windows path forms; the Linux join has none of them";

class ForeignPaths : public EndToEnd {
protected:
    // "büro", escaped on the wire as the server's own address has it.
    ForeignPaths() : EndToEnd(under_path("/b%C3%BCro/")) {}

    fs::path folder() const { return dir / foreign_name; }
    fs::path store_root() const { return folder() / "store" / host_folder() / "b\xC3\xBCro"; }
};

TEST_F(ForeignPaths, StoreLogConfigurationAndBackupLiveBelowAFolderNamedOutsideAscii) {
    server.set_entries({entry("1500", "12", "3", std::string(1000, 'x'), "thumb"),
                        entry("7", "12", "1", "seven")});
    tavrosim::BackupOptions backup;
    backup.filename = "db.sql";
    backup.content = "backup";
    server.set_backup(backup);
    // Saved by a Windows editor: with a byte order mark.
    const fs::path config = folder() / "tk.conf";
    const fs::path log = folder() / "tk.log";
    write_file(config, "\xEF\xBB\xBF[tavrokeep]\nLog = " + shown(log) + "\n");
    auto run_with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"-config", config.string()});
        return run_tavrokeep(run_args(std::move(extra), (folder() / "store").string()),
                             {.cwd = dir.str()});
    };

    ChildResult first = run_with({"-db"});
    ASSERT_EQ(first.status, 0) << first.err << read_file(log);
    EXPECT_EQ(files_below(store_root()),
              (std::vector<std::string>{"12/1/7", "12/3/1500", "12/3/_1500", "backup/db.sql"}));
    EXPECT_EQ(read_file(store_root() / "12/1/7"), "seven");
    EXPECT_EQ(read_file(store_root() / "backup/db.sql"), "backup");
    std::vector<std::string> messages = log_messages(read_file(log));
    EXPECT_THAT(messages, Contains("Storage path:  " + shown(store_root())));
    EXPECT_THAT(messages, Contains("Download backup:  " + shown(store_root() / "backup/db.sql")));
    EXPECT_EQ(last_message(messages), "tavrokeep has been successfully finished");

    server.clear_requests();
    ChildResult again = run_with({});
    ASSERT_EQ(again.status, 0) << read_file(log);
    EXPECT_TRUE(server.requests("download").empty());
    EXPECT_EQ(last_message(log_messages(read_file(log))),
              "tavrokeep has been successfully finished");

    // The server dropped 7: the mirror run deletes it at once (the log goes to a file)
    // and fetches nothing, since 1500 and its preview have the listed sizes.
    server.set_entries({entry("1500", "12", "3", std::string(1000, 'x'), "thumb")});
    server.clear_requests();
    ChildResult mirror = run_with({"-m"});
    ASSERT_EQ(mirror.status, 0) << read_file(log);
    EXPECT_TRUE(server.requests("download").empty());
    EXPECT_THAT(log_messages(read_file(log)),
                Contains("Delete: " + shown(store_root() / "12/1/7")));
    EXPECT_EQ(files_below(store_root()),
              (std::vector<std::string>{"12/3/1500", "12/3/_1500", "backup/db.sql"}));
}

// Where a relative -config is looked for: beside the program on Linux, in the working
// folder on Windows, whose program paths are written with "\\".
TEST(ConfigUsage, SaysWhereARelativeConfigurationFileIsLookedFor) {
    ChildResult result = run_tavrokeep({"-help"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(
        result.err,
        HasSubstr(windows_target()
                      ? "  -config=\"\": Path to the configuration file; a relative path is "
                        "taken from the working folder.\n"
                      : "  -config=\"\": Path to the configuration file; a relative path is "
                        "taken from the folder of the program itself, one that begins with "
                        "./ from the working folder.\n"));
}

// Windows reads a drive or a volume at the start of a path, which a join must keep.
class WindowsPathForms : public EndToEnd {};

TEST_F(WindowsPathForms, DriveFormsStoreWhereWindowsPutsThem) {
    if (!windows_target()) GTEST_SKIP() << windows_only;
    server.set_entries({entry("1", "1", "1", "one")});
    // The working folder is the test's folder, on Wine's drive Z: for "/".
    const std::string working = shown(dir.path());
    ASSERT_EQ(working.substr(0, 3), "Z:\\");
    struct Case {
        std::string storage;
        std::string shown_root;  // as the log shows the store root
        fs::path folder;         // where the store root is on this machine
    };
    const std::string host = host_folder();
    const Case cases[] = {
        {"Z:", "Z:" + host, dir.path()},
        {"Z:drive-relative", "Z:drive-relative\\" + host, dir / "drive-relative"},
        {"Z:\\..\\" + working.substr(3) + "\\up", working + "\\up\\" + host, dir / "up"},
        {"\\\\?\\" + working + "\\verbatim", "\\\\?\\" + working + "\\verbatim\\" + host,
         dir / "verbatim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage);
        ChildResult result = run_tavrokeep(run_args({}, c.storage), {.cwd = dir.str()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(log_messages(result.err), Contains("Storage path:  " + c.shown_root));
        EXPECT_EQ(read_file(c.folder / host / "1/1/1"), "one");
    }
}

// A share of Wine's, "\\server\share", staged as a link in the prefix to a folder of
// the test's own.
class WindowsShare : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (!windows_target()) GTEST_SKIP() << windows_only;
        const char* prefix = std::getenv("WINEPREFIX");
        const char* home = std::getenv("HOME");
        ASSERT_TRUE((prefix && *prefix) || home);
        server_name = "tkshare" + std::to_string(getpid()) + "-" + std::to_string(server.port());
        unc = fs::path(prefix && *prefix ? prefix : std::string(home) + "/.wine") /
              "dosdevices/unc" / server_name;
        fs::create_directories(unc);
        fs::create_directories(share());
        fs::create_directory_symlink(share(), unc / "backup");
    }
    void TearDown() override {
        std::error_code ignored;
        if (!unc.empty()) fs::remove_all(unc, ignored);
    }
    fs::path share() const { return dir / "share"; }

    std::string server_name;
    fs::path unc;  // the prefix's entry for the server
};

TEST_F(WindowsShare, StoreLogAndConfigurationOnAShareAreWrittenThere) {
    server.set_entries({entry("5", "2", "1", "five")});
    tavrosim::BackupOptions backup;
    backup.filename = "db.sql";
    backup.content = "backup";
    server.set_backup(backup);
    const std::string volume = "\\\\" + server_name + "\\backup";
    write_file(share() / "tk.conf", "Log = " + volume + "\\tk.log\n");
    const std::string root = volume + "\\tavro\\" + host_folder();

    ChildResult first = run_tavrokeep(
        run_args({"-config", volume + "\\tk.conf", "-db"}, volume + "\\tavro"), {.cwd = dir.str()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("Log-file:  " + volume + "\\tk.log"));
    std::vector<std::string> messages = log_messages(read_file(share() / "tk.log"));
    EXPECT_THAT(messages, Contains("Storage path:  " + root));
    EXPECT_EQ(last_message(messages), "tavrokeep has been successfully finished");
    EXPECT_EQ(read_file(share() / "tavro" / host_folder() / "2/1/5"), "five");
    EXPECT_EQ(read_file(share() / "tavro" / host_folder() / "backup/db.sql"), "backup");
    EXPECT_EQ(files_below(dir.path() / "store"), std::vector<std::string>{})
        << "nothing lands on the local drive";

    // Written with "/", the share is the same store: nothing is fetched again. (In the
    // file, as the test's runner would take a leading "/" for a path of this machine;
    // "Storage" there wins over the command line's "-s".)
    server.clear_requests();
    const std::string slashed = "//" + server_name + "/backup";
    write_file(share() / "slashed.conf",
               "Storage = " + slashed + "/tavro\nLog = " + slashed + "/slashed.log\n");
    ChildResult again =
        run_tavrokeep(run_args({"-config", volume + "\\slashed.conf"}), {.cwd = dir.str()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(server.requests("download").empty());
    messages = log_messages(read_file(share() / "slashed.log"));
    EXPECT_THAT(messages, Contains("Storage path:  " + root));
    EXPECT_EQ(last_message(messages), "tavrokeep has been successfully finished");
}

}  // namespace
}  // namespace tk::test
