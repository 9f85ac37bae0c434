#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "api.h"
#include "console.h"
#include "http.h"
#include "log.h"
#include "path.h"
#include "platform.h"
#include "run_state.h"
#include "session.h"
#include "store.h"
#include "text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t page_size = 100;

std::string folder_of(const std::string& path) {
    auto cut = path.find_last_of(path_separator);
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool is_valid_entry(const GetFilesItem& item) {
    return lenient_int(item.Folder) != 0 && is_plain_element(item.IdTable) &&
           is_plain_element(item.Id) && is_integer_text(item.Id);
}

std::string random_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 10; ++i) suffix += digits[generator() % 36];
    return suffix;
}

// The group folders of the store, each opened once per run for the look-ups of the
// entries listed in it: a look-up relative to an open folder costs the system no walk
// along the whole path. Only so many stay open at a time, the least recently used one
// giving way, so that a store of many folders cannot use up the process's descriptors.
class GroupFolders {
public:
    GroupFolders(const std::string& root, Inventory& inventory)
        : root_(root), inventory_(inventory), max_open_(platform::lookup_folder_limit()) {}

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
    Found look_up(const std::string& table, const std::string& group, const std::string& id) {
        Found result = look_up_stored(table, group, id);
        if (result.exists && !result.taken) inventory_.remove(result.inventory_folder, id);
        return result;
    }

private:
    Found look_up_stored(const std::string& table, const std::string& group,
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

    struct Group {
        std::string path;
        std::size_t inventory_folder;
        platform::LookupFolder folder;
        bool open = false;
        std::list<Group*>::iterator in_order{};  // its place in open_order_ while open
    };

    static Found found(const platform::Lookup& lookup, const Group& entry) {
        switch (lookup.found) {
            case platform::Lookup::Found::nothing:
                return {false, {}, &entry.path, entry.inventory_folder};
            case platform::Lookup::Found::plain_file:
                return {true, lookup.size, &entry.path, entry.inventory_folder};
            case platform::Lookup::Found::other: break;
        }
        return {true, {}, &entry.path, entry.inventory_folder};
    }

    // Constant time: a store of many thousands of group folders must not make each
    // open pay for a search through all that came before.
    void close_least_recent() {
        if (open_order_.empty()) return;
        Group* oldest = open_order_.front();
        open_order_.pop_front();
        oldest->folder = platform::LookupFolder();
        oldest->open = false;
    }

    std::string root_;
    Inventory& inventory_;
    std::size_t max_open_;
    std::string key_;
    std::unordered_map<std::string, Group> groups_;  // nodes stay put, so pointers to them hold
    std::list<Group*> open_order_;                   // the open groups, least recently used first
};

void flush_folders(std::vector<std::string>& folders) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    if (!platform::flush_folders(folders))
        throw Fatal{join_values({"Cannot create ", folders.front()})};
    folders.clear();
}

// Entries that have arrived whole but do not stand under their names yet. Flushing
// the disk costs about as much for one small file as for hundreds, so they are put
// in place together: all data to the disk, then the names, then the folders.
class Batch {
public:
    explicit Batch(Run& run) : run_(run) {}

    // `line` is the entry's "Download: " line, logged for the file and for its preview
    // once each stands under its name.
    void add(PendingFile file, PendingFile preview, std::string line, std::int64_t size) {
        if (staged_.empty()) started_ = std::chrono::steady_clock::now();
        staged_sizes_[file.target()] = size;
        staged_.push_back({std::move(file), std::move(preview), std::move(line)});
    }
    // The size of the entry staged for `target`: a list that names one file twice
    // finds the first copy here, as it would on the disk once that is in place.
    std::optional<std::int64_t> staged_size(const std::string& target) const {
        auto at = staged_sizes_.find(target);
        if (at == staged_sizes_.end()) return std::nullopt;
        return at->second;
    }
    bool empty() const { return staged_.empty(); }
    // Kept small enough that an interrupted run loses little, and that the slow
    // trickle of a slow server is not held back for long.
    bool due() const {
        return staged_.size() >= max_entries ||
               (!staged_.empty() && std::chrono::steady_clock::now() - started_ >= max_age);
    }

    // Puts every entry in place, previews before files, so that a stored file always
    // has its preview beside it, also after a power cut. Throws Fatal on a failure.
    void commit() {
        std::vector<Staged> staged = std::move(staged_);
        staged_.clear();
        staged_sizes_.clear();
        if (staged.empty()) return;
        std::vector<std::string> written;
        for (Staged& entry : staged)
            for (PendingFile* pending : {&entry.preview, &entry.file})
                if (pending->pending()) written.push_back(pending->temporary());
        if (!platform::flush_files(written))
            throw Fatal{join_values({"Cannot create ", staged.front().file.target()})};

        std::vector<std::string> folders = std::move(run_.unflushed_folders);
        run_.unflushed_folders.clear();
        bool previews = false;
        for (Staged& entry : staged) {
            if (!entry.preview.pending()) continue;
            previews = true;
            folders.push_back(folder_of(entry.preview.target()));
            rename_or_fail(entry.preview);
        }
        if (previews) flush_folders(folders);
        // An entry counts, and its lines are logged, only once it stands in the store:
        // a run that ends before never claims a file that is not there.
        for (Staged& entry : staged) {
            const bool had_preview = !entry.preview.target().empty();
            folders.push_back(folder_of(entry.file.target()));
            rename_or_fail(entry.file);
            log_line(entry.line);
            ++run_.dwncount;
            if (had_preview) {
                log_line(entry.line);
                ++run_.dwncount;
            }
        }
        flush_folders(folders);
    }

private:
    // A file and a preview each: within what a signal can remove.
    static constexpr std::size_t max_entries = 500;
    static constexpr auto max_age = std::chrono::seconds(1);

    static void rename_or_fail(PendingFile& pending) {
        if (!pending.rename_into_place())
            throw Fatal{join_values({"Cannot create ", pending.target()})};
    }

    struct Staged {
        PendingFile file, preview;
        std::string line;
    };
    Run& run_;
    std::vector<Staged> staged_;
    std::unordered_map<std::string, std::int64_t> staged_sizes_;
    std::chrono::steady_clock::time_point started_;
};

// A file this large takes longer to fetch than a flush of the disk costs, so it gains
// nothing from waiting for others: it goes in place on its own, and what came before
// it is put in place before it starts.
constexpr std::int64_t batched_size = 64 * 1024;

}  // namespace

ReadResult DwnProgress::Read(std::span<char> buffer) {
    ReadResult result = wrapped.Read(buffer);
    current += static_cast<std::int64_t>(result.count);
    if (result.status != ReadStatus::ok) return result;
    std::int64_t percent = 0;
    if (total != 0) {
        // The figure is current * 100 / total in 64-bit two's complement, wrapping
        // around past the int64 range. Signed overflow is undefined in C++, so the
        // product is formed unsigned; -1 is apart because INT64_MIN / -1 overflows too.
        auto scaled = static_cast<std::uint64_t>(current) * 100u;
        percent = total == -1 ? static_cast<std::int64_t>(0 - scaled)
                              : static_cast<std::int64_t>(scaled) / total;
    }
    std::string line = "Downloading " + filename + ": " + std::to_string(percent) + "%\r";
    console_write(line);
    return result;
}

CopyResult copy_stream(ReadableStream& from, std::FILE* to) {
    // A large file goes to the disk while it still arrives, so that the flush before
    // its rename finds little left to write.
    constexpr std::int64_t writeback_step = 8 << 20;
    auto buffer = std::make_unique<char[]>(chunk_size);
    CopyResult result;
    std::int64_t next_writeback = writeback_step;
    for (;;) {
        ReadResult got = from.Read({buffer.get(), chunk_size});
        if (got.count > 0) {
            std::size_t put = std::fwrite(buffer.get(), 1, got.count, to);
            result.written += static_cast<std::int64_t>(put);
            if (put != got.count) return result;
            if (result.written >= next_writeback) {
                platform::start_flush(to);
                next_writeback = result.written + writeback_step;
            }
        }
        if (got.status == ReadStatus::end) break;
        if (got.status == ReadStatus::failed) return result;
    }
    result.complete = std::fflush(to) == 0;
    return result;
}

PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        file_ = other.file_;
        other.file_ = nullptr;
        other.temporary_.clear();
    }
    return *this;
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::open(const std::string& target) {
    discard();
    target_ = target;
    std::string folder = folder_of(target);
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

bool PendingFile::commit() {
    if (!close() || !platform::flush_files({temporary_})) {
        discard();
        return false;
    }
    return rename_into_place();
}

bool PendingFile::rename_into_place() {
    if (file_ || !pending() || !platform::replace_file(temporary_, target_)) {
        discard();
        return false;
    }
    platform::forget_temporary(temporary_);
    temporary_.clear();
    return true;
}

void PendingFile::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) {
        std::error_code ignored;
        fs::remove(platform::native_path(temporary_), ignored);
        platform::forget_temporary(temporary_);
        temporary_.clear();
    }
}

bool make_folders(Run& run, const std::string& folder) {
    // The folders about to be made: each new name lands in its parent, which must be
    // flushed as well, or a power cut could take the folder and all below it.
    std::vector<std::string> missing;
    std::error_code error;
    for (std::string at = folder; !at.empty() && !fs::exists(platform::native_path(at), error);
         at = folder_of(at)) {
        missing.push_back(at);
        if (error) break;
    }
    fs::create_directories(platform::native_path(folder), error);
    if (error) return false;
    // The first folder of a new store: from now on the store is there to be held.
    if (!run.store_settled)
        run.store_settled = hold_store(run.store_lock, run.storagepath) != StoreHold::not_yet;
    for (const std::string& made : missing)
        if (std::string parent = folder_of(made); !parent.empty())
            run.unflushed_folders.push_back(parent);
    return true;
}

PendingFile downloadfile(Run& run, const GetFilesItem& item, const std::string& target,
                         bool preview) {
    std::string folder = folder_of(target);
    if (!run.createddirs.contains(folder)) {
        if (!make_folders(run, folder)) throw Fatal{join_values({"Cannot create ", folder})};
        run.createddirs.insert(folder);
    }

    PendingFile pending;
    if (!pending.open(target)) throw Fatal{join_values({"Cannot create ", target})};

    std::string command = "download?id=" + item.Id + (preview ? "&thumb=1" : "");
    Sent sent = run.client->get(getapi(run.baseurl, command));
    if (!sent.response || sent.response->status() != 200)
        throw Fatal{join_values({"Cannot download ", target})};

    std::int64_t expected = lenient_int(item.Size);
    DwnProgress progress(*sent.response, item.Filename, expected);
    CopyResult copied = copy_stream(progress, pending.file());
    // A body that broke off or could not be written whole is never taken, not even
    // for a preview, whose size is not known in advance.
    if (!copied.complete || (!preview && copied.written != expected))
        throw Fatal{join_values({"ERROR download ", item.Filename})};
    // The disk writes it while the next file downloads; the batch waits for it later.
    if (!pending.close()) throw Fatal{join_values({"ERROR download ", item.Filename})};
    return pending;
}

namespace {

void load_page(Run& run, GroupFolders& groups, const std::vector<GetFilesItem>& items,
               std::int64_t& from, Batch& batch) {
    for (const GetFilesItem& item : items) {
        if (!is_valid_entry(item)) throw Fatal{"Error: API"};
        std::int64_t expected = lenient_int(item.Size);
        from = lenient_int(item.Id);

        const GroupFolders::Found found = groups.look_up(item.IdTable, item.Folder, item.Id);
        // The paths are made only for what is fetched; an unchanged file needs none. The
        // group's path stays put until the next look-up, after this entry.
        const std::string& folder = *found.folder;
        bool fetch = !(found.size && static_cast<std::int64_t>(*found.size) == expected);
        // A list that names one file twice: what this run fetched for it and has not put
        // in place yet is the stored copy, not what the disk still holds.
        if (!batch.empty())
            if (std::optional<std::int64_t> staged =
                    batch.staged_size(path_join({folder, item.Id})))
                fetch = *staged != expected;
        const auto inventory_folder = found.inventory_folder;
        const bool large = expected > batched_size;
        if (fetch && large && !batch.empty()) batch.commit();

        PendingFile file, preview;
        if (fetch) file = downloadfile(run, item, path_join({folder, item.Id}), false);
        if (reads_as_true(item.IsPreview)) {
            const std::string preview_name = "_" + item.Id;
            run.fulllist.remove(inventory_folder, preview_name);
            if (fetch) preview = downloadfile(run, item, path_join({folder, preview_name}), true);
        }
        if (!fetch) continue;
        // The file goes into place only with its preview, so that a run ended in
        // between leaves neither and the next run fetches both.
        batch.add(std::move(file), std::move(preview),
                  join_values({"Download: ", item.Filename, "as",
                               path_join({item.IdTable, item.Folder, item.Id})}),
                  expected);
        if (large || batch.due()) batch.commit();
    }
}

}  // namespace

void loadfiles(Run& run, std::int64_t from) {
    GroupFolders groups(run.storagepath, run.fulllist);
    Batch batch(run);
    try {
        for (;;) {
            std::string command = "getfiles?onlyf=1&op=" + std::to_string(page_size) +
                                  "&from=" + std::to_string(from);
            GetFilesRet page =
                decode_getfiles(envelope_get(*run.client, getapi(run.baseurl, command)));
            if (!page.Success) throw Fatal{join_values({"ERROR: ", err_text(page.Err)})};

            const std::int64_t page_start = from;
            load_page(run, groups, page.Result, from, batch);

            if (page.Result.size() < page_size) break;
            // A server that does not move on would have us ask for the same page forever.
            if (from <= page_start) throw Fatal{"Error: API"};
        }
        batch.commit();
    } catch (const Fatal&) {
        // Entries that arrived whole before the failure are kept, as if each had been
        // put in place at once; only the broken one is dropped.
        batch.commit();
        throw;
    }
}

}  // namespace tk
