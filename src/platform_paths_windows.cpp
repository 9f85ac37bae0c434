// Paths on Windows.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform_paths.h"
#include "platform_windows.h"

namespace tk::platform {

// Converts between UTF-8 and the UTF-16 of Windows: to_wide serves native_path and open_file,
// to_utf8 serves path_text. Both ask the system twice, first without a buffer to learn the size,
// then to fill a string of that size. Empty text returns early because the system call treats a
// zero length as an error, and a failed conversion gives an empty string too.
std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// The length is passed on, so the text needs no closing NUL; it counts UTF-16 units, while size
// counts bytes: one "é" gives 2.
std::string to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
    if (size <= 0) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

std::filesystem::path native_path(std::string_view path) {
    std::wstring wide = to_wide(path);
    // "C:" and "C:x" name that drive's current folder, which the C runtime below
    // std::filesystem does not look up ("C:" cannot even be examined there); the
    // system's own resolution gives the folder that every wide call would use.
    const bool drive_relative = wide.size() >= 2 && wide[1] == L':' &&
                                (wide.size() == 2 || (wide[2] != L'\\' && wide[2] != L'/'));
    if (drive_relative) {
        DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        std::wstring full(size, L'\0');
        // The first call's size includes the NUL, this call's length does not: "C:x" with C:\work
        // current gives 10, then 9 for C:\work\x. A length of size or more means that the result
        // no longer fits, and the path is then returned unresolved.
        DWORD length = size > 0 ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
        if (length > 0 && length < size) {
            full.resize(length);
            return full;
        }
    }
    return wide;
}

std::string path_text(const std::filesystem::path& path) {
    return to_utf8(path.native().data(), path.native().size());
}

std::FILE* open_file(const std::string& path, const char* mode) {
    return _wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

std::string host_folder(const std::string& host) {
    std::string folder = host;
    // "[::1]:8080" becomes "[++1]+8080".
    std::replace(folder.begin(), folder.end(), ':', '+');
    return folder;
}

}  // namespace tk::platform
