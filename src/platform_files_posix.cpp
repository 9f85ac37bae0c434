// Files on Linux and macOS.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform_files.h"
#include "platform_posix.h"

namespace tk::platform {
namespace {

#ifdef __linux__
// One descriptor per file system that the run writes on, a duplicate of the first file
// it wrote there, kept for the run. syncfs through it reports every write-back error on
// that file system since that file was opened, before any of the run's data there was
// written (files are written one at a time).
struct FileSystemHandle {
    dev_t device;
    int descriptor;
};
std::mutex file_system_handles_mutex;
std::vector<FileSystemHandle> file_system_handles;

// Whether the last batch went to the disk with syncfs (-1 before the first file closed).
// Starting the write-back of each small file as it closes helps flushes file by file
// wait together, but costs a syncfs more than it saves (5,000 small files: 0.25 s
// against 0.1 s), so it is left out while batches go that way.
std::atomic<int> batches_by_syncfs{-1};
// Whether the first batch will go by syncfs, as far as can be told before it is written.
bool first_batch_by_syncfs();

void keep_file_system_handle(int descriptor, const struct stat& status) {
    std::lock_guard lock(file_system_handles_mutex);
    for (const FileSystemHandle& handle : file_system_handles)
        if (handle.device == status.st_dev) return;
    // Without room for it, the flushes go file by file.
    const int kept = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) file_system_handles.push_back({status.st_dev, kept});
}
#endif

}  // namespace

void start_flush(std::FILE* file) {
#ifdef __linux__
    std::fflush(file);
    struct stat status;
    const bool known = fstat(fileno(file), &status) == 0;
    if (known) keep_file_system_handle(fileno(file), status);
    constexpr off_t small = 1 << 20;
    int by_syncfs = batches_by_syncfs.load(std::memory_order_relaxed);
    if (by_syncfs < 0) {
        by_syncfs = first_batch_by_syncfs() ? 1 : 0;
        int unset = -1;
        batches_by_syncfs.compare_exchange_strong(unset, by_syncfs, std::memory_order_relaxed);
    }
    if (by_syncfs == 1 && known && status.st_size < small) return;
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

namespace {

std::optional<FlushFailure> sync_path(const std::string& path, bool folder) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    // What cannot be opened cannot be flushed, and its data or name may yet be lost.
    if (fd < 0) return FlushFailure{"open", path, std::error_code(errno, std::generic_category())};
    int result;
#ifdef __APPLE__
    // fsync leaves the data in the drive's cache there; only this reaches the disk.
    do result = fcntl(fd, F_FULLFSYNC) == 0 ? 0 : fsync(fd);
#else
    do result = fdatasync(fd);
#endif
    while (result != 0 && errno == EINTR);
    int saved_errno = errno;
    close(fd);
    // Some file systems cannot flush a folder at all; that is no failed write.
    if (result == 0 || (folder && (saved_errno == EINVAL || saved_errno == ENOTSUP ||
                                   saved_errno == EROFS || saved_errno == EBADF)))
        return std::nullopt;
    return FlushFailure{"flush", path, std::error_code(saved_errno, std::generic_category())};
}

// Each path flushed on its own, so that nothing but our own files waits for the disk;
// several at once, because a file system merges flushes that wait together into one
// commit and one flush of the drive's cache, where one after another each pays both.
// As many at once as the descriptors allow beside the rest of the run. Every path is
// tried; the failure told is that of the first failed path in the list, whichever
// helper met it.
std::optional<FlushFailure> flush_each(const std::vector<std::string>& paths, bool folders) {
    const std::size_t threads = std::min(flush_threads(), paths.size());
    std::vector<std::optional<FlushFailure>> failures(paths.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t at; (at = next++) < paths.size();)
            failures[at] = sync_path(paths[at], folders);
    };
    std::vector<std::thread> helpers;
    // Helpers only speed the flush up: where the system gives no more threads, the
    // calling thread flushes what is left.
    try {
        for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    for (std::optional<FlushFailure>& failure : failures)
        if (failure) return std::move(failure);
    return std::nullopt;
}

#ifdef __linux__
// Before Linux 5.8 syncfs reported success whatever its write-back met.
bool syncfs_reports_errors() {
    static const bool reports = [] {
        utsname system{};
        unsigned major = 0, minor = 0;
        return uname(&system) == 0 && std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

// The data that the whole system has yet to write back (Dirty and Writeback of
// /proc/meminfo), or nothing when it cannot be read.
std::optional<std::uint64_t> unwritten_bytes() {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[8192];
    ssize_t got;
    do got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    std::uint64_t total = 0;
    int found = 0;
    for (const char* key : {"\nDirty:", "\nWriteback:"}) {
        const char* at = std::strstr(text, key);
        if (!at) return std::nullopt;
        total += std::strtoull(at + std::strlen(key), nullptr, 10) * 1024;
        ++found;
    }
    return found == 2 ? std::optional<std::uint64_t>(total) : std::nullopt;
}

// A syncfs waits for every program's data on its file system, so it is taken only while
// the system holds little that is not written yet.
bool little_unwritten() {
    constexpr std::uint64_t most_unwritten = 64ull << 20;
    const std::optional<std::uint64_t> unwritten = unwritten_bytes();
    return unwritten && *unwritten <= most_unwritten;
}

bool first_batch_by_syncfs() { return syncfs_reports_errors() && little_unwritten(); }

// One syncfs writes a batch's files and names with a single commit where flushes of
// each file, even waiting together, cost several (500 small files on ext4: about 10 ms
// against 70 ms). It also waits for whatever else the system has yet to write to that
// file system, so it is taken only while that is little: 128 MiB of others' data made
// it 18 ms. Returns false where it does not apply or failed; the caller then flushes
// each path, which also names the path whose write failed.
bool sync_file_systems(const std::vector<std::string>& paths, bool folders) {
    if (paths.size() < 2 || !syncfs_reports_errors() || !little_unwritten()) return false;
    // The file systems of the paths' folders, each looked up once: a batch's files
    // share a few group folders.
    std::vector<std::string_view> folders_seen;
    std::vector<int> descriptors;
    // Held for the look-ups only: the next batch's files, closing on the main thread
    // meanwhile, must not wait for this flush. A kept descriptor stays open for the run.
    std::unique_lock lock(file_system_handles_mutex);
    for (const std::string& path : paths) {
        std::string_view folder = path;
        if (!folders) folder = folder.substr(0, folder.rfind('/') + 1);
        if (std::find(folders_seen.begin(), folders_seen.end(), folder) != folders_seen.end())
            continue;
        folders_seen.push_back(folder);
        struct stat status;
        if (stat(std::string(folder.empty() ? "." : folder).c_str(), &status) != 0) return false;
        auto handle = std::find_if(
            file_system_handles.begin(), file_system_handles.end(),
            [&](const FileSystemHandle& held) { return held.device == status.st_dev; });
        if (handle == file_system_handles.end()) return false;
        if (std::find(descriptors.begin(), descriptors.end(), handle->descriptor) ==
            descriptors.end())
            descriptors.push_back(handle->descriptor);
    }
    lock.unlock();
    for (const int descriptor : descriptors)
        if (syncfs(descriptor) != 0) return false;
    return true;
}
#endif

std::optional<FlushFailure> flush_paths(const std::vector<std::string>& paths, bool folders) {
#ifdef __linux__
    const bool synced = sync_file_systems(paths, folders);
    if (!folders && paths.size() >= 2)
        batches_by_syncfs.store(synced ? 1 : 0, std::memory_order_relaxed);
    if (synced) return std::nullopt;
#endif
    return flush_each(paths, folders);
}

}  // namespace

std::optional<FlushFailure> flush_files(const std::vector<std::string>& paths) {
    return flush_paths(paths, false);
}

std::optional<FlushFailure> flush_folders(const std::vector<std::string>& folders) {
    return flush_paths(folders, true);
}

std::error_code replace_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

std::optional<unsigned> readable_by_others(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    return static_cast<unsigned>(status.st_mode & 07777);
}

}  // namespace tk::platform
