// Paths on Linux and macOS.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform_paths.h"

namespace tk::platform {

// Paths are bytes here, which the system takes as they are.
std::filesystem::path native_path(std::string_view path) { return std::string(path); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::FILE* open_file(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::string host_folder(const std::string& host) { return host; }

}  // namespace tk::platform
