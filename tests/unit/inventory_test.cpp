#include "inventory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "path.h"

namespace tk {
namespace {

// Texts are written with '/' and turned into the system's own separator.
std::string native(std::string text) {
    for (char& c : text)
        if (c == '/') c = path_separator;
    return text;
}

struct Removal {
    const char* table;
    const char* group;
    const char* name;
};

struct InventoryCase {
    const char* name;
    std::vector<const char*> files;  // below the root, "folder/.../name"
    std::vector<Removal> removals;
    std::vector<const char*> left;  // below the root
    std::size_t counted;            // members without the preview mark
};

// The compact keys must give back exactly the names that were found, and a removal
// must take exactly the member of the same text: a name that reads as the same number
// is another file.
TEST(Inventory, RemovalsTakeExactlyTheNamedMemberAndTheRestKeepsItsText) {
    const InventoryCase cases[] = {
        {"stored file and preview both listed",
         {"12/3/1500", "12/3/_1500"},
         {{"12", "3", "1500"}, {"12", "3", "_1500"}},
         {},
         0},
        {"a name with a leading zero is not the id it reads as",
         {"12/3/42", "12/3/0042", "12/3/_042", "12/3/_42"},
         {{"12", "3", "42"}, {"12", "3", "_042"}},
         {"12/3/0042", "12/3/_42"},
         1},
        {"large ids and ids beyond the int64 limit keep their text",
         {"1/1/4611686018427387903", "1/1/_4611686018427387904", "1/1/4611686018427387904",
          "1/1/9223372036854775807", "1/1/9223372036854775808", "1/1/99999999999999999999", "1/1/0",
          "1/1/_0"},
         {{"1", "1", "9223372036854775808"}, {"1", "1", "4611686018427387903"}},
         {"1/1/_4611686018427387904", "1/1/4611686018427387904", "1/1/9223372036854775807",
          "1/1/99999999999999999999", "1/1/0", "1/1/_0"},
         4},
        {"signs and other names are kept as they are",
         {"1/2/+5", "1/2/-5", "1/2/5", "1/2/notes.txt", "1/2/_notes"},
         {{"1", "2", "5"}, {"1", "2", "-5"}},
         {"1/2/+5", "1/2/notes.txt", "1/2/_notes"},
         2},
        {"the same name in another group, table or depth is another member",
         {"12/3/7", "12/4/7", "13/3/7", "12/3/sub/7", "12/7"},
         {{"12", "3", "7"}},
         {"12/4/7", "13/3/7", "12/3/sub/7", "12/7"},
         4},
        {"a second removal and a removal of no member change nothing",
         {"12/3/7", "12/3/_8"},
         {{"12", "3", "7"},
          {"12", "3", "7"},
          {"12", "3", "8"},
          {"12", "9", "_8"},
          {"99", "3", "_8"}},
         {"12/3/_8"},
         0},
    };
    const std::string root = native("/store/host");
    for (const InventoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Inventory inventory(root);
        for (std::string file : c.files) {
            file = native(file);
            const auto cut = file.rfind(path_separator);
            inventory.add(file.substr(0, cut), file.substr(cut + 1));
        }
        inventory.seal();
        EXPECT_EQ(inventory.size(), c.files.size());
        for (const Removal& removal : c.removals)
            inventory.remove(removal.table, removal.group, removal.name);

        std::unordered_set<std::string> expected;
        for (const char* file : c.left) expected.insert(path_join({root, file}));
        EXPECT_EQ(inventory.paths(), expected);
        EXPECT_EQ(inventory.size(), c.left.size());
        EXPECT_EQ(inventory.count_without_preview_mark(), c.counted);
    }
}

// Removals mostly come in rising order of id, and the search starts where the last one
// ended; any other order, and ids that are not there, must find the same members.
TEST(Inventory, RemovalsInAnyOrderTakeTheirMembers) {
    const std::string root = native("/s");
    // The folder holds 3, _3, 6, _6, ... 297, _297.
    const std::vector<std::vector<std::string>> orders = {
        {"3", "_3", "6", "_6", "9", "300", "_300"},  // rising, then past the end
        {"3", "_6", "12", "_15", "_21", "99"},       // rising with gaps
        // back and forth, some never stored
        {"297", "150", "3", "151", "_298", "4", "_150", "_3", "298"},
        {"150", "_147", "147", "144", "_3", "3", "1"},  // falling
        // strides
        {"6", "90", "93", "96", "99", "102", "105", "108", "111", "114", "117", "120", "123", "126",
         "129", "132", "297"},
    };
    for (const std::vector<std::string>& order : orders) {
        Inventory inventory(root);
        std::unordered_set<std::string> expected;
        for (int id = 3; id <= 297; id += 3) {
            for (const std::string& name :
                 {std::to_string(id), std::to_string(id).insert(0, 1, '_')}) {
                inventory.add(native("7/1"), name);
                expected.insert(path_join({root, "7", "1", name}));
            }
        }
        inventory.seal();
        for (const std::string& name : order) {
            inventory.remove("7", "1", name);
            expected.erase(path_join({root, "7", "1", name}));
        }
        EXPECT_EQ(inventory.paths(), expected);
        EXPECT_EQ(inventory.size(), expected.size());
    }
}

// The walk's sizes answer only the first look-up of a stored file: after it the file may
// have been fetched again, so every later look-up has to go to the disk.
TEST(Inventory, ARecordedSizeAnswersTheFirstLookUpOnly) {
    const std::string root = native("/s");
    Inventory first, second;
    first.add(native("7/1"), "5", 11);
    first.add(native("7/1"), "_5", 3);  // a preview's size is never asked for
    first.add(native("7/1"), "6");      // no size found by the walk
    first.add(native("7/1"), "notes", 4);
    second.add(native("7/2"), "5", 22);
    Inventory inventory(root);
    inventory.add(native("7"), "9", 1);
    inventory.merge(std::move(first));
    inventory.merge(std::move(second));
    inventory.seal();
    ASSERT_EQ(inventory.size(), 6u);

    const std::size_t one = inventory.folder_of("7", "1"), two = inventory.folder_of("7", "2");
    EXPECT_EQ(inventory.take_recorded(one, "5"), std::optional<std::uint64_t>(11));
    EXPECT_EQ(inventory.take_recorded(two, "5"), std::optional<std::uint64_t>(22));
    EXPECT_EQ(inventory.size(), 4u);
    for (const char* name : {"5", "_5", "6", "notes", "7"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(inventory.take_recorded(one, name), std::nullopt);
    }
    EXPECT_EQ(inventory.take_recorded(Inventory::no_folder, "9"), std::nullopt);
    EXPECT_EQ(inventory.size(), 4u);
    inventory.remove(one, "5");  // out already
    EXPECT_EQ(inventory.size(), 4u);
    EXPECT_EQ(inventory.paths(),
              (std::unordered_set<std::string>{
                  path_join({root, "7", "9"}), path_join({root, "7", "1", "_5"}),
                  path_join({root, "7", "1", "6"}), path_join({root, "7", "1", "notes"})}));
}

TEST(Inventory, AnUnfilledInventoryIgnoresRemovals) {
    Inventory inventory;
    inventory.remove("12", "3", "7");
    EXPECT_TRUE(inventory.empty());
    EXPECT_EQ(inventory.count_without_preview_mark(), 0u);
    EXPECT_TRUE(inventory.paths().empty());
}

}  // namespace
}  // namespace tk
