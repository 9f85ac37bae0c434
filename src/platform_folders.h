// Folders: listings, look-ups, and the hold on the store.
// Implemented by platform_folders_posix.cpp and platform_folders_windows.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tk::platform {

// The kind of a folder entry, as its listing tells it; a link is "other", whatever it
// points to, so that nothing that walks the store leaves it.
enum class EntryKind { folder, plain_file, other };

// How a listing ended: `opened` false when the folder could not be opened at all;
// otherwise `error` is set when the listing broke off (entries before it were visited).
struct ListOutcome {
    bool opened = false;
    std::error_code error;
};

// Reads the listing of `path` once and calls visit(name, kind) for every entry but "."
// and "..". A link at `path` itself is not followed either: it does not open. The kind comes from
// the listing itself; only where the file system does not report one is the entry looked up
// (without following links). An entry that vanished before that look-up is left out.
ListOutcome list_folder(const std::string& path,
                        const std::function<void(std::string_view, EntryKind)>& visit);
// Whether `error` says that the process or the system ran out of descriptors or memory:
// the folder is there and readable all the same, and may be read once fewer are in use.
bool short_of_resources(const std::error_code& error);

// One look-up of a path, links followed: not there (no object, or a part of the path
// that is not a folder), a plain file with its size, or something else that stands
// there (a folder, a special file, or an object that cannot be examined).
struct Lookup {
    enum class Found { nothing, plain_file, other };
    Found found = Found::nothing;
    std::uint64_t size = 0;
};
Lookup look_up(const std::string& path);

// A folder kept open so that each name in it costs one look-up relative to the open
// folder instead of a walk along the whole path.
class LookupFolder {
public:
    LookupFolder() = default;
    LookupFolder(LookupFolder&& other) noexcept;
    LookupFolder& operator=(LookupFolder&& other) noexcept;
    ~LookupFolder();
    LookupFolder(const LookupFolder&) = delete;
    LookupFolder& operator=(const LookupFolder&) = delete;

    // Opens `path`, following links. Outcome: opened; absent (no folder stands there,
    // so no name in it can be found either); or failed for another reason, when the
    // caller must look each name up by its whole path.
    enum class Opened { yes, absent, failed };
    Opened open(const std::string& path);
    // Looks up the single path element `name` inside the open folder, as look_up would.
    Lookup look_up(const std::string& name) const;

private:
    void close();

    std::string path_;  // the folder's own path, where a system has no folder handles
    int handle_ = -1;
};

// A hold on a store folder that excludes every other tavrokeep run, and is let go when
// the process ends, however it ends (a SIGKILL, a power cut): no stale hold remains.
class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // held: this process has it now (or had it already). busy: another run has it.
    // unavailable: the file system offers no such hold there (or the folder cannot be
    // opened); the run goes on without one.
    enum class Outcome { held, busy, unavailable };
    Outcome lock(const std::string& folder);

private:
    std::intptr_t handle_ = -1;
};

}  // namespace tk::platform
