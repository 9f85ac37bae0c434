// Folders on Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform_folders.h"

namespace tk::platform {

// Lists folders, examines paths and takes the store's hold through POSIX calls, turning each
// failure's errno into an outcome for the caller. A listing passes its entries to the visitor one
// by one, while a look-up, by whole path or relative to an open LookupFolder, ends as a Lookup.
// LookupFolder and StoreLock each own one descriptor, with -1 for none, and close it in their
// destructors. Because errno carries the reason, it must be read before another call can change
// it.
ListOutcome list_folder(const std::string& path,
                        const std::function<void(std::string_view, EntryKind)>& visit) {
    ListOutcome outcome;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* folder = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!folder) {
        outcome.error = std::error_code(errno, std::generic_category());
        if (descriptor >= 0) ::close(descriptor);
        return outcome;
    }
    outcome.opened = true;
    for (;;) {
        // readdir returns null both at the end and on an error, so errno must be cleared each
        // turn: the visitor may have left a value there.
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            if (errno != 0) outcome.error = std::error_code(errno, std::generic_category());
            break;
        }
        const char* name = entry->d_name;
        // Only the exact names "." and ".." are skipped: "..." fails the test at name[2] and is
        // visited.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (fstatat(dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        // The name points into the stream's entry, which the next readdir may overwrite, so a
        // visitor that keeps it must copy it.
        visit(name, type == DT_DIR   ? EntryKind::folder
                    : type == DT_REG ? EntryKind::plain_file
                                     : EntryKind::other);
    }
    closedir(folder);
    return outcome;
}

bool short_of_resources(const std::error_code& error) {
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory || error == std::errc::no_buffer_space;
}

namespace {

Lookup lookup_result(int status_result, const struct stat& status) {
    // A link whose target is gone gives ENOENT and counts as nothing; a refused permission,
    // EACCES, gives other.
    if (status_result != 0)
        return {errno == ENOENT || errno == ENOTDIR ? Lookup::Found::nothing : Lookup::Found::other,
                0};
    if (!S_ISREG(status.st_mode)) return {Lookup::Found::other, 0};
    return {Lookup::Found::plain_file, static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace

Lookup look_up(const std::string& path) {
    struct stat status;
    const int result = stat(path.c_str(), &status);
    return lookup_result(result, status);
}

// The initializer of handle_ has already set -1, so the assignment's close() finds nothing to
// close.
LookupFolder::LookupFolder(LookupFolder&& other) noexcept { *this = std::move(other); }

LookupFolder& LookupFolder::operator=(LookupFolder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        // Leaves one owner, so the moved-from object's destructor does not close the descriptor.
        other.handle_ = -1;
    }
    return *this;
}

LookupFolder::~LookupFolder() { close(); }

void LookupFolder::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

LookupFolder::Opened LookupFolder::open(const std::string& path) {
    close();
#ifdef O_PATH
    // A handle for look-ups only: it needs no read permission on the folder, just as
    // a look-up by the whole path does not.
    constexpr int mode = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int mode = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    handle_ = ::open(path.c_str(), mode);
    if (handle_ >= 0) return Opened::yes;
    return errno == ENOENT || errno == ENOTDIR ? Opened::absent : Opened::failed;
}

Lookup LookupFolder::look_up(const std::string& name) const {
#ifdef STATX_SIZE
    // Only the type and the size are asked for, which spares the system filling in the
    // rest; a kernel without the call gets the full look-up below. The store walk's
    // helper threads all come through here.
    static std::atomic<bool> statx_missing{false};
    if (!statx_missing.load(std::memory_order_relaxed)) {
        struct statx status;
        if (statx(handle_, name.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &status) ==
            0) {
            if (!S_ISREG(status.stx_mode)) return {Lookup::Found::other, 0};
            return {Lookup::Found::plain_file, static_cast<std::uint64_t>(status.stx_size)};
        }
        // Any other error is the answer itself; -1 makes lookup_result go by errno and ignore the
        // empty status.
        if (errno != ENOSYS) {
            struct stat unused {};
            return lookup_result(-1, unused);
        }
        // Relaxed order is enough, since a thread that misses the flag only makes one more failing
        // call.
        statx_missing.store(true, std::memory_order_relaxed);
    }
#endif
    struct stat status;
    const int result = fstatat(handle_, name.c_str(), &status, 0);
    return lookup_result(result, status);
}

// flock on the folder itself: no file is added to the store, and the hold goes with
// the descriptor when the process ends.
StoreLock::Outcome StoreLock::lock(const std::string& folder) {
    if (handle_ >= 0) return Outcome::held;
    // Close-on-exec keeps a program started by this process from inheriting the hold and outliving
    // us with it.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return Outcome::unavailable;
    int result;
    do result = flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        handle_ = descriptor;
        return Outcome::held;
    }
    // Saved before close, which may change errno.
    const bool busy = errno == EWOULDBLOCK;
    ::close(descriptor);
    return busy ? Outcome::busy : Outcome::unavailable;
}

StoreLock::~StoreLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace tk::platform
