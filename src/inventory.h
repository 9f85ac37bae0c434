// The mirror inventory: the plain files found in the store's numbered table folders
// before the server's list is paged, less those that the list still accounts for.
//
// A store holds tens or hundreds of thousands of files, nearly all named by an id or
// "_" and an id. So a member is kept as its folder (held once per folder) and, for
// such names, as the id with a preview mark: a few bytes a file instead of a full path
// text. Any other name is kept as it is. Full paths are only made again for the files
// that are left at the end, which the deletion dialog removes.
//
// The walk that fills it also records the size of every stored file named by an id, so
// that the download loop's first look-up of such a file is answered here instead of by
// the disk once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tk {

class Inventory {
public:
    Inventory() = default;
    // An empty inventory of the store at `root` (the path_join text of the store root).
    explicit Inventory(std::string root);

    // Records the plain file `name` of the folder whose path below the root is
    // `folder`, its elements joined by path_separator ("" for the root itself), with its
    // size as a look-up found it (kept for names that are an id only).
    void add(std::string_view folder, std::string_view name,
             std::optional<std::uint64_t> size = std::nullopt);
    // Takes over every member of `part`, an inventory of the same root whose folders
    // this one does not hold; `part` may be sealed already.
    void merge(Inventory&& part);
    // Ends the filling; only a sealed inventory answers the other calls.
    void seal();

    // Whether add() keeps a size for `name`: a stored file's name, an id.
    static bool records_size_of(std::string_view name);

    // Takes out the file `name` of the group folder `group` of the table folder
    // `table`, where each of the three is one plain path element; nothing when it is
    // no member. Used by tests.
    void remove(std::string_view table, std::string_view group, std::string_view name);
    // The same in two steps, for callers that take several names out of one folder:
    // the folder (no_folder when the inventory holds nothing in it), then the name.
    static constexpr std::size_t no_folder = static_cast<std::size_t>(-1);
    std::size_t folder_of(std::string_view table, std::string_view group) const;
    // The same for the folder's path below the root, its elements joined by
    // path_separator.
    std::size_t folder_of(std::string_view below_root) const;
    void remove(std::size_t folder_at, std::string_view name);
    // The first look-up of `name` in the folder at `folder_at`, answered from the walk:
    // when it is still a member and its size was recorded, takes it out and returns that
    // size. Otherwise nothing changes, and the disk has to be asked.
    std::optional<std::uint64_t> take_recorded(std::size_t folder_at, std::string_view name);

    bool empty() const { return members_ == 0; }
    std::size_t size() const { return members_; }
    // The members whose name does not begin with "_".
    std::size_t count_without_preview_mark() const;
    // Calls visit with the full path text of every member, as path_join makes it from
    // the root, the folders and the name.
    void for_each_path(const std::function<void(const std::string&)>& visit) const;
    // The same paths as one set. Used by tests.
    std::unordered_set<std::string> paths() const;

private:
    struct Member {
        // id << 1 | preview mark, for a name that is an id (plain decimal digits without
        // a leading zero, below 2^62) or "_" and such an id. The top bit marks a member
        // that was taken out, so that a removal touches nothing but the member itself.
        std::uint64_t key;
        std::uint64_t size;  // no_size when none was recorded
    };
    static constexpr std::uint64_t no_size = static_cast<std::uint64_t>(-1);

    struct Folder {
        std::vector<Member> keys;  // sorted by key once sealed
        // Where the search for the next key starts: the server lists ids in rising
        // order, so the next one asked for is mostly the next one here.
        std::size_t next = 0;
        std::string below_root;
        std::unordered_set<std::string> other_names;
        bool sealed = false;  // sorted and trimmed; a folder added to later is not
    };

    static std::size_t position_of(Folder& folder, std::uint64_t key);

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    std::string root_;
    std::vector<Folder> folders_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
    std::size_t members_ = 0;
    std::size_t last_added_ = 0;
};

}  // namespace tk
