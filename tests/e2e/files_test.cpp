// The incremental backup: paging, downloads, previews, and what a failure leaves.
#include <algorithm>

#include "harness.h"

namespace tk::test {
namespace {

// Each test gets a new server and a new temporary folder from EndToEnd. A run is judged from four
// sides: the exit status, the log on standard error, the requests that the server recorded and the
// files left on disk.
class Files : public EndToEnd {
protected:
    // No temporary file may survive a run, whatever ended it.
    void expect_no_leftovers() {
        // The whole test folder is searched, not just the store, so a temporary file left beside
        // the storage folder counts too.
        for (const std::string& file : files_below(dir.path()))
            EXPECT_EQ(file.find(".tavrokeep-"), std::string::npos) << file;
    }
    // Gives the `from` of each recorded getfiles request, in the order in which the requests came,
    // which is the trail of paging. Each of them must carry that parameter, as the lookup is used
    // directly.
    std::vector<std::string> froms() {
        std::vector<std::string> result;
        for (const auto& r : server.requests("getfiles"))
            result.push_back(r.params.find("from")->second);
        return result;
    }
};

// The ids are set out of order and one has leading zeros: 1500 is still fetched last, and 0042
// keeps its zeros in the stored path. The entry with empty content must become an empty file. The
// log names 12/3/1500 twice, once for the file and once for its preview, although the preview is
// stored as _1500.
TEST_F(Files, FirstRunStoresEveryFileAndPreviewThenTheNextRunHasNothingToDo) {
    server.set_entries({entry("1500", "12", "3", std::string(1000, 'x'), "thumb"),
                        entry("7", "12", "1", "seven"), entry("0042", "5", "2", "")});
    ChildResult first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    expect_store_matches_server();
    std::vector<std::string> messages = log_messages(first.err);
    EXPECT_THAT(messages, Contains("Download:  file-7.txt as " + shown("12/1/7")));
    EXPECT_THAT(messages, Contains("Download:  file-0042.txt as " + shown("5/2/0042")));
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Download:  file-1500.txt as " + shown("12/3/1500")),
              2);
    EXPECT_EQ(last_message(messages), "tavrokeep has been successfully finished");
    EXPECT_THAT(first.out, HasSubstr("Downloading file-1500.txt: 100%\r"));
    auto downloads = server.requests("download");
    // Three files and one preview make four requests. The preview is asked for directly after its
    // own file, by the same id with thumb=1.
    ASSERT_EQ(downloads.size(), 4u);
    EXPECT_EQ(downloads[2].query, "id=1500");
    EXPECT_EQ(downloads[3].query, "id=1500&thumb=1");

    // The server keeps recording across runs, so the list is emptied here to leave only the second
    // run's requests in the checks below.
    server.clear_requests();
    ChildResult second = run();
    ASSERT_EQ(second.status, 0) << second.err;
    // The second run starts after the highest id stored, not from 0, which is what makes the
    // backup incremental.
    EXPECT_EQ(froms(), std::vector<std::string>{"1500"});
    EXPECT_THAT(log_messages(second.err), Contains("There are no files to download"));
    EXPECT_TRUE(server.requests("download").empty());
    expect_no_leftovers();
}

// A page of at least 100 entries is followed by another request that starts from its last id, and
// a shorter one ends the listing. So 37 entries take one request, exactly 100 take a second that
// finds nothing, and 250 take three, the last bringing 50. A server that sends all 250 at once is
// still asked again, from 250.
TEST_F(Files, PagesFollowTheLastIdUntilAShortPage) {
    struct Case {
        int entries;
        std::optional<int> page_size;
        std::vector<std::string> froms;
    };
    const Case cases[] = {
        {37, std::nullopt, {"0"}},
        {100, std::nullopt, {"0", "100"}},
        {250, std::nullopt, {"0", "100", "200"}},
        {250, 250, {"0", "250"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        // A new storage folder for each case makes its run start from 0. In a shared one, the
        // files of the case before would move the first `from` forward.
        TempDir fresh;
        server.set_entries(numbered_entries(c.entries));
        server.update_faults([&](tavrosim::Faults& f) { f.getfiles.page_size = c.page_size; });
        server.clear_requests();
        ChildResult result = run_tavrokeep(run_args({}, fresh.str()));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(froms(), c.froms);
        EXPECT_EQ(server.requests("download").size(), static_cast<std::size_t>(c.entries));
    }
}

// The request from 100 brings back the same 100 entries as the request from 0. The run must notice
// this on that second page and stop with status 1, so there is no third request.
TEST_F(Files, ServerThatIgnoresFromEndsTheRunInsteadOfLooping) {
    server.set_entries(numbered_entries(100));
    server.update_faults([](tavrosim::Faults& f) { f.getfiles.ignore_from = true; });
    ChildResult result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_message(result.err), "Error: API");
    EXPECT_EQ(froms(), (std::vector<std::string>{"0", "100"}));
}

// The content is one byte short or one byte over the announced 1000, so both directions of the
// comparison are covered. The good entry with the lower id must stay in the store.
TEST_F(Files, SizeMismatchEndsTheRunAndTheNextRunFetchesTheFile) {
    for (std::string content : {std::string(999, 'a'), std::string(1001, 'a')}) {
        SCOPED_TRACE(content.size());
        TempDir fresh;
        tavrosim::Entry good = entry("1", "1", "1", "fine");
        tavrosim::Entry bad = entry("2", "1", "1", content);
        // entry() derives the size from the content, so the false announcement has to be set
        // afterwards.
        bad.size = "1000";
        server.set_entries({good, bad});
        const std::vector<std::string> args = run_args({}, fresh.str());
        ChildResult result = run_tavrokeep(args);
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> messages = log_messages(result.err);
        EXPECT_EQ(last_message(messages), "ERROR download  file-2.txt");
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2],
                  "download file-2.txt: " + std::to_string(content.size()) +
                      " bytes came, 1000 were announced");
        auto folder = std::filesystem::path(fresh.str()) / host_folder() / "1" / "1";
        // The rejected file must be absent under its final name. If it were there, a later run
        // could count id 2 as stored.
        EXPECT_EQ(files_below(folder), std::vector<std::string>{"1"});

        // The entry now announces its true size, while the store is left as the failed run made
        // it. The next run must therefore go on after id 1 and fetch id 2.
        bad.size = std::to_string(content.size());
        server.add_entry(bad);
        ASSERT_EQ(run_tavrokeep(args).status, 0);
        EXPECT_EQ(read_file(folder / "2"), content);
    }
}

// The wording depends on when a download fails. A 404 or a reset before the headers gives "Cannot
// download" with the target path, while a body that breaks off gives "ERROR download" with the
// listed name. In a preview's 404 the last line names _2, but the reason line still names
// file-2.txt.
TEST_F(Files, ServerFailuresEndTheRunWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<void(tavrosim::Faults&)> fault;
        std::string last_line;
        std::string reason = {};  // how the line before it starts; empty: no reason line
    };
    std::string target = "";
    // The listing failures print the server's err value: nothing usable gives <nil>, a string
    // appears without its quotes, and an object is written as compact JSON, so {"code": 7} becomes
    // {"code":7}. The number 1e400 must come out as it was sent, since a double cannot hold it.
    const Case cases[] = {
        {"404", [](tavrosim::Faults& f) { f.download["2"].status = 404; },
         "Cannot download  " + shown(root() / "1" / "1" / "2"),
         "download file-2.txt: the server answered with status 404"},
        {"preview 404", [](tavrosim::Faults& f) { f.preview["2"].status = 404; },
         "Cannot download  " + shown(root() / "1" / "1" / "_2"),
         "download file-2.txt: the server answered with status 404"},
        {"closed in mid-body", [](tavrosim::Faults& f) { f.download["2"].close_after = 10; },
         "ERROR download  file-2.txt", "download file-2.txt: "},
        {"preview closed in mid-body", [](tavrosim::Faults& f) { f.preview["2"].close_after = 2; },
         "ERROR download  file-2.txt", "download file-2.txt: "},
        {"reset before headers", [](tavrosim::Faults& f) { f.download["2"].reset = true; },
         "Cannot download  " + shown(root() / "1" / "1" / "2"), "Get \""},
        {"html page", [](tavrosim::Faults& f) { f.getfiles.html = true; }, "ERROR:  <nil>"},
        {"success false", [](tavrosim::Faults& f) { f.getfiles.fail_err = "\"no access\""; },
         "ERROR:  no access"},
        {"err object", [](tavrosim::Faults& f) { f.getfiles.fail_err = "{\"code\": 7}"; },
         "ERROR:  {\"code\":7}"},
        {"err with a number beyond a double",
         [](tavrosim::Faults& f) { f.getfiles.fail_err = R"({"code":1e400,"text":"disk full"})"; },
         R"(ERROR:  {"code":1e400,"text":"disk full"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second run of the case before filled the store. Without this removal nothing would
        // be left to download, and the faults in the downloads would never be met.
        std::filesystem::remove_all(storage());
        server.set_entries({entry("1", "1", "1", "first"),
                            entry("2", "1", "1", std::string(100, 'b'), "preview bytes")});
        // Starting from default faults keeps each case to its own single fault.
        tavrosim::Faults faults;
        c.fault(faults);
        server.set_faults(faults);
        ChildResult result = run();
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> messages = log_messages(result.err);
        EXPECT_EQ(last_message(messages), c.last_line);
        // This must hold before the index below is formed: with fewer than two messages, size() -
        // 2 would wrap round to a huge unsigned number.
        ASSERT_GE(messages.size(), 2u);
        if (!c.reason.empty()) {
            EXPECT_THAT(messages[messages.size() - 2], ::testing::StartsWith(c.reason));
        }
        // In the two preview cases the file itself had already arrived, yet it must not be stored
        // alone. A later run would find it up to date and would then not fetch the missing
        // preview, as PreviewRules shows.
        EXPECT_FALSE(std::filesystem::exists(root() / "1" / "1" / "2"));
        EXPECT_FALSE(std::filesystem::exists(root() / "1" / "1" / "_2"));
        expect_no_leftovers();

        // Nothing half-done stands in the way of the next run.
        server.set_faults({});
        ChildResult again = run();
        EXPECT_EQ(again.status, 0) << again.err;
        expect_store_matches_server();
    }
}

TEST_F(Files, MalformedEntriesEndTheRunAndKeepEarlierFiles) {
    struct Case {
        const char* raw;
    };
    // Each item is valid JSON, but one member breaks a rule, and the last item is no object at
    // all. IdTable, Folder and Id become the parts of the stored path, so "../9" or ".." would
    // lead out of the entry's own folder. Id and Folder must also be strings: the bare numbers 9
    // and 1 are refused.
    const char* raws[] = {
        R"({"Id":"9","Folder":"0","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"9","Folder":"","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"9","Folder":"ab","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"9","Folder":"1","IdTable":"..","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"../9","Folder":"1","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"a/b","Folder":"1","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"nine","Folder":"1","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":9,"Folder":"1","IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"9","Folder":1,"IdTable":"1","Size":"1","IsPreview":"0","Filename":"x"})",
        R"({"Id":"9","Folder":"1","IdTable":"","Size":"1","IsPreview":"0","Filename":"x"})",
        R"("not an object")",
    };
    for (const char* raw : raws) {
        SCOPED_TRACE(raw);
        std::filesystem::remove_all(dir / "store");
        // Entry 1 is sound and comes before the malformed one, so it shows that a refused entry
        // does not take back what was accepted earlier on the same page.
        server.set_entries({entry("1", "1", "1", "kept"), entry("9", "1", "1", "z")});
        server.update_faults([&](tavrosim::Faults& f) { f.getfiles.raw_items = {{"9", raw}}; });
        ChildResult result = run();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(last_message(result.err), "Error: API");
        EXPECT_EQ(read_file(root() / "1" / "1" / "1"), "kept");
        // Listing the whole test folder, not just the store root, also proves that no temporary
        // file remains and that nothing was written elsewhere in it.
        EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{std::filesystem::relative(
                                               root() / "1/1/1", dir.path())});
    }
}

// IsPreview "True" counts as yes just as "1" does, while "yes" and an empty value count as no,
// even though the server has a preview for each of these entries.
TEST_F(Files, PreviewRules) {
    tavrosim::Entry with = entry("1", "1", "1", "one", "p1");
    with.is_preview = "True";
    tavrosim::Entry word = entry("2", "1", "1", "two", "p2");
    word.is_preview = "yes";
    tavrosim::Entry empty = entry("3", "1", "1", "three", "p3");
    empty.is_preview = "";
    tavrosim::Entry unchanged = entry("4", "1", "1", "four", "p4");
    server.set_entries({with, word, empty, unchanged});
    // The file is put in the store by hand with the four bytes that the listing announces, so it
    // counts as up to date. Ids 1 to 3 are lower and still missing, and the run below must fetch
    // them nevertheless.
    write_file(stored(unchanged), "four");
    ChildResult result = run({"-m"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(preview(with)), "p1");
    EXPECT_FALSE(std::filesystem::exists(preview(word)));
    EXPECT_FALSE(std::filesystem::exists(preview(empty)));
    // Up to date: neither the file nor its missing preview is fetched.
    EXPECT_FALSE(std::filesystem::exists(preview(unchanged)));
    // Two requests for entry 1, its file and its preview, and one each for entries 2 and 3. Entry
    // 4 adds none.
    EXPECT_EQ(server.requests("download").size(), 4u);
}

// The store is emptied before each spelling, so every pass has to decode the entry and fetch both
// the file and the preview again.
TEST_F(Files, KeysInOtherLetterCaseAreDecoded) {
    for (auto key_case :
         {tavrosim::KeyCase::capitalised, tavrosim::KeyCase::lower, tavrosim::KeyCase::upper}) {
        std::filesystem::remove_all(storage());
        server.set_entries({entry("5", "2", "1", "abc", "p")});
        server.update_faults([&](tavrosim::Faults& f) { f.getfiles.key_case = key_case; });
        ChildResult result = run();
        EXPECT_EQ(result.status, 0) << result.err;
        expect_store_matches_server();
    }
}

// Two keys of one entry that differ only in letter case: the later one is the entry's
// member, so the later name is logged, the later id fetched and stored, and the later
// size the one that the stored file is checked and compared against.
TEST_F(Files, LaterOfTwoKeysThatDifferOnlyInCaseWins) {
    // The members that all cases share. Each case puts its own pair of keys in front, so the order
    // within the pair, which decides the outcome, is visible in its row.
    const std::string rest = R"("Folder":"1","IsPreview":"0","IdTable":"1")";
    struct Case {
        const char* name;
        std::string item;    // the entry of id 2 as the listing sends it
        std::string logged;  // its log line; empty: nothing is fetched
    };
    const Case cases[] = {
        {"Filename",
         R"({"Id":"2","Size":"5","Filename":"old.txt","filename":"new.txt",)" + rest + "}",
         "Download:  new.txt as " + shown("1/1/2")},
        {"Id", R"({"Id":"9","id":"2","Size":"5","Filename":"f.txt",)" + rest + "}",
         "Download:  f.txt as " + shown("1/1/2")},
        {"Size when fetching",
         R"({"Id":"2","Size":"999","SIZE":"5","Filename":"f.txt",)" + rest + "}",
         "Download:  f.txt as " + shown("1/1/2")},
        // The store now holds the 5 bytes: the later size finds it up to date.
        {"Size when comparing",
         R"({"Id":"2","size":"999","Size":"5","Filename":"f.txt",)" + rest + "}", ""},
    };
    server.set_entries({entry("1", "1", "1", "first"), entry("2", "1", "1", "named")});
    // An ordinary run first stores both files. Entry 2 holds "named", 5 bytes, which is why 5 is
    // the right size in the cases below and 999 the wrong one.
    ASSERT_EQ(run().status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a missing file is fetched again, so the cases that expect a log line remove it
        // first. The last case relies on the file that the case before it stored.
        if (!c.logged.empty()) std::filesystem::remove_all(root() / "1" / "1" / "2");
        server.update_faults([&](tavrosim::Faults& f) { f.getfiles.raw_items["2"] = c.item; });
        server.clear_requests();
        ChildResult result = run();
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> messages = log_messages(result.err);
        if (c.logged.empty()) {
            EXPECT_THAT(messages, Contains("There are no files to download"));
            EXPECT_THAT(server.requests("download"), ElementsAre());
        } else {
            EXPECT_THAT(messages, Contains(c.logged));
            ASSERT_EQ(server.requests("download").size(), 1u);
            // In the "Id" case this proves that the later id 2 was requested and not the earlier
            // 9.
            EXPECT_EQ(server.requests("download")[0].query, "id=2");
        }
        EXPECT_EQ(read_file(root() / "1" / "1" / "2"), "named");
    }
}

// Files go in place a batch at a time: a run that fails after two batches and a half
// still stores and logs exactly the files that arrived whole before the failure.
TEST_F(Files, AFailureAfterSeveralBatchesKeepsEveryFileBeforeIt) {
    // The 100 entries after the failing one show that the run stops there and does not go on to
    // later files.
    const int count = 1300, failing = 1200;
    std::vector<tavrosim::Entry> entries;
    // Spreads the files over folders 1 to 7 and gives every fifth one a preview: id 5 goes to
    // folder 6 with a preview, id 7 to folder 1 without one.
    for (int id = 1; id <= count; ++id)
        entries.push_back(entry(
            std::to_string(id), "1", std::to_string(id % 7 + 1), "content " + std::to_string(id),
            id % 5 == 0 ? std::optional<std::string>("preview") : std::nullopt));
    server.set_entries(entries);
    server.update_faults(
        [&](tavrosim::Faults& f) { f.download[std::to_string(failing)].status = 500; });
    ChildResult result = run();
    EXPECT_EQ(result.status, 1);

    std::vector<std::string> expected;
    std::size_t downloads = 0;
    for (const tavrosim::Entry& e : entries) {
        // Ids 1 to 1199 are expected, and previews for 5, 10 and so on up to 1195, which are 239.
        // That makes 1438 files on disk and as many log lines.
        if (std::stoi(e.id) >= failing) break;
        expected.push_back(std::filesystem::relative(stored(e), dir.path()).string());
        ++downloads;
        if (e.preview) {
            expected.push_back(std::filesystem::relative(preview(e), dir.path()).string());
            ++downloads;
        }
    }
    // The list was built in order of id, but files_below() sorts paths as text, where 10 comes
    // before 2.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_below(dir.path()), expected);
    const std::vector<std::string> messages = log_messages(result.err);
    // Counting the lines shows that the log agrees with the disk: one line for each file or
    // preview that was kept, and none for a download that was not.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  messages.begin(), messages.end(),
                  [](const std::string& m) { return m.rfind("Download: ", 0) == 0; })),
              downloads);
}

TEST_F(Files, FileListedTwiceIsFetchedOnce) {
    // A server may repeat an entry, for instance at the boundary of two pages. The
    // first copy may still wait to be put in place when the second comes.
    server.set_entries({entry("1", "1", "1", "first"), entry("2", "1", "1", "twice")});
    const std::string two =
        R"({"Id":"2","Folder":"1","IdTable":"1","Size":"5","Filename":"two.txt","IsPreview":"0"})";
    // The reply holds three items, a short page, so both copies of id 2 come in a single page and
    // no second request is made. Both sizes are 5, the length of "first" and of "twice".
    server.update_faults([&](tavrosim::Faults& f) {
        f.getfiles.result =
            R"([{"Id":"1","Folder":"1","IdTable":"1","Size":"5","Filename":"one.txt","IsPreview":"0"},)" +
            two + "," + two + "]";
    });
    ChildResult result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.requests("download").size(), 2u);
    std::vector<std::string> messages = log_messages(result.err);
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Download:  two.txt as " + shown("1/1/2")), 1);
    EXPECT_EQ(read_file(root() / "1" / "1" / "2"), "twice");
}

// A number beyond the range of a double is valid JSON: the member that holds it is
// skipped, or not read at all, and the rest of the reply still counts.
TEST_F(Files, NumberBeyondTheRangeOfADoubleSpoilsNothingElse) {
    // Rank is a member the program has no use for. The second size is harder: it comes later and
    // differs only in case, so it would normally win, but as it cannot be held in a double it must
    // leave the "5" in force.
    const std::string item =
        R"({"Id":"1","Folder":"1","Filename":"f.txt","Size":"5","IsPreview":"0",)"
        R"("IdTable":"1","Rank":1e400,"size":-1E+999})";
    struct Case {
        const char* name;
        std::function<void(tavrosim::Faults&)> apply;
    };
    const Case cases[] = {
        {"in the login reply",
         [](tavrosim::Faults& f) { f.login.body = R"({"success":true,"x":1e400})"; }},
        {"in the envelope",
         [&](tavrosim::Faults& f) {
             f.getfiles.body = R"({"Success":true,"Temp":1e400,"Result":[)" + item + "]}";
         }},
        {"in an entry", [&](tavrosim::Faults& f) { f.getfiles.raw_items["1"] = item; }},
    };
    tavrosim::Entry listed = entry("1", "1", "1", "12345");
    // The login case uses the server's ordinary listing and not `item`, so the entry needs the
    // same name for one expected log line to fit all three cases.
    listed.filename = "f.txt";
    server.set_entries({listed});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(storage());
        // update_faults() changes the faults already set, so those of the case before have to be
        // cleared first.
        server.set_faults({});
        server.update_faults(c.apply);
        ChildResult result = run();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(log_messages(result.err), Contains("Download:  f.txt as " + shown("1/1/1")))
            << result.err;
        EXPECT_EQ(read_file(root() / "1" / "1" / "1"), "12345");
    }
}

}  // namespace
}  // namespace tk::test
