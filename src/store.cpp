#include "store.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "log.h"
#include "path.h"
#include "text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void stop_run(std::string_view operation, const std::string& path,
                           std::error_code error) {
    throw Fatal{system_error_text(operation, path, error)};
}

enum class EntryKind { folder, plain_file, other };

struct Entry {
    std::string name;
    EntryKind kind;
};

// Links are never followed: a link to a folder is "other", so no scan leaves the store.
// The type comes from the listing where the system reports one, so that a scan costs
// no look-up per entry.
EntryKind kind_of(const fs::directory_entry& entry, std::error_code& error) {
    if (entry.is_symlink(error) || error) return EntryKind::other;
    if (entry.is_directory(error)) return EntryKind::folder;
    if (error) return EntryKind::other;
    return entry.is_regular_file(error) ? EntryKind::plain_file : EntryKind::other;
}

enum class ListStep { done, open, readdir };

struct Listing {
    std::vector<Entry> entries;
    ListStep failed_step = ListStep::done;  // the step that failed, if any
    std::error_code error;

    const char* operation() const { return failed_step == ListStep::open ? "open" : "readdir"; }
};

// Opens `path` as an object of any kind and lists it in one go. Which step fails matters
// to the callers: a store root that cannot be opened is simply not there yet, while one
// that opens but cannot be listed stops the run.
Listing list_folder(const std::string& path) {
    Listing listing;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) {
        listing.failed_step = ListStep::open;
        listing.error = error;
        return listing;
    }
    if (!fs::is_directory(status)) {
        // Opening a plain file succeeds when it is readable; only the listing fails.
        // Other kinds are not opened at all: a named pipe would block the run.
        if (fs::is_regular_file(status)) {
            std::FILE* file = std::fopen(path.c_str(), "rb");
            if (!file) {
                listing.failed_step = ListStep::open;
                listing.error = std::error_code(errno, std::generic_category());
                return listing;
            }
            std::fclose(file);
        }
        listing.failed_step = ListStep::readdir;
        listing.error = std::make_error_code(std::errc::not_a_directory);
        return listing;
    }
    fs::directory_iterator it(fs::path(path), error);
    if (error) {
        listing.failed_step = ListStep::open;
        listing.error = error;
        return listing;
    }
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        EntryKind kind = kind_of(*it, kind_error);
        // An entry that vanished between the listing and its look-up is not there.
        if (kind_error) continue;
        listing.entries.push_back({it->path().filename().string(), kind});
    }
    if (error) {
        listing.failed_step = ListStep::readdir;
        listing.error = error;
        listing.entries.clear();
    }
    return listing;
}

// Calls visit(path, name) for every plain file at or below `top`, `top` itself included,
// with the path made by path_join. Links are not followed; whatever cannot be examined or
// listed is passed over, because a scan of the store must not fail on a stray entry.
template <typename Visit>
void walk_plain_files(const std::string& top, Visit visit) {
    std::error_code error;
    const fs::file_status top_status = fs::symlink_status(top, error);
    if (error) return;
    if (fs::is_regular_file(top_status)) {
        visit(top, fs::path(top).filename().string());
        return;
    }
    if (!fs::is_directory(top_status)) return;

    // An explicit stack, so that a deep tree cannot exhaust the call stack.
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(fs::path(folder), error);
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            std::error_code kind_error;
            EntryKind kind = kind_of(*it, kind_error);
            if (kind_error) continue;
            std::string name = it->path().filename().string();
            std::string path = path_join({folder, name});
            switch (kind) {
                case EntryKind::folder: pending.push_back(std::move(path)); break;
                case EntryKind::plain_file: visit(path, name); break;
                case EntryKind::other: break;
            }
        }
        error.clear();
    }
}

// The root's listing, or nothing when there is no store to scan yet.
std::optional<std::vector<Entry>> list_store_root(const std::string& storagepath) {
    Listing root = list_folder(storagepath);
    if (root.failed_step == ListStep::open) return std::nullopt;
    if (root.failed_step == ListStep::readdir) stop_run("readdir", storagepath, root.error);
    return std::move(root.entries);
}

}  // namespace

std::int64_t getmaxid(bool mirror, const std::string& storagepath) {
    // A mirror run pages the whole server list, so the disk need not be read here.
    if (mirror) return 0;
    const std::optional<std::vector<Entry>> root = list_store_root(storagepath);
    if (!root) return 0;

    std::int64_t highest_id = 0;
    for (const Entry& table : *root) {
        // Every folder of the root is taken as a table folder, the backup folder too:
        // it has no numbered sub-folders, so it never adds anything.
        if (table.kind != EntryKind::folder) continue;
        const std::string table_path = path_join({storagepath, table.name});
        const Listing groups = list_folder(table_path);
        if (groups.failed_step != ListStep::done)
            stop_run(groups.operation(), table_path, groups.error);

        std::int64_t highest_group = 0;
        for (const Entry& group : groups.entries) {
            if (group.kind != EntryKind::folder) continue;
            const std::int64_t number = lenient_int(group.name);
            if (number > highest_group) highest_group = number;
        }
        if (highest_group <= 0) continue;

        // Ids only grow, so the newest files sit in the highest group; the lower groups
        // are never looked into. The folder is named from its number, as the download
        // loop names it, so a folder "007" leads to "7".
        walk_plain_files(path_join({storagepath, table.name, std::to_string(highest_group)}),
                         [&](const std::string&, const std::string& name) {
                             const std::int64_t id = lenient_int(name);
                             if (id > highest_id) highest_id = id;
                         });
    }
    return highest_id;
}

std::unordered_set<std::string> getfulllist(const std::string& storagepath) {
    std::unordered_set<std::string> inventory;
    const std::optional<std::vector<Entry>> root = list_store_root(storagepath);
    if (!root) return inventory;

    for (const Entry& table : *root) {
        // Only numbered folders are tables: the backup folder and anything else a user
        // keeps beside them are never offered for deletion.
        if (table.kind != EntryKind::folder || lenient_int(table.name) == 0) continue;
        const std::string table_path = path_join({storagepath, table.name});
        std::error_code error;
        // Opened only to learn that it can be: the walk would pass over an unreadable
        // table in silence, and a whole table missing from the inventory is a fault of
        // the store that the user must hear about.
        if (fs::directory_iterator probe(fs::path(table_path), error); error)
            stop_run("open", table_path, error);
        walk_plain_files(table_path, [&](const std::string& path, const std::string&) {
            inventory.insert(path);
        });
    }
    return inventory;
}

}  // namespace tk
