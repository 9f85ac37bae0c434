#include "store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "path.h"
#include "platform_descriptors.h"
#include "platform_files.h"
#include "platform_folders.h"
#include "platform_paths.h"
#include "platform_signals.h"
#include "text.h"
#include "url.h"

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
// that opens but cannot be listed stops the run. Unlike platform::list_folder, it
// follows a link at `path` itself: a store root may be one.
Listing list_entries(const std::string& path) {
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

// A folder that could not be read for want of descriptors or memory. Unlike one that
// vanished or that the user may not read, it holds files all the same, and a scan that
// went on without them would miss them in silence.
struct Shortfall {
    std::string path;
    const char* operation;  // "open", or "readdir" where the listing broke off
    std::error_code error;
};

[[noreturn]] void stop_run(const Shortfall& shortfall) {
    stop_run(shortfall.operation, shortfall.path, shortfall.error);
}

// Calls visit(folder, name) for every plain file at or below `top`, `top` itself
// included, where `folder` is the path of the file's folder below `top_name` (`top_name`
// itself for a file directly in `top`, "" for `top` itself). Each folder's listing is
// read once and gives the kinds; paths are made by path_join for folders only. Links
// are not followed; whatever cannot be examined or listed is passed over, because a
// scan of the store must not fail on a stray entry. A folder that the system had no
// room to read ends the walk, which then returns it.
template <typename Visit>
std::optional<Shortfall> walk_plain_files(const std::string& top, const std::string& top_name,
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
        if (platform::short_of_resources(outcome.error))
            return Shortfall{folder.path, outcome.opened ? "readdir" : "open", outcome.error};
        if (!top_outcome) top_outcome = outcome;
    }
    if (!top_outcome->opened && top_outcome->error == std::errc::not_a_directory) {
        // A plain file as the walk's root counts by its own name.
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(platform::native_path(top), error)))
            visit(std::string(), platform::path_text(platform::native_path(top).filename()));
    }
    return std::nullopt;
}

// The root's listing, or nothing when there is no store to scan yet.
std::optional<std::vector<Entry>> list_store_root(const std::string& storagepath) {
    Listing root = list_entries(storagepath);
    // A root that the system had no room to open is there all the same.
    if (root.failed_step == ListStep::open && !platform::short_of_resources(root.error))
        return std::nullopt;
    if (root.failed_step != ListStep::done) stop_run(root.operation(), storagepath, root.error);
    return std::move(root.entries);
}

}  // namespace

bool is_temporary_name(std::string_view name) {
    if (name.size() !=
            temporary_prefix.size() + temporary_random_length + temporary_suffix.size() ||
        !name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix))
        return false;
    const std::string_view random = name.substr(temporary_prefix.size(), temporary_random_length);
    return random.find_first_not_of(temporary_alphabet) == std::string_view::npos;
}

namespace {

void remove_temporary(const std::string& folder, std::string_view name) {
    std::error_code ignored;  // a read-only store keeps it; the run says so when it writes
    fs::remove(platform::native_path(path_join({folder, name})), ignored);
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
        const Listing groups = list_entries(table_path);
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
        const std::optional<Shortfall> shortfall =
            walk_plain_files(path_join({storagepath, table.name, std::to_string(highest_group)}),
                             {}, [&](std::string_view, std::string_view name) {
                                 const std::int64_t id = lenient_int(name);
                                 if (id > highest_id) highest_id = id;
                             });
        if (shortfall) stop_run(*shortfall);
    }
    return highest_id;
}

namespace {

// A folder of a table and everything below it, walked into an inventory of its own.
struct FolderWalk {
    std::string path;
    std::string below_root;
    Inventory part;
    bool complete;  // `part` holds every file the user may read there
};

// Walks one folder into `walk.part`, or returns the folder below it that the system had
// no room to read (`walk.part` then holds only some of the files).
std::optional<Shortfall> walk_table_folder(FolderWalk& walk, const std::string& storagepath,
                                           bool remove_temporaries, bool with_sizes) {
    // The download loop asks for the size of every stored file of a group folder; found
    // here, while the walk has the folder in hand, it costs the loop nothing later.
    platform::LookupFolder sizes;
    const bool sized = with_sizes && sizes.open(walk.path) == platform::LookupFolder::Opened::yes;
    std::string name_text;
    auto visit = [&](std::string_view folder, std::string_view name) {
        const bool in_group = folder.size() == walk.below_root.size();
        if (is_temporary_name(name)) {
            // Beside a stored file, where downloads write; Store::inventory leaves these to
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
    if (std::optional<Shortfall> shortfall = walk_plain_files(walk.path, walk.below_root, visit))
        return shortfall;
    // Sorted and trimmed here, while the folder's members are in this processor's cache,
    // and before the next folder's walk grows into the memory that trimming gives back.
    walk.part.seal();
    return std::nullopt;
}

}  // namespace

// The table folders' folders are spread over a few helper threads: nearly all of a large
// store's walk is the system's work on each folder and file, which runs side by side on
// several processors. A folder the system had no descriptors or memory for ends its
// helper's turns, so that the fewer left share what there is; finish() walks it again.
struct InventoryWalk::State {
    std::string storagepath;
    bool remove_temporaries;
    Inventory inventory;
    std::vector<FolderWalk> walks;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{0};
    std::vector<std::exception_ptr> failures;
    std::vector<std::thread> helpers;

    // Takes folders until none is left; `turn` names the slot for a failure.
    void take_turns(std::size_t turn) {
        try {
            for (std::size_t at; (at = next++) < walks.size();) {
                FolderWalk& walk = walks[at];
                walk.complete = !walk_table_folder(walk, storagepath, remove_temporaries, true);
                if (!walk.complete) return;
            }
        } catch (...) {
            failures[turn] = std::current_exception();
            next = walks.size();
        }
    }

    void stop() {
        next = walks.size();
        for (std::thread& helper : helpers) helper.join();
        helpers.clear();
    }
};

InventoryWalk::InventoryWalk(const std::string& storagepath, bool remove_temporaries)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.storagepath = storagepath;
    state.remove_temporaries = remove_temporaries;
    state.inventory = Inventory(storagepath);
    if (const std::optional<std::vector<Entry>> root = list_store_root(storagepath)) {
        for (const Entry& table : *root) {
            // Only numbered folders are tables: the backup folder and anything else a user
            // keeps beside them are never offered for deletion.
            if (table.kind != EntryKind::folder || lenient_int(table.name) == 0) continue;
            const std::string table_path = path_join({storagepath, table.name});
            const platform::ListOutcome opened = platform::list_folder(
                table_path, [&](std::string_view name, platform::EntryKind kind) {
                    if (kind == EntryKind::folder)
                        state.walks.push_back({path_join({table_path, name}),
                                               path_join({table.name, name}), Inventory(), false});
                    else if (kind == EntryKind::plain_file && !is_temporary_name(name))
                        state.inventory.add(table.name, name);
                });
            // A walk passes over a folder that the user may not read, but a whole table
            // missing from the inventory is a fault of the store that the user must hear
            // about, and so is a listing that the system had no room to finish.
            if (!opened.opened) stop_run("open", table_path, opened.error);
            if (platform::short_of_resources(opened.error))
                stop_run("readdir", table_path, opened.error);
        }
    }
    constexpr std::size_t most_helpers = 8;
    const std::size_t helpers =
        std::min({state.walks.size(), most_helpers,
                  std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    // One slot more for the thread that calls finish(), which walks what is left.
    state.failures.resize(helpers + 1);
    state.helpers.reserve(helpers);
    try {
        for (std::size_t turn = 1; turn <= helpers; ++turn) {
            ++state.running;
            try {
                state.helpers.emplace_back([&state, turn] {
                    state.take_turns(turn);
                    --state.running;
                });
            } catch (...) {
                --state.running;
                throw;
            }
        }
    } catch (const std::system_error&) {
        // No more threads to be had: those there are do the work, finish() too.
    } catch (...) {
        // The destructor does not run for a walk that was never made.
        state.stop();
        throw;
    }
}

InventoryWalk::~InventoryWalk() {
    if (state_) state_->stop();
}

bool InventoryWalk::ready() const { return state_->running == 0; }

Inventory InventoryWalk::finish() {
    State& state = *state_;
    // Rather than wait, the caller walks folders that no helper has taken yet.
    state.take_turns(0);
    state.stop();
    for (const std::exception_ptr& failure : state.failures)
        if (failure) std::rethrow_exception(failure);
    // What the helpers had no descriptors for is walked again here, one folder at a time
    // and without the folder kept open for the sizes, which the download loop then looks
    // up itself. Only a folder that even this walk cannot read ends the run.
    for (FolderWalk& walk : state.walks) {
        if (walk.complete) continue;
        walk.part = Inventory();
        if (const std::optional<Shortfall> shortfall =
                walk_table_folder(walk, state.storagepath, state.remove_temporaries, false))
            stop_run(*shortfall);
    }
    Inventory inventory = std::move(state.inventory);
    for (FolderWalk& walk : state.walks) inventory.merge(std::move(walk.part));
    inventory.seal();
    state_.reset();
    return inventory;
}

Inventory getfulllist(const std::string& storagepath, bool remove_temporaries) {
    return InventoryWalk(storagepath, remove_temporaries).finish();
}

std::string parent_folder(const std::string& path) {
    auto cut = path.find_last_of(path_separator);
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// ---- pending files ----

namespace {

std::string random_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    std::string suffix;
    for (std::size_t i = 0; i < temporary_random_length; ++i)
        suffix += temporary_alphabet[generator() % temporary_alphabet.size()];
    return suffix;
}

}  // namespace

PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        file_ = other.file_;
        placed_ = other.placed_;
        other.file_ = nullptr;
        other.temporary_.clear();
        other.placed_ = false;
    }
    return *this;
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::open(const std::string& target) {
    discard();
    target_ = target;
    std::string folder = parent_folder(target);
    std::string prefix = folder.empty() ? std::string() : folder + path_separator;
    std::string name;
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        name = prefix;
        name.append(temporary_prefix).append(random_suffix()).append(temporary_suffix);
        file_ = platform::create_temporary(name);
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_) return false;
    temporary_ = std::move(name);
    // Chunks are large already; stdio's own buffer would only add a copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    return true;
}

bool PendingFile::close() {
    if (!file_) return pending();
    platform::start_flush(file_);
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed;
}

std::error_code PendingFile::rename_into_place() {
    if (file_ || !pending()) return std::make_error_code(std::errc::invalid_argument);
    if (std::error_code error = platform::replace_file(temporary_, target_)) return error;
    placed_ = true;
    return {};
}

// On the thread that made the temporary: on POSIX the signal handler reads the record
// of temporaries on that thread only.
void PendingFile::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) {
        std::error_code ignored;
        if (!placed_) fs::remove(platform::native_path(temporary_), ignored);
        platform::forget_temporary(temporary_);
        temporary_.clear();
    }
    placed_ = false;
}

// ---- the store ----

std::string store_root(const std::string& storage, const Url& baseurl) {
    std::string path = baseurl.path;
    std::replace(path.begin(), path.end(), '/', path_separator);
    return path_join({storage, platform::host_folder(baseurl.host), path});
}

namespace {

constexpr std::size_t batch_entries = 500;
// Every entry of a batch keeps a file and a preview under temporary names until the
// batch is in place, and a signal must be able to remove them all.
// Two batches stand at once: one going in place, the next downloading.
static_assert(2 * 2 * batch_entries <= platform::max_temporaries,
              "two batches' temporaries must fit what a signal can remove");
// Kept small enough that an interrupted run loses little, and that the slow trickle
// of a slow server is not held back for long.
constexpr auto batch_age = std::chrono::seconds(1);

}  // namespace

Store::Store() : flushes_{platform::flush_files, platform::flush_folders} {}
Store::~Store() {
    // A run that ends by a failure elsewhere does not report the batch: its entries
    // stand in the store, or are dropped, all the same.
    if (in_flight_) in_flight_->helper.join();
}

Store::Lock Store::lock() {
    switch (lock_.lock(root_)) {
        case platform::StoreLock::Outcome::busy:
            throw Fatal{join_values({"Another tavrokeep run is using the store", root_})};
        case platform::StoreLock::Outcome::unavailable:
            // No store yet: the hold is taken once the first folder in it is made.
            if (!fs::is_directory(platform::native_path(root_))) return Lock::not_yet;
            settled_ = true;
            return Lock::without_lock;
        case platform::StoreLock::Outcome::held: break;
    }
    settled_ = held_ = true;
    return Lock::held;
}

void Store::remove_leftovers() { sweep(false); }

Inventory Store::inventory() { return start_inventory()->finish(); }

std::unique_ptr<InventoryWalk> Store::start_inventory() {
    sweep(true);
    return std::make_unique<InventoryWalk>(root_, held_);
}

// `inventory_follows`: a mirror run's getfulllist walks the numbered tables next and
// removes theirs, so they are not listed twice.
void Store::sweep(bool inventory_follows) {
    if (!held_) return;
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
    remove_temporaries_in(root_, false, [&](std::string_view name, const std::string& table) {
        if (inventory_follows && lenient_int(name) != 0) return;
        // A group folder is named by a number; any other folder there may be another
        // store's (that of this address with a path added), which has a hold of its own.
        remove_temporaries_in(
            table, name == "backup", [&](std::string_view group_name, const std::string& group) {
                if (lenient_int(group_name) != 0)
                    remove_temporaries_in(group, true, [](std::string_view, const std::string&) {});
            });
    });
}

std::optional<std::string> Store::make_folders(const std::string& folder) {
    // The folders about to be made: each new name lands in its parent, which must be
    // flushed as well, or a power cut could take the folder and all below it.
    std::vector<std::string> missing;
    std::error_code error;
    for (std::string at = folder; !at.empty() && !fs::exists(platform::native_path(at), error);
         at = parent_folder(at)) {
        missing.push_back(at);
        if (error) break;
    }
    fs::create_directories(platform::native_path(folder), error);
    if (error) return system_error_text("mkdir", folder, error);
    // The first folder of a new store: from now on the store is there to be held.
    if (!settled_ && lock() != Lock::not_yet) remove_leftovers();
    for (const std::string& made : missing)
        if (std::string parent = parent_folder(made); !parent.empty())
            unflushed_folders_.push_back(parent);
    return std::nullopt;
}

std::optional<std::string> Store::make_folder_once(const std::string& folder) {
    if (createddirs_.contains(folder)) return std::nullopt;
    if (std::optional<std::string> failure = make_folders(folder)) return failure;
    createddirs_.insert(folder);
    return std::nullopt;
}

void Store::stage(PendingFile file, PendingFile preview, std::string line, std::int64_t size) {
    if (in_flight_ && in_flight_->done.load(std::memory_order_acquire)) settle_in_flight();
    if (staged_.empty()) started_ = std::chrono::steady_clock::now();
    staged_sizes_[file.target()] = size;
    staged_.push_back({std::move(file), std::move(preview), std::move(line)});
}

std::optional<std::int64_t> Store::staged_size(const std::string& target) const {
    if (auto at = staged_sizes_.find(target); at != staged_sizes_.end()) return at->second;
    if (in_flight_)
        if (auto at = in_flight_->sizes.find(target); at != in_flight_->sizes.end())
            return at->second;
    return std::nullopt;
}

bool Store::batch_due() const {
    return staged_.size() >= batch_entries ||
           (!staged_.empty() && std::chrono::steady_clock::now() - started_ >= batch_age);
}

void Store::commit(std::int64_t& dwncount) { put_batch_in_place(dwncount, false); }

void Store::commit_in_background(std::int64_t& dwncount) { put_batch_in_place(dwncount, true); }

void Store::put_batch_in_place(std::int64_t& dwncount, bool background) {
    settle_in_flight();
    // The folders made so far wait for the next batch, or for the backup.
    if (staged_.empty()) return;
    auto flight = std::make_unique<InFlight>();
    flight->staged = std::move(staged_);
    flight->sizes = std::move(staged_sizes_);
    flight->folders = std::move(unflushed_folders_);
    flight->dwncount = &dwncount;
    staged_.clear();
    staged_sizes_.clear();
    unflushed_folders_.clear();
    InFlight& batch = *flight;
    in_flight_ = std::move(flight);
    auto work = [this, &batch] {
        try {
            put_in_place(batch.staged, std::move(batch.folders), false, batch.stored);
        } catch (...) {
            batch.failure = std::current_exception();
        }
        batch.done.store(true, std::memory_order_release);
    };
    if (background) {
        try {
            batch.helper = std::thread(work);
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the batch goes in place before the next one downloads.
        }
    }
    work();
    settle_in_flight();
}

void Store::settle_in_flight() {
    if (!in_flight_) return;
    const std::unique_ptr<InFlight> batch = std::move(in_flight_);
    if (batch->helper.joinable()) batch->helper.join();
    report(batch->staged, batch->stored, batch->dwncount);
    if (batch->failure) {
        // Nothing goes in place after a failure, so the run stops with what was stored.
        staged_.clear();
        staged_sizes_.clear();
        std::rethrow_exception(batch->failure);
    }
}

void Store::commit_backup(PendingFile file, std::string line) {
    settle_in_flight();
    std::vector<Staged> staged;
    staged.push_back({std::move(file), PendingFile(), std::move(line)});
    std::vector<std::string> folders = std::move(unflushed_folders_);
    unflushed_folders_.clear();
    std::size_t stored = 0;
    put_in_place(staged, std::move(folders), true, stored);
    report(staged, stored, nullptr);
}

// Flushing the disk costs about as much for one small file as for hundreds, so the
// entries go in place together, in the one order that a power cut cannot spoil: all
// data to the disk, then the previews' names and their folders, then the files' names,
// then their folders; only then do the lines say that they are stored (report). A
// stored file so always has its preview beside it, and the log never claims a file
// that a power cut could still take.
void Store::put_in_place(std::vector<Staged>& staged, std::vector<std::string> folders, bool backup,
                         std::size_t& stored) const {
    stored = 0;
    if (staged.empty()) return;
    const std::string& first = staged.front().file.target();
    // The system's reason goes on the line before, as for the other fixed failure lines.
    auto cannot_create = [](const std::string& path, std::string reason) {
        return Fatal{.line = join_values({"Cannot create ", path}), .reason = std::move(reason)};
    };
    auto flush_reason = [](const platform::FlushFailure& failure) {
        return system_error_text(failure.operation, failure.path, failure.error);
    };

    std::vector<std::string> written;
    std::vector<const std::string*> targets;  // of each written temporary
    for (Staged& entry : staged)
        for (PendingFile* pending : {&entry.preview, &entry.file})
            if (pending->pending()) {
                written.push_back(pending->temporary());
                targets.push_back(&pending->target());
            }
    if (const std::optional<platform::FlushFailure> failure = flushes_.files(written)) {
        // Named by the file or preview whose data could not be written.
        const auto at = std::find(written.begin(), written.end(), failure->path);
        const auto index = static_cast<std::size_t>(at - written.begin());
        throw cannot_create(at == written.end() ? first : *targets[index], flush_reason(*failure));
    }

    // A failed flush of the backup's folders names the backup, which is what is lost.
    auto unflushed = [&](const platform::FlushFailure& failure) {
        return cannot_create(backup ? first : failure.path, flush_reason(failure));
    };
    bool previews = false;
    for (Staged& entry : staged) {
        if (!entry.preview.pending()) continue;
        previews = true;
        folders.push_back(parent_folder(entry.preview.target()));
        if (const std::error_code error = entry.preview.rename_into_place())
            throw cannot_create(entry.preview.target(),
                                system_error_text("rename", entry.preview.target(), error));
    }
    if (previews) {
        if (const std::optional<platform::FlushFailure> failure = flush_folders(folders))
            throw unflushed(*failure);
        folders.clear();
    }

    std::size_t placed = 0;
    std::optional<Fatal> failed;  // the rename that failed
    for (; placed < staged.size(); ++placed) {
        PendingFile& file = staged[placed].file;
        folders.push_back(parent_folder(file.target()));
        if (const std::error_code error = file.rename_into_place()) {
            failed =
                cannot_create(file.target(), system_error_text("rename", file.target(), error));
            break;
        }
    }
    // The entries put in place before a failed rename are stored: once their names are
    // durable, they are reported like the rest. A failed rename names itself over a
    // failed flush.
    if (const std::optional<platform::FlushFailure> failure = flush_folders(folders))
        throw failed ? *failed : unflushed(*failure);
    stored = placed;
    if (failed) throw *failed;
}

void Store::report(const std::vector<Staged>& staged, std::size_t stored, std::int64_t* dwncount) {
    for (std::size_t at = 0; at < stored; ++at) {
        const Staged& entry = staged[at];
        const int lines = entry.preview.target().empty() ? 1 : 2;
        for (int line = 0; line < lines; ++line) {
            log_line(entry.line);
            if (dwncount) ++*dwncount;
        }
    }
}

std::optional<platform::FlushFailure> Store::flush_folders(
    std::vector<std::string>& folders) const {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return flushes_.folders(folders);
}

void Store::remove_files(const Inventory& leftovers) {
    leftovers.for_each_path([](const std::string& path) {
        std::error_code ignored;
        if (fs::remove(platform::native_path(path), ignored)) log_values({"Delete:", path});
    });
}

// ---- the look-up cache ----

GroupFolders::GroupFolders(const Store& store, Inventory& inventory, bool inventory_pending)
    : root_(store.storagepath()),
      inventory_(inventory),
      max_open_(platform::lookup_folder_limit()),
      pending_(inventory_pending) {}

GroupFolders::Found GroupFolders::look_up(const std::string& table, const std::string& group,
                                          const std::string& id) {
    Found result = look_up_stored(table, group, id);
    if (result.exists && !result.taken) {
        if (pending_)
            taken_while_pending_.emplace_back(last_, id);
        else
            inventory_.remove(result.inventory_folder, id);
    }
    return result;
}

void GroupFolders::take_out(std::string_view name) {
    if (!last_) return;
    if (pending_)
        taken_while_pending_.emplace_back(last_, std::string(name));
    else
        inventory_.remove(last_->inventory_folder, name);
}

void GroupFolders::inventory_filled() {
    pending_ = false;
    for (auto& [key, group] : groups_) group.inventory_folder = inventory_.folder_of(key);
    for (const auto& [group, name] : taken_while_pending_)
        inventory_.remove(group->inventory_folder, name);
    taken_while_pending_ = {};
}

GroupFolders::Found GroupFolders::look_up_stored(const std::string& table, const std::string& group,
                                                 const std::string& id) {
    key_.assign(table).append(1, path_separator).append(group);
    auto at = groups_.find(key_);
    if (at == groups_.end())
        at = groups_
                 .emplace(key_, Group{path_join({root_, table, group}),
                                      inventory_.folder_of(table, group),
                                      {},
                                      false,
                                      {}})
                 .first;
    Group& entry = at->second;
    last_ = &entry;
    if (const std::optional<std::uint64_t> size =
            inventory_.take_recorded(entry.inventory_folder, id))
        return {true, size, &entry.path, entry.inventory_folder, true};
    if (entry.open) {
        open_order_.splice(open_order_.end(), open_order_, entry.in_order);
    } else {
        if (open_order_.size() >= max_open_) close_least_recent();
        switch (entry.folder.open(entry.path)) {
            case platform::LookupFolder::Opened::yes:
                entry.open = true;
                entry.in_order = open_order_.insert(open_order_.end(), &entry);
                break;
            // No folder, so nothing in it: the folder may still be made by a download.
            case platform::LookupFolder::Opened::absent:
                return {false, {}, &entry.path, entry.inventory_folder};
            case platform::LookupFolder::Opened::failed:
                return found(platform::look_up(path_join({entry.path, id})), entry);
        }
    }
    return found(entry.folder.look_up(id), entry);
}

GroupFolders::Found GroupFolders::found(const platform::Lookup& lookup, const Group& entry) {
    switch (lookup.found) {
        case platform::Lookup::Found::nothing:
            return {false, {}, &entry.path, entry.inventory_folder};
        case platform::Lookup::Found::plain_file:
            return {true, lookup.size, &entry.path, entry.inventory_folder};
        case platform::Lookup::Found::other: break;
    }
    return {true, {}, &entry.path, entry.inventory_folder};
}

// Constant time: a store of many thousands of group folders must not make each open
// pay for a search through all that came before.
void GroupFolders::close_least_recent() {
    if (open_order_.empty()) return;
    Group* oldest = open_order_.front();
    open_order_.pop_front();
    oldest->folder = platform::LookupFolder();
    oldest->open = false;
}

}  // namespace tk
