#include "store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "path.h"
#include "platform.h"
#include "text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void stop_run(std::string_view operation, const std::string& path,
                           std::error_code error) {
    throw Fatal{system_error_text(operation, path, error)};
}

// The kinds the platform's listing tells, so that both listings of the store agree.
using platform::EntryKind;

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
    const fs::file_status status = fs::status(platform::native_path(path), error);
    if (error) {
        listing.failed_step = ListStep::open;
        listing.error = error;
        return listing;
    }
    if (!fs::is_directory(status)) {
        // Opening a plain file succeeds when it is readable; only the listing fails.
        // Other kinds are not opened at all: a named pipe would block the run.
        if (fs::is_regular_file(status)) {
            std::FILE* file = platform::open_file(path, "rb");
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
    fs::directory_iterator it(platform::native_path(path), error);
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
        listing.entries.push_back({platform::path_text(it->path().filename()), kind});
    }
    if (error) {
        listing.failed_step = ListStep::readdir;
        listing.error = error;
        listing.entries.clear();
    }
    return listing;
}

// Calls visit(folder, name) for every plain file at or below `top`, `top` itself
// included, where `folder` is the path of the file's folder below `top_name` (`top_name`
// itself for a file directly in `top`, "" for `top` itself). Each folder's listing is
// read once and gives the kinds; paths are made by path_join for folders only. Links
// are not followed; whatever cannot be examined or listed is passed over, because a
// scan of the store must not fail on a stray entry. Returns how opening `top` ended.
template <typename Visit>
platform::ListOutcome walk_plain_files(const std::string& top, const std::string& top_name,
                                       Visit visit) {
    struct Pending {
        std::string path;
        std::string below;
    };
    // An explicit stack, so that a deep tree cannot exhaust the call stack.
    std::vector<Pending> pending{{top, top_name}};
    std::optional<platform::ListOutcome> top_outcome;
    while (!pending.empty()) {
        const Pending folder = std::move(pending.back());
        pending.pop_back();
        platform::ListOutcome outcome = platform::list_folder(
            folder.path, [&](std::string_view name, platform::EntryKind kind) {
                switch (kind) {
                    case platform::EntryKind::folder:
                        pending.push_back(
                            {path_join({folder.path, name}), path_join({folder.below, name})});
                        break;
                    case platform::EntryKind::plain_file: visit(folder.below, name); break;
                    case platform::EntryKind::other: break;
                }
            });
        if (!top_outcome) top_outcome = outcome;
    }
    if (!top_outcome->opened && top_outcome->error == std::errc::not_a_directory) {
        // A plain file as the walk's root counts by its own name.
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(platform::native_path(top), error)))
            visit(std::string(), platform::path_text(platform::native_path(top).filename()));
    }
    return *top_outcome;
}

// The root's listing, or nothing when there is no store to scan yet.
std::optional<std::vector<Entry>> list_store_root(const std::string& storagepath) {
    Listing root = list_folder(storagepath);
    if (root.failed_step == ListStep::open) return std::nullopt;
    if (root.failed_step == ListStep::readdir) stop_run("readdir", storagepath, root.error);
    return std::move(root.entries);
}

}  // namespace

bool is_temporary_name(std::string_view name) {
    return name.size() > temporary_prefix.size() + temporary_suffix.size() &&
           name.starts_with(temporary_prefix) && name.ends_with(temporary_suffix);
}

namespace {

void remove_temporary(const std::string& folder, std::string_view name) {
    std::error_code ignored;  // a read-only store keeps it; the run says so when it writes
    fs::remove(platform::native_path(path_join({folder, name})), ignored);
}

}  // namespace

StoreHold hold_store(platform::StoreLock& lock, const std::string& storagepath,
                     bool inventory_follows) {
    switch (lock.lock(storagepath)) {
        case platform::StoreLock::Outcome::busy:
            throw Fatal{join_values({"Another tavrokeep run is using the store", storagepath})};
        case platform::StoreLock::Outcome::unavailable:
            // No store yet: the hold is taken once the first folder in it is made.
            return fs::is_directory(platform::native_path(storagepath)) ? StoreHold::without_lock
                                                                        : StoreHold::not_yet;
        case platform::StoreLock::Outcome::held: break;
    }
    // Temporaries stand beside their targets, and only there: in a group folder, or in
    // the backup folder directly below the root.
    auto remove_temporaries_in = [](const std::string& folder, bool written_here,
                                    auto&& each_folder) {
        platform::list_folder(folder, [&](std::string_view name, platform::EntryKind kind) {
            if (kind == platform::EntryKind::folder) each_folder(name, path_join({folder, name}));
            if (written_here && kind == platform::EntryKind::plain_file && is_temporary_name(name))
                remove_temporary(folder, name);
        });
    };
    remove_temporaries_in(storagepath, false, [&](std::string_view name, const std::string& table) {
        if (inventory_follows && lenient_int(name) != 0) return;
        // A group folder is named by a number; any other folder there may be another
        // store's (that of this address with a path added), which has a hold of its own.
        remove_temporaries_in(
            table, name == "backup", [&](std::string_view group_name, const std::string& group) {
                if (lenient_int(group_name) != 0)
                    remove_temporaries_in(group, true, [](std::string_view, const std::string&) {});
            });
    });
    return StoreHold::held;
}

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
        walk_plain_files(path_join({storagepath, table.name, std::to_string(highest_group)}), {},
                         [&](std::string_view, std::string_view name) {
                             const std::int64_t id = lenient_int(name);
                             if (id > highest_id) highest_id = id;
                         });
    }
    return highest_id;
}

namespace {

// Runs work(0) to work(count - 1), spread over a few threads: nearly all of a large
// store's walk is the system's work on each folder and file, which runs side by side on
// several processors.
template <typename Work>
void side_by_side(std::size_t count, Work work) {
    constexpr std::size_t most_threads = 8;
    const std::size_t threads = std::min(
        {count, most_threads, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(threads);
    auto take_turns = [&](std::size_t thread) {
        try {
            for (std::size_t at; (at = next++) < count;) work(at);
        } catch (...) {
            failures[thread] = std::current_exception();
            next = count;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t thread = 1; thread < threads; ++thread)
            helpers.emplace_back(take_turns, thread);
    } catch (const std::system_error&) {
        // No more threads to be had: those there are do the work.
    }
    if (threads > 0) take_turns(0);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// A folder of a table and everything below it, walked into an inventory of its own.
struct FolderWalk {
    std::string path;
    std::string below_root;
    Inventory part;
};

void walk_table_folder(FolderWalk& walk, const std::string& storagepath, bool remove_temporaries) {
    // The download loop asks for the size of every stored file of a group folder; found
    // here, while the walk has the folder in hand, it costs the loop nothing later.
    platform::LookupFolder sizes;
    const bool sized = sizes.open(walk.path) == platform::LookupFolder::Opened::yes;
    std::string name_text;
    auto visit = [&](std::string_view folder, std::string_view name) {
        const bool in_group = folder.size() == walk.below_root.size();
        if (is_temporary_name(name)) {
            // Beside a stored file, where downloads write; hold_store leaves these to
            // this walk.
            if (remove_temporaries && in_group)
                remove_temporary(path_join({storagepath, folder}), name);
            return;
        }
        std::optional<std::uint64_t> size;
        if (in_group && sized && Inventory::records_size_of(name)) {
            name_text.assign(name);
            const platform::Lookup found = sizes.look_up(name_text);
            if (found.found == platform::Lookup::Found::plain_file) size = found.size;
        }
        walk.part.add(folder, name, size);
    };
    walk_plain_files(walk.path, walk.below_root, visit);
    // Sorted and trimmed here, while the folder's members are in this processor's cache,
    // and before the next folder's walk grows into the memory that trimming gives back.
    walk.part.seal();
}

}  // namespace

Inventory getfulllist(const std::string& storagepath, bool remove_temporaries) {
    Inventory inventory(storagepath);
    std::vector<FolderWalk> walks;
    if (const std::optional<std::vector<Entry>> root = list_store_root(storagepath)) {
        for (const Entry& table : *root) {
            // Only numbered folders are tables: the backup folder and anything else a user
            // keeps beside them are never offered for deletion.
            if (table.kind != EntryKind::folder || lenient_int(table.name) == 0) continue;
            const std::string table_path = path_join({storagepath, table.name});
            const platform::ListOutcome opened = platform::list_folder(
                table_path, [&](std::string_view name, platform::EntryKind kind) {
                    if (kind == EntryKind::folder)
                        walks.push_back({path_join({table_path, name}),
                                         path_join({table.name, name}), Inventory()});
                    else if (kind == EntryKind::plain_file && !is_temporary_name(name))
                        inventory.add(table.name, name);
                });
            // A walk passes over an unreadable folder in silence, and a whole table
            // missing from the inventory is a fault of the store that the user must hear
            // about.
            if (!opened.opened) stop_run("open", table_path, opened.error);
        }
    }
    side_by_side(walks.size(), [&](std::size_t at) {
        walk_table_folder(walks[at], storagepath, remove_temporaries);
    });
    for (FolderWalk& walk : walks) inventory.merge(std::move(walk.part));
    inventory.seal();
    return inventory;
}

}  // namespace tk
