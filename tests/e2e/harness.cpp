/*
 * Builds the entries that the tests give to the server, and compares the store with them after a
 * run. entry() derives the dependent members, so a test changes one only to make an entry
 * inconsistent. The check takes the entries back from the server and compares first the contents,
 * then the complete list of paths.
 */
#include "harness.h"

#include <algorithm>

namespace tk::test {

std::vector<std::string> EndToEnd::files_below(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    std::error_code error;
    // A missing folder gives an empty list: the error code ends the loop where an exception would
    // end the test.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file())
            files.push_back(std::filesystem::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void EndToEnd::expect_store_matches_server() {
    std::vector<std::string> expected;
    for (const tavrosim::Entry& e : server.entries()) {
        EXPECT_EQ(read_file(stored(e)), e.content) << e.id;
        expected.push_back(std::filesystem::relative(stored(e), root()).string());
        if (e.preview) {
            EXPECT_EQ(read_file(preview(e)), *e.preview) << e.id;
            expected.push_back(std::filesystem::relative(preview(e), root()).string());
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual = files_below(root());
    // Anything under backup/ is left out, so extra files there do not fail the comparison.
    actual.erase(std::remove_if(actual.begin(), actual.end(),
                                [](const std::string& f) { return f.rfind("backup/", 0) == 0; }),
                 actual.end());
    EXPECT_EQ(actual, expected);
}

tavrosim::Entry entry(std::string id, std::string table, std::string folder, std::string content,
                      std::optional<std::string> preview) {
    tavrosim::Entry e;
    e.id = std::move(id);
    e.id_table = std::move(table);
    e.folder = std::move(folder);
    e.filename = "file-" + e.id + ".txt";
    // The size is taken before the content is moved away, and is_preview likewise before the
    // preview is.
    e.size = std::to_string(content.size());
    e.content = std::move(content);
    e.is_preview = std::string(preview ? "1" : "0");
    e.preview = std::move(preview);
    return e;
}

std::vector<tavrosim::Entry> numbered_entries(int count, int first_id) {
    std::vector<tavrosim::Entry> entries;
    for (int i = first_id; i < first_id + count; ++i)
        entries.push_back(entry(std::to_string(i), "1", "1", "content of " + std::to_string(i)));
    return entries;
}

}  // namespace tk::test
