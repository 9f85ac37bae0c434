// Folders on Windows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform_folders.h"
#include "platform_paths.h"
#include "platform_windows.h"

namespace tk::platform {

// The listing through the standard library, which takes the kind from the directory
// search itself; a reparse point (a link or junction) is "other".
ListOutcome list_folder(const std::string& path,
                        const std::function<void(std::string_view, EntryKind)>& visit) {
    namespace fs = std::filesystem;
    ListOutcome outcome;
    std::error_code error;
    const fs::path native = native_path(path);
    const fs::file_status status = fs::symlink_status(native, error);
    if (!error && !fs::is_directory(status))
        error =
            std::make_error_code(fs::is_symlink(status) ? std::errc::too_many_symbolic_link_levels
                                                        : std::errc::not_a_directory);
    if (error) {
        outcome.error = error;
        return outcome;
    }
    fs::directory_iterator it(native, error);
    if (error) {
        outcome.error = error;
        return outcome;
    }
    outcome.opened = true;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        EntryKind kind = EntryKind::other;
        if (!it->is_symlink(kind_error) && !kind_error) {
            if (it->is_directory(kind_error))
                kind = EntryKind::folder;
            else if (!kind_error && it->is_regular_file(kind_error))
                kind = EntryKind::plain_file;
        }
        if (kind_error) continue;
        visit(path_text(it->path().filename()), kind);
    }
    outcome.error = error;
    return outcome;
}

bool short_of_resources(const std::error_code& error) {
    if (error.category() == std::system_category()) {
        switch (error.value()) {
            case ERROR_TOO_MANY_OPEN_FILES:
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
            case ERROR_NO_SYSTEM_RESOURCES: return true;
            default: break;
        }
    }
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory || error == std::errc::no_buffer_space;
}

Lookup look_up(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(native_path(path), error);
    if (!error) return {Lookup::Found::plain_file, size};
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return {};
    return {Lookup::Found::other, 0};
}

LookupFolder::LookupFolder(LookupFolder&& other) noexcept { *this = std::move(other); }

LookupFolder& LookupFolder::operator=(LookupFolder&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

LookupFolder::~LookupFolder() = default;

void LookupFolder::close() {
    path_.clear();
    handle_ = -1;
}

// Windows looks names up by path alone, so the open folder is its path; opening
// only tells whether a folder stands there.
LookupFolder::Opened LookupFolder::open(const std::string& path) {
    close();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(native_path(path), error);
    if (std::filesystem::is_directory(status)) {
        path_ = path;
        handle_ = 0;
        return Opened::yes;
    }
    if (status.type() == std::filesystem::file_type::not_found) return Opened::absent;
    return error ? Opened::failed : Opened::absent;
}

Lookup LookupFolder::look_up(const std::string& name) const {
    return platform::look_up(path_ + '\\' + name);
}

// A folder cannot be locked there, so the hold is a file in it that nobody else may
// open, deleted by the system when the last handle closes, also when the process is
// killed.
StoreLock::Outcome StoreLock::lock(const std::string& folder) {
    if (handle_ != -1) return Outcome::held;
    HANDLE handle = CreateFileW(to_wide(folder + "\\.tavrokeep-lock").c_str(),
                                GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::busy : Outcome::unavailable;
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    return Outcome::held;
}

StoreLock::~StoreLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace tk::platform
