// The database backup.
#include "harness.h"

namespace tk::test {
namespace {

// Runs the program with the database backup switched on and checks the whole exchange: the server
// is asked to create a backup, the file is downloaded into the backup folder, and only then is the
// server's copy deleted. Each test shapes the server's side first, through backup options or
// faults, and then looks at the exit status, the last log message, the recorded requests and the
// files left in the store. Wherever creation or download fails, the run must end with status 1,
// and several tests check that no deletion was requested.
class Database : public EndToEnd {
protected:
    std::filesystem::path backup_folder() const { return root() / "backup"; }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    // Compares the complete list of files, so a leftover temporary file fails the test just as a
    // wrong name does. An empty list means that nothing was stored.
    void expect_nothing_but(const std::vector<std::string>& files) {
        EXPECT_EQ(files_below(dir.path() / "store"), files);
    }
    std::string backup_file(const std::string& name) const {
        return std::filesystem::relative(backup_folder() / name, dir.path() / "store").string();
    }
};

TEST_F(Database, BackupIsFetchedIntoTheBackupFolderAndDeletedOnTheServer) {
    tavrosim::BackupOptions options;
    options.filename = "db-2026.sql";
    options.content = std::string(100000, 'd');
    server.set_backup(options);
    ChildResult result = run({"-db", "-l", "run.log"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Creating the database backup\n"));
    std::filesystem::path local = backup_folder() / "db-2026.sql";
    // The progress text ends in a carriage return, not a newline, because each update overwrites
    // the one before on the console.
    EXPECT_THAT(result.out, HasSubstr("Downloading " + shown(local) + ": 100%\r"));
    EXPECT_EQ(read_file(local), *options.content);
    EXPECT_THAT(log_messages(read_file(dir / "run.log")),
                Contains("Download backup:  " + shown(local)));
    auto deletions = server.requests("delbackup");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].form.find("filename")->second, "db-2026.sql");
    EXPECT_FALSE(server.backup_exists());
    expect_nothing_but({backup_file("db-2026.sql")});
}

TEST_F(Database, DownloadAddressIsTheHostAndTheBackupUrlWithoutLeadingSlashes) {
    struct Case {
        std::string backup_url, path;
    };
    const Case cases[] = {
        {"files/backup", "/files/backup/b.sql"},
        {"///files/backup", "/files/backup/b.sql"},
        {"files/backup/", "/files/backup//b.sql"},
        {"", "//b.sql"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backup_url);
        tavrosim::BackupOptions options;
        options.filename = "b.sql";
        options.backup_url = c.backup_url;
        // Cuts the folder out of the expected path by dropping the leading slash and the six
        // characters of "/b.sql". For "/files/backup/b.sql", 19 characters long, that leaves 12:
        // "files/backup". For "//b.sql" it leaves an empty string.
        options.serve_path = c.path.substr(1, c.path.size() - 1 - 6);
        server.set_backup(options);
        server.clear_requests();
        ChildResult result = run({"-db"});
        EXPECT_EQ(result.status, 0) << result.err;
        bool asked = false;
        for (const auto& r : server.requests())
            asked = asked || (r.method == "GET" && r.path == c.path);
        EXPECT_TRUE(asked);
    }
}

TEST_F(Database, BaseWithPathPortAndUserInformationGivesTheHostAlone) {
    // This test needs a server below /app/, so the fixture's own server is stopped and a second
    // one takes its place.
    server.stop();
    tavrosim::Options options;
    options.base_path = "/app/";
    tavrosim::Server under_path(options);
    under_path.start();
    std::string url = "http://someone@127.0.0.1:" + std::to_string(under_path.port()) + "/app/";
    ChildResult result =
        run_tavrokeep({"-t", url, "-u", "demo", "-p", "demo", "-s", storage(), "-db"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> paths;
    for (const auto& r : under_path.requests()) paths.push_back(r.path);
    // The download leaves out both the user part and /app/ and starts at the host's root, while
    // the API call on the next line keeps the base path.
    EXPECT_THAT(paths, Contains("/files/backup/tavro-backup.sql"));
    EXPECT_THAT(paths, Contains("/app/api/delbackup"));
}

TEST_F(Database, IncompleteDownloadLeavesNoFileUnderTheBackupName) {
    for (bool no_length : {true, false}) {
        SCOPED_TRACE(no_length ? "no Content-Length" : "short body");
        std::filesystem::remove_all(storage());
        server.update_faults([&](tavrosim::Faults& f) {
            // Faults stay set between runs, so the previous case is cleared first; otherwise the
            // short body would be tested together with the missing length.
            f.backup.serve = {};
            if (no_length)
                f.backup.serve.no_length = true;
            else
                f.backup.serve.close_after = 100;
        });
        server.clear_requests();
        ChildResult result = run({"-db"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(last_message(result.err),
                  "ERROR download backup " + shown(backup_folder() / "tavro-backup.sql"));
        // The server's copy is the only complete one at this point, so a failed download must not
        // be followed by a request to delete it.
        EXPECT_TRUE(server.requests("delbackup").empty());
        EXPECT_TRUE(server.backup_exists());
        expect_nothing_but({});
    }
}

TEST_F(Database, RefusedDeletionIsLoggedAndTheRunFinishes) {
    // Covers a JSON reply that reports an error and a reply that is not JSON at all. The backup is
    // already stored by then, so either one costs a log message but not the run.
    for (bool not_json : {false, true}) {
        server.update_faults([&](tavrosim::Faults& f) {
            if (not_json)
                f.backup.del_body = "<html>busy</html>";
            else
                f.backup.del_fail_err = "\"locked\"";
        });
        ChildResult result = run({"-db"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> messages = log_messages(result.err);
        EXPECT_THAT(messages, Contains("Cannot delete:  tavro-backup.sql"));
        EXPECT_EQ(last_message(messages), "tavrokeep has been successfully finished");
    }
}

TEST_F(Database, FilenameThatLeavesTheBackupFolderIsRefused) {
    // These names would leave the folder, point into a subfolder, or name a folder instead of a
    // file.
    for (std::string name : {"../x", "a/b", "..", ".", ""}) {
        SCOPED_TRACE(name);
        tavrosim::BackupOptions options;
        options.filename = name;
        server.set_backup(options);
        server.clear_requests();
        std::filesystem::remove_all(storage());
        ChildResult result = run({"-db"});
        EXPECT_EQ(result.status, 1);
        // The name is appended as plain text, not joined as a path, so the message shows it
        // unresolved: "../x" gives a line ending in "backup/../x".
        EXPECT_EQ(last_message(result.err), "Cannot create  " + shown(backup_folder()) +
                                                (windows_target() ? "\\" : "/") + name);
        EXPECT_TRUE(server.requests("delbackup").empty());
        expect_nothing_but({});
    }
}

TEST_F(Database, AddressThatDoesNotParseIsNotFetchedNorDeleted) {
    tavrosim::BackupOptions options;
    // "%zz" is not a valid percent escape, so the address built from this name cannot be parsed
    // and the run stops before any download.
    options.filename = "bad%zz.sql";
    server.set_backup(options);
    ChildResult result = run({"-db"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_message(result.err),
              "Cannot download  http://" + host() + "/files/backup/bad%zz.sql");
    EXPECT_TRUE(server.requests("delbackup").empty());
}

TEST_F(Database, CreateBackupRepliesAreJudgedByContent) {
    // The status is 500 but the body still reports success, and the body decides: the run goes
    // through.
    server.update_faults([](tavrosim::Faults& f) { f.backup.status = 500; });
    ChildResult accepted = run({"-db"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;

    for (auto [err, line] :
         std::vector<std::pair<std::string, std::string>>{{"\"disk full\"", "ERROR:  disk full"},
                                                          {"", "ERROR:  <nil>"},
                                                          {"[1,2]", "ERROR:  [1,2]"}}) {
        server.update_faults([&](tavrosim::Faults& f) {
            // Clears the 500 from the first part, so that the error field alone causes the
            // refusal. A JSON string is printed without its quotes, an empty setting as <nil>, and
            // an array as JSON text.
            f.backup.status.reset();
            f.backup.fail_err = err;
        });
        ChildResult refused = run({"-db"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(last_message(refused.err), line);
    }
}

TEST_F(Database, KeysInOtherLetterCaseAreDecoded) {
    server.update_faults([](tavrosim::Faults& f) { f.backup.key_case = tavrosim::KeyCase::upper; });
    ChildResult result = run({"-db"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(backup_folder() / "tavro-backup.sql"));
}

}  // namespace
}  // namespace tk::test
