#include "transfer.h"

#include <memory>
#include <optional>
#include <vector>

#include "api.h"
#include "console.h"
#include "http.h"
#include "log.h"
#include "path.h"
#include "platform_files.h"
#include "run_state.h"
#include "session.h"
#include "store.h"
#include "text.h"

namespace tk {
namespace {

constexpr std::size_t page_size = 100;

bool is_valid_entry(const GetFilesItem& item) {
    return lenient_int(item.Folder) != 0 && is_plain_element(item.IdTable) &&
           is_plain_element(item.Id) && is_integer_text(item.Id);
}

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
            if (put != got.count) {
                result.write_error = std::error_code(errno, std::generic_category());
                return result;
            }
            if (result.written >= next_writeback) {
                platform::start_flush(to);
                next_writeback = result.written + writeback_step;
            }
        }
        if (got.status == ReadStatus::end) break;
        if (got.status == ReadStatus::failed) {
            result.read_error = std::move(got.error);
            return result;
        }
    }
    result.complete = std::fflush(to) == 0;
    if (!result.complete) result.write_error = std::error_code(errno, std::generic_category());
    return result;
}

std::string copy_failure(const std::string& name, const std::string& temporary,
                         const CopyResult& copied, std::int64_t expected) {
    if (copied.write_error) return system_error_text("write", temporary, copied.write_error);
    if (!copied.read_error.empty()) return "download " + name + ": " + copied.read_error;
    return "download " + name + ": " + std::to_string(copied.written) + " bytes came, " +
           std::to_string(expected) + " were announced";
}

std::string download_refusal(const std::string& name, const Sent& sent) {
    if (!sent.response) return sent.error;
    return "download " + name + ": the server answered with status " +
           std::to_string(sent.response->status());
}

PendingFile downloadfile(Run& run, const GetFilesItem& item, const std::string& target,
                         bool preview) {
    std::string folder = parent_folder(target);
    if (std::optional<std::string> failure = run.store.make_folder_once(folder))
        throw Fatal{.line = join_values({"Cannot create ", folder}), .reason = *failure};

    PendingFile pending;
    if (!pending.open(target))
        throw Fatal{.line = join_values({"Cannot create ", target}),
                    .reason = system_error_text("create", target,
                                                std::error_code(errno, std::generic_category()))};

    std::string command = "download?id=" + item.Id + (preview ? "&thumb=1" : "");
    Sent sent = run.client->get(getapi(run.baseurl, command));
    if (!sent.response || sent.response->status() != 200)
        throw Fatal{.line = join_values({"Cannot download ", target}),
                    .reason = download_refusal(item.Filename, sent)};

    std::int64_t expected = lenient_int(item.Size);
    DwnProgress progress(*sent.response, item.Filename, expected);
    CopyResult copied = copy_stream(progress, pending.file());
    // A body that broke off or could not be written whole is never taken, not even
    // for a preview, whose size is not known in advance.
    if (!copied.complete || (!preview && copied.written != expected))
        throw Fatal{.line = join_values({"ERROR download ", item.Filename}),
                    .reason = copy_failure(item.Filename, pending.temporary(), copied, expected)};
    // The disk writes it while the next file downloads; the batch waits for it later.
    if (!pending.close())
        throw Fatal{.line = join_values({"ERROR download ", item.Filename}),
                    .reason = system_error_text("write", pending.temporary(),
                                                std::error_code(errno, std::generic_category()))};
    return pending;
}

namespace {

// The list loop's state. A mirror run's inventory may still be walked on helper threads
// while the first pages arrive: until it is in, each look-up asks the disk, and nothing
// is written into the store, so that the walk meets no temporary of this run.
struct Listing {
    Run& run;
    GroupFolders groups;
    InventoryWalk* walk;

    void settle_inventory() {
        if (!walk) return;
        run.fulllist = walk->finish();
        walk = nullptr;
        groups.inventory_filled();
    }
};

void load_page(Listing& listing, const std::vector<GetFilesItem>& items, std::int64_t& from) {
    Run& run = listing.run;
    GroupFolders& groups = listing.groups;
    Store& store = run.store;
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
        if (!store.batch_empty())
            if (std::optional<std::int64_t> staged =
                    store.staged_size(path_join({folder, item.Id})))
                fetch = *staged != expected;
        if (fetch) listing.settle_inventory();
        const bool large = expected > batched_size;
        if (fetch && large && !store.batch_empty()) store.commit(run.dwncount);

        PendingFile file, preview;
        if (fetch) file = downloadfile(run, item, path_join({folder, item.Id}), false);
        if (reads_as_true(item.IsPreview)) {
            const std::string preview_name = "_" + item.Id;
            groups.take_out(preview_name);
            if (fetch) preview = downloadfile(run, item, path_join({folder, preview_name}), true);
        }
        if (!fetch) continue;
        // The file goes into place only with its preview, so that a run ended in
        // between leaves neither and the next run fetches both.
        store.stage(std::move(file), std::move(preview),
                    join_values({"Download: ", item.Filename, "as",
                                 path_join({item.IdTable, item.Folder, item.Id})}),
                    expected);
        // A large file's flush takes long enough to be waited for; a batch of small
        // ones goes to the disk while the next downloads.
        if (large)
            store.commit(run.dwncount);
        else if (store.batch_due())
            store.commit_in_background(run.dwncount);
    }
}

}  // namespace

void loadfiles(Run& run, std::int64_t from, InventoryWalk* walk) {
    Listing listing{run, GroupFolders(run.store, run.fulllist, walk != nullptr), walk};
    try {
        for (;;) {
            std::string command = "getfiles?onlyf=1&op=" + std::to_string(page_size) +
                                  "&from=" + std::to_string(from);
            GetFilesRet page =
                decode_getfiles(envelope_get(*run.client, getapi(run.baseurl, command)));
            if (!page.Success) throw Fatal{join_values({"ERROR: ", err_text(page.Err)})};
            // Once the helpers are done, the inventory answers faster than the disk.
            if (listing.walk && listing.walk->ready()) listing.settle_inventory();

            const std::int64_t page_start = from;
            load_page(listing, page.Result, from);

            if (page.Result.size() < page_size) break;
            // A server that does not move on would have us ask for the same page forever.
            if (from <= page_start) throw Fatal{"Error: API"};
        }
        listing.settle_inventory();
        run.store.commit(run.dwncount);
    } catch (const Fatal&) {
        // Entries that arrived whole before the failure are kept, as if each had been
        // put in place at once; only the broken one is dropped.
        run.store.commit(run.dwncount);
        throw;
    }
}

}  // namespace tk
