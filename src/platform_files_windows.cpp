// Files on Windows.
#include <optional>
#include <string>
#include <vector>

#include "platform_files.h"
#include "platform_windows.h"

namespace tk::platform {

void start_flush(std::FILE*) {}

bool flush_files(const std::vector<std::string>& paths) {
    bool ok = true;
    for (const std::string& path : paths) {
        HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            ok = false;
            continue;
        }
        ok = FlushFileBuffers(handle) != 0 && ok;
        CloseHandle(handle);
    }
    return ok;
}

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool flush_folders(const std::vector<std::string>&) { return true; }

// Access to a file is a matter of its access control list, which a warning about
// permission bits cannot speak to; the README tells how to keep the file private.
std::optional<unsigned> readable_by_others(const std::string&) { return std::nullopt; }

}  // namespace tk::platform
