// Paths and names as the file system takes them.
// Implemented by platform_paths_posix.cpp and platform_paths_windows.cpp.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tk::platform {

// A path's UTF-8 text as the file system takes it; every path that reaches the system
// goes through here. Windows takes UTF-16 (bytes that are not UTF-8 become U+FFFD),
// which the narrow std::filesystem calls would convert in the C runtime's code page.
std::filesystem::path native_path(std::string_view path);
// A path or a name that the file system gave, as UTF-8.
std::string path_text(const std::filesystem::path& path);
// std::fopen for a path given as UTF-8.
std::FILE* open_file(const std::string& path, const char* mode);

// The name of the store folder for a server's host, with its port where the address
// names one ("host:port", "[::1]:8080"): the text itself where the system allows it
// in a file name, else with every ":" as "+".
std::string host_folder(const std::string& host);

}  // namespace tk::platform
