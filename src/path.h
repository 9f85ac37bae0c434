// Paths as text: the one join, the lexical cleaners, plain path elements, the system's
// separator, and the texts of system errors.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace tk {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Whether a relative configuration path is taken from the folder of the program's own
// path (false: from the working folder, as on Windows, whose program paths are written
// with "\", which the configuration's path rule does not read as a separator).
inline constexpr bool config_beside_program = path_separator == '/';

// Joins the pieces with path_separator, dropping empty ones, and cleans the result
// lexically: doubled separators collapse (but for a volume at the start, see below),
// "." elements go, an element followed by ".." goes with it, ".." at the root of an
// absolute path goes, leading ".." of a relative path stays, no trailing separator.
// All pieces empty gives ""; a result that cleans to nothing gives ".". '/' is read as
// a separator as well (it is one on every system).
// Every path of the store is made here, so the scans and the downloads agree on the text.
// On Windows the first piece may begin with a volume, which is kept whole and never
// climbed out of: a share "\\server\share" (or "//server/share"), a prefix "\\?\" or
// "\\.\" with the volume after it, a drive "C:\"; "C:" without a separator after it
// is the drive's current folder ("C:x", and "C:.." keeps its "..").
std::string path_join(std::initializer_list<std::string_view> pieces);

// Whether the system reads `path` from the working folder: no root folder, no drive,
// no volume ("" too). Joined to the working folder, such a path names the same place.
// On Windows "\x" (the current drive's root) and "C:x" (drive C's current folder) are
// not: the working folder cannot stand in front of them.
bool is_relative_path(std::string_view path);

// The same cleaning for one path with "/" as its only separator, on every system, as
// configuration files name their imports; "" cleans to ".".
std::string clean_slash_path(std::string_view path);

// One path element that names neither its folder nor the parent nor a deeper place:
// not empty, not "." or "..", no "/", no separator, no NUL byte. Names from the server
// must be such elements before they become part of a store path.
bool is_plain_element(std::string_view name);

// "open /s/h: permission denied": the operation, the path and the reason on one line,
// in the same words on every system.
std::string system_error_text(std::string_view operation, const std::string& path,
                              std::error_code error);
// The C library's text for the errno value `error` as it stands, capital and all ("Is a
// directory" on Linux): the configuration loader's messages show it so.
std::string errno_text(int error);

}  // namespace tk
