// Files on Windows.
#include <optional>
#include <string>
#include <vector>

#include "platform_files.h"
#include "platform_windows.h"

namespace tk::platform {

void start_flush(std::FILE*) {}

std::optional<FlushFailure> flush_files(const std::vector<std::string>& paths) {
    std::optional<FlushFailure> first;
    for (const std::string& path : paths) {
        HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const char* failed = nullptr;
        if (handle == INVALID_HANDLE_VALUE)
            failed = "open";
        else if (FlushFileBuffers(handle) == 0)
            failed = "flush";
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        if (failed && !first)
            first = FlushFailure{failed, path,
                                 std::error_code(static_cast<int>(error), std::system_category())};
    }
    return first;
}

std::error_code replace_file(const std::string& from, const std::string& to) {
    if (MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
        return {};
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

std::optional<FlushFailure> flush_folders(const std::vector<std::string>&) { return std::nullopt; }

// Access to a file is a matter of its access control list, which a warning about
// permission bits cannot speak to; the README tells how to keep the file private.
std::optional<unsigned> readable_by_others(const std::string&) { return std::nullopt; }

}  // namespace tk::platform
