// What the program writes, byte for byte, on every system: line ends, names from the
// server in any script, and store paths of any length.
#include <algorithm>

#include "harness.h"

namespace tk::test {
namespace {

// Runs the program as a child process against the fixture's simulated server and compares its
// output, its log and the stored files with exact text. A test first fills the server's list, then
// runs the program and asserts the exit status before it looks at anything else. Runs within one
// test share the store, so a later run sees what an earlier one fetched.
class Bytes : public EndToEnd {};

bool has_crlf(const std::string& text) { return text.find("\r\n") != std::string::npos; }

TEST_F(Bytes, LineEndsAreLoneLineFeedsAndTheProgressLineEndsInALoneCarriageReturn) {
    // Text-mode output on Windows wrote every "\n" as "\r\n".
    server.set_entries({entry("1", "1", "1", "one")});
    ChildResult logged = run({"-l", "run.log"});
    ASSERT_EQ(logged.status, 0) << logged.err;
    const std::string log = read_file(dir / "run.log");
    EXPECT_FALSE(has_crlf(log)) << log;
    // One download logs exactly four lines, so a message added to or dropped from such a run
    // changes this count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
    EXPECT_FALSE(has_crlf(logged.out)) << logged.out;
    // Three bytes of three give 3 * 100 / 3 = 100. The read that ends the stream prints nothing,
    // so this line is the last output.
    EXPECT_TRUE(logged.out.ends_with("\nDownloading file-1.txt: 100%\r")) << logged.out;

    // Has to follow the run above: the file is already stored with its listed size, so nothing is
    // left to fetch.
    ChildResult on_stderr = run({"-m"});
    ASSERT_EQ(on_stderr.status, 0);
    EXPECT_FALSE(has_crlf(on_stderr.err)) << on_stderr.err;
    EXPECT_THAT(on_stderr.err, HasSubstr(" There are no files to download\n"));

    ChildResult dump = run_tavrokeep({"-dumpflags"});
    ASSERT_EQ(dump.status, 0);
    EXPECT_FALSE(has_crlf(dump.out));
    EXPECT_THAT(dump.out, HasSubstr("\nMirror = false  # Mirror synchronization\n"));
}

TEST_F(Bytes, NamesInGreekCjkAndEmojiShowUnchangedInTheLogAndTheProgressLine) {
    // Αρχείο.txt, 文件 ファイル.pdf and 📦 box 😀.zip, spelt out byte by byte.
    const std::string names[] = {
        "\xce\x91\xcf\x81\xcf\x87\xce\xb5\xce\xaf\xce\xbf.txt",
        "\xe6\x96\x87\xe4\xbb\xb6 \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.pdf",
        "\xf0\x9f\x93\xa6 box \xf0\x9f\x98\x80.zip",
    };
    std::vector<tavrosim::Entry> entries;
    for (int i = 0; i < 3; ++i) {
        tavrosim::Entry e = entry(std::to_string(i + 1), "1", "1", "content " + std::to_string(i));
        e.filename = names[i];
        entries.push_back(e);
    }
    server.set_entries(entries);
    ChildResult result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> messages = log_messages(result.err);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        // Two blanks follow the colon: the label ends in one and join_values adds another.
        EXPECT_THAT(messages, Contains("Download:  " + names[i] + " as " +
                                       shown("1/1/" + std::to_string(i + 1))));
        EXPECT_THAT(result.out, HasSubstr("Downloading " + names[i] + ": 100%\r"));
    }
    expect_store_matches_server();
}

TEST_F(Bytes, StorePathsLongerThan260CharactersWork) {
    // Windows limits classic paths to 260 characters.
    std::filesystem::path deep = dir / "store";
    while (deep.string().size() < 300) deep /= std::string(40, 'd');
    server.set_entries({entry("1", "1", "1", "deep", "preview")});
    ChildResult result =
        run_tavrokeep({"-t", server.url(), "-u", "demo", "-p", "demo", "-s", deep.string(), "-db"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The store root alone has at least 300 characters, so every path below it is past the limit
    // too.
    const std::filesystem::path stored_root = deep / host_folder();
    EXPECT_EQ(read_file(stored_root / "1" / "1" / "1"), "deep");
    // A preview lies beside its file, under the same id with "_" in front.
    EXPECT_EQ(read_file(stored_root / "1" / "1" / "_1"), "preview");
    EXPECT_THAT(log_messages(result.err), Contains("Storage path:  " + shown(stored_root)));
    EXPECT_FALSE(files_below(stored_root / "backup").empty());
}

}  // namespace
}  // namespace tk::test
