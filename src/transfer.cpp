#include "transfer.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "api.h"
#include "console.h"
#include "http.h"
#include "log.h"
#include "platform.h"
#include "path.h"
#include "run_state.h"
#include "session.h"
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

// Looks `path` up once; nothing when no file system object stands there, and the
// size only for a plain file.
struct Found {
    bool exists = false;
    std::optional<std::uintmax_t> size;
};

Found look_up(const std::string& path) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    if (!error) return {true, size};
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return {};
    return {true, std::nullopt};
}

void commit_or_fail(PendingFile& pending) {
    if (!pending.commit()) throw Fatal{join_values({"Cannot create ", pending.target()})};
}

}  // namespace

ReadResult DwnProgress::Read(std::span<char> buffer) {
    ReadResult result = wrapped.Read(buffer);
    current += static_cast<std::int64_t>(result.count);
    if (result.status != ReadStatus::ok) return result;
    std::int64_t percent = 0;
    if (total != 0) {
        // Wraps like the signed arithmetic it mirrors instead of overflowing.
        auto scaled = static_cast<std::uint64_t>(current) * 100u;
        percent = total == -1 ? static_cast<std::int64_t>(0 - scaled)
                              : static_cast<std::int64_t>(scaled) / total;
    }
    std::string line = "Downloading " + filename + ": " + std::to_string(percent) + "%\r";
    console_write(line);
    return result;
}

CopyResult copy_stream(ReadableStream& from, std::FILE* to) {
    auto buffer = std::make_unique<char[]>(chunk_size);
    CopyResult result;
    for (;;) {
        ReadResult got = from.Read({buffer.get(), chunk_size});
        if (got.count > 0) {
            std::size_t put = std::fwrite(buffer.get(), 1, got.count, to);
            result.written += static_cast<std::int64_t>(put);
            if (put != got.count) return result;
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
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        temporary_ = prefix + ".tavrokeep-" + random_suffix() + ".part";
        file_ = platform::create_new_file(temporary_);
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_) {
        temporary_.clear();
        return false;
    }
    // Chunks are large already; stdio's own buffer would only add a copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    platform::register_temporary(temporary_);
    return true;
}

bool PendingFile::commit() {
    if (!file_) return false;
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    std::error_code error;
    if (closed) fs::rename(temporary_, target_, error);
    if (!closed || error) {
        discard();
        return false;
    }
    platform::unregister_temporary(temporary_);
    temporary_.clear();
    return true;
}

void PendingFile::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
        platform::unregister_temporary(temporary_);
        temporary_.clear();
    }
}

PendingFile downloadfile(Run& run, const GetFilesItem& item, const std::string& target,
                         bool preview) {
    std::string folder = folder_of(target);
    if (!run.createddirs.contains(folder)) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw Fatal{join_values({"Cannot create ", folder})};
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

    log_values({"Download: ", item.Filename, "as", path_join({item.IdTable, item.Folder, item.Id})});
    ++run.dwncount;
    return pending;
}

void loadfiles(Run& run, std::int64_t from) {
    for (;;) {
        std::string command = "getfiles?onlyf=1&op=" + std::to_string(page_size) +
                              "&from=" + std::to_string(from);
        GetFilesRet page = decode_getfiles(envelope_get(*run.client, getapi(run.baseurl, command)));
        if (!page.Success) throw Fatal{join_values({"ERROR: ", err_text(page.Err)})};

        const std::int64_t page_start = from;
        for (const GetFilesItem& item : page.Result) {
            if (!is_valid_entry(item)) throw Fatal{"Error: API"};
            std::int64_t expected = lenient_int(item.Size);
            std::string target = path_join({run.storagepath, item.IdTable, item.Folder, item.Id});
            from = lenient_int(item.Id);

            bool fetch = true;
            Found found = look_up(target);
            if (found.exists) {
                run.fulllist.erase(target);
                fetch = !(found.size && static_cast<std::int64_t>(*found.size) == expected);
            }

            // The file goes into place only after its preview, so that a run ended in
            // between leaves neither and the next run fetches both.
            PendingFile file;
            if (fetch) file = downloadfile(run, item, target, false);
            if (bool_text(item.IsPreview)) {
                std::string preview_path = path_join({folder_of(target), "_" + item.Id});
                run.fulllist.erase(preview_path);
                if (fetch) {
                    PendingFile preview = downloadfile(run, item, preview_path, true);
                    commit_or_fail(preview);
                }
            }
            if (fetch) commit_or_fail(file);
        }

        if (page.Result.size() < page_size) return;
        // A server that does not move on would have us ask for the same page forever.
        if (from <= page_start) throw Fatal{"Error: API"};
    }
}

}  // namespace tk
