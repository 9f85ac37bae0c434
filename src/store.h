// The local store: the folder tree that every fetched file is copied into, and the
// one door through which the run writes into it.
//
// Layout below the store root: <IdTable>/<Folder>/<Id> for a stored file, "_" + <Id>
// beside it for its preview, and "backup" for database backups. A stored file's name is
// its id and nothing else; a preview's name begins with "_" and so never reads as a
// number. The scans tell the two apart by exactly that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "inventory.h"
#include "platform_files.h"
#include "platform_folders.h"

namespace tk {

struct Url;
class InventoryWalk;

// A download is written under ".tavrokeep-" + ten random letters or digits + ".part"
// beside its target: a name that never reads as a number and never begins with "_",
// so it passes neither for a stored file nor for a preview.
inline constexpr std::string_view temporary_prefix = ".tavrokeep-";
inline constexpr std::string_view temporary_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t temporary_random_length = 10;
inline constexpr std::string_view temporary_suffix = ".part";
// Whether `name` has exactly the shape of the temporaries written here: the sweep
// removes these and nothing else, since any other name, however like one it looks,
// may be a file of the user's.
bool is_temporary_name(std::string_view name);

// The folder of a path in the store: the path without its last element.
std::string parent_folder(const std::string& path);

// A file written under a temporary name beside its target and renamed over it by
// rename_into_place(); removed on destruction unless renamed. The Store puts its data
// and its name on the disk, in their order.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    ~PendingFile();

    // Creates the temporary file for `target`; false when it cannot be created.
    bool open(const std::string& target);
    std::FILE* file() const { return file_; }
    const std::string& target() const { return target_; }
    // A temporary stands, written or being written, and not yet committed.
    bool pending() const { return !temporary_.empty() && !placed_; }
    const std::string& temporary() const { return temporary_; }
    // Ends the writing: asks the system to start putting the data on the disk and
    // closes the file; false when the last writes failed.
    bool close();
    // Renames the closed file over the target. A rename is atomic but
    // not durable: the data must be on the disk before (platform::flush_files), and the
    // target's folder flushed after (platform::flush_folders), for the new name to
    // outlive a power cut. Safe on a helper thread: the temporary stays recorded for the
    // signals, and a failed one stays on the disk, until the file is dropped. On failure,
    // the system's reason, or an invalid-argument one for a file not closed or pending.
    std::error_code rename_into_place();

private:
    void discard();

    std::string target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool placed_ = false;  // renamed: `temporary_` names nothing any more
};

// The store root for the server at `baseurl`: the folder `storage` (made absolute by
// the caller), then the host (with its port) as platform::host_folder names it, then
// the address's path with the system's separator.
std::string store_root(const std::string& storage, const Url& baseurl);

// The store of one run. Its rules, kept here and nowhere else:
// - nothing is written before the store is held (lock), so that no other run writes
//   beside this one and no temporary of a live run is taken for a leftover;
// - a file's data is on the disk before its name, and its name before the run says it
//   is stored;
// - a preview stands under its name before its file does;
// - a folder made by the run is flushed in its parent together with the files below it.
class Store {
public:
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The root, set once by the run driver before anything below touches the store.
    void set_storagepath(std::string root) { root_ = std::move(root); }
    const std::string& storagepath() const { return root_; }

    // Takes the store for this run, so that no other tavrokeep run writes into it.
    // not_yet while the root does not exist (make_folders takes it once the root is
    // made); without_lock where the file system offers no hold. Throws Fatal with
    // status 1 when another run holds the store.
    enum class Lock { not_yet, held, without_lock };
    Lock lock();
    // Removes what killed runs left behind: the temporaries beside stored files and in
    // the backup folder. Since every run that writes holds the store first, none of them
    // is a file that a live run is still writing. Does nothing unless the store is held.
    void remove_leftovers();
    // getfulllist for this store, removing the leftovers on the way where the store is
    // held: those beside stored files in the inventory's own walk, the others as
    // remove_leftovers does, so that a mirror run lists no folder twice. Used by tests;
    // a run starts the walk with start_inventory.
    Inventory inventory();
    // The same walk, started on helper threads, so that the disk is read while the list's
    // first pages arrive; its finish() gives the inventory.
    std::unique_ptr<InventoryWalk> start_inventory();

    // Makes `folder` with its missing parents and notes the folders that hold the new
    // names; the first folder of a new store takes the store and sweeps it. On failure,
    // the system's reason ("mkdir PATH: REASON").
    std::optional<std::string> make_folders(const std::string& folder);
    // make_folders, once per run for each folder: a folder in `createddirs` (made or
    // found this run) is not looked at again.
    std::optional<std::string> make_folder_once(const std::string& folder);
    const std::unordered_set<std::string>& createddirs() const { return createddirs_; }

    // Stages an entry that has arrived whole: its file and preview (closed; the preview
    // may be empty) go in place with the next commit, and `line`, its "Download: "
    // line, is logged for each of them once they stand in the store. `size` is the
    // listed size, for staged_size.
    void stage(PendingFile file, PendingFile preview, std::string line, std::int64_t size);
    // The size of the entry staged for `target`: a list that names one file twice
    // finds the first copy here, as it would on the disk once that is in place.
    std::optional<std::int64_t> staged_size(const std::string& target) const;
    // Nothing is staged, and no batch is still going in place.
    bool batch_empty() const { return staged_.empty() && !in_flight_; }
    // Enough is staged, or it has waited long enough, for a commit.
    bool batch_due() const;
    // Puts every staged entry in place and adds each logged line to `dwncount`, after
    // the batch handed to the helper before. Throws Fatal on a failure, having logged
    // and counted the entries that stand in the store durably before it.
    void commit(std::int64_t& dwncount);
    // commit on a helper thread, so that the next batch downloads while this one waits
    // for the disk: the batch before is settled first (as commit does), and this one at
    // the latest with the next commit or commit_in_background. Its lines are logged,
    // and counted in `dwncount`, on the calling thread at the first stage() after it
    // is in place; a failure is thrown there, and what was staged since is dropped.
    void commit_in_background(std::int64_t& dwncount);
    // Puts the database backup `file` (closed) in place as a commit of its own, and
    // logs `line` once its name is durable; a failure names the file.
    void commit_backup(PendingFile file, std::string line);

    // The mirror's deletions: removes the file behind every member of `leftovers`,
    // logging each removal; a file that cannot be removed is passed over.
    void remove_files(const Inventory& leftovers);

    // The disk's flushes, as platform::flush_files and platform::flush_folders. Used by
    // tests, to make a flush fail.
    struct Flushes {
        std::function<std::optional<platform::FlushFailure>(const std::vector<std::string>&)> files,
            folders;
    };
    void replace_flushes(Flushes flushes) { flushes_ = std::move(flushes); }

private:
    struct Staged {
        PendingFile file, preview;
        std::string line;
    };
    // A batch going in place on a helper thread. The helper touches nothing else, and
    // the calling thread touches nothing of it but `sizes` and `done` until it has
    // joined the helper.
    struct InFlight {
        std::vector<Staged> staged;
        std::vector<std::string> folders;
        std::unordered_map<std::string, std::int64_t> sizes;
        std::int64_t* dwncount = nullptr;
        std::size_t stored = 0;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        std::thread helper;
    };
    // Puts `staged` in place together with the new folders' parents in `folders`;
    // `stored` says how many entries stand in the store durably, also when it throws.
    // Reads nothing of the store but its flushes, so that a helper can run it.
    void put_in_place(std::vector<Staged>& staged, std::vector<std::string> folders, bool backup,
                      std::size_t& stored) const;
    // Logs the lines of the first `stored` entries, counting them in `dwncount` if given.
    static void report(const std::vector<Staged>& staged, std::size_t stored,
                       std::int64_t* dwncount);
    // commit, on a helper thread where `background` asks for one and the system gives it.
    void put_batch_in_place(std::int64_t& dwncount, bool background);
    // Waits for the batch in flight, reports it and throws its failure.
    void settle_in_flight();
    // Flushes `folders`, sorted, each once.
    std::optional<platform::FlushFailure> flush_folders(std::vector<std::string>& folders) const;
    void sweep(bool inventory_follows);

    std::string root_;
    platform::StoreLock lock_;
    bool settled_ = false;  // the lock was tried with the root in place
    bool held_ = false;
    std::unordered_set<std::string> createddirs_;
    // Folders that got a new sub-folder this run and still need flushing, so that the
    // new folder's name outlives a power cut together with the files below it.
    std::vector<std::string> unflushed_folders_;
    std::vector<Staged> staged_;
    std::unordered_map<std::string, std::int64_t> staged_sizes_;
    std::unique_ptr<InFlight> in_flight_;
    std::chrono::steady_clock::time_point started_;
    Flushes flushes_;
};

// The group folders of the store, each opened once for the look-ups of the entries
// listed in it: a look-up relative to an open folder costs the system no walk along the
// whole path. Only so many stay open at a time, the least recently used one giving way,
// so that a store of many folders cannot use up the process's descriptors. Made for one
// pass of the download loop, so that its folders close when the loop ends.
class GroupFolders {
public:
    // With `inventory_pending`, `inventory` is still being walked: until inventory_filled(),
    // every look-up asks the disk, and what it takes out is taken out once the walk is in.
    GroupFolders(const Store& store, Inventory& inventory, bool inventory_pending = false);

    struct Found {
        bool exists = false;
        std::optional<std::uint64_t> size;    // for a plain file only
        const std::string* folder = nullptr;  // the group folder's path, valid until the next call
        std::size_t inventory_folder = Inventory::no_folder;  // the group's folder in the inventory
        bool taken = false;  // the inventory answered, and the file is out of it already
    };

    // Looks up the stored file `id` of group `group` of table `table` once, as a look-up
    // of its whole path, links followed, would find it, and takes it out of the
    // inventory when it is there. The first look-up of a file that the mirror walk found
    // takes the size that the walk read moments before; every other one asks the disk.
    Found look_up(const std::string& table, const std::string& group, const std::string& id);
    // Takes the file `name` (a preview) of the last look-up's group out of the inventory.
    void take_out(std::string_view name);
    // The inventory is walked and sealed: the groups find their folders in it, and what
    // the look-ups before took out is taken out now.
    void inventory_filled();

private:
    struct Group {
        std::string path;
        std::size_t inventory_folder;
        platform::LookupFolder folder;
        bool open = false;
        std::list<Group*>::iterator in_order{};  // its place in open_order_ while open
    };

    Found look_up_stored(const std::string& table, const std::string& group, const std::string& id);
    static Found found(const platform::Lookup& lookup, const Group& entry);
    void close_least_recent();

    std::string root_;
    Inventory& inventory_;
    std::size_t max_open_;
    std::string key_;
    std::unordered_map<std::string, Group> groups_;  // nodes stay put, so pointers to them hold
    std::list<Group*> open_order_;                   // the open groups, least recently used first
    Group* last_ = nullptr;                          // the last look-up's group
    bool pending_;
    std::vector<std::pair<Group*, std::string>> taken_while_pending_;
};

// The highest id among the stored files of the highest-numbered group folder of every
// folder in the store root, or 0. Returns 0 at once when `mirror` is set, and 0 when the
// root cannot be opened. Throws Fatal with the system error's text (operation, path,
// reason) when the root or a table folder opens but cannot be listed, or a table folder
// cannot be opened. Reads listings only, never file content.
std::int64_t getmaxid(bool mirror, const std::string& storagepath);

// The mirror inventory: every plain file, at any depth, inside a root folder whose name
// reads as a number other than 0, by the path_join text that the walk makes for it;
// temporaries are no stored files and never members. With `remove_temporaries` (the
// store is held), those beside stored files are removed on the way.
// Empty when the root cannot be opened; throws Fatal like getmaxid.
Inventory getfulllist(const std::string& storagepath, bool remove_temporaries = false);

// getfulllist in two halves: the constructor lists the root and the tables (and throws as
// getfulllist does), then walks their folders on up to 8 helper threads, which read the
// disk only; finish() walks what is left on the calling thread, waits for the helpers and
// gives the inventory, or throws what a helper met. Dropped unfinished, it stops and
// waits for the helpers.
class InventoryWalk {
public:
    InventoryWalk(const std::string& storagepath, bool remove_temporaries);
    ~InventoryWalk();
    InventoryWalk(const InventoryWalk&) = delete;
    InventoryWalk& operator=(const InventoryWalk&) = delete;

    // The helpers are done: finish() will not wait for them.
    bool ready() const;
    // Called once.
    Inventory finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tk
