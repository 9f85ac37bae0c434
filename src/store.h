// The local store: the one path join, the lenient reading of names as numbers, and the
// two scans of the store (the highest stored id, and the inventory for mirror mode).
//
// Layout below the store root: <IdTable>/<Folder>/<Id> for a stored file, "_" + <Id>
// beside it for its preview, and "backup" for database backups. A stored file's name is
// its id and nothing else; a preview's name begins with "_" and so never reads as a
// number. The scans tell the two apart by exactly that.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tk {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Joins the pieces with path_separator, dropping empty ones, and cleans the result
// lexically: doubled separators collapse, "." elements go, an element followed by ".."
// goes with it, ".." at the root of an absolute path goes, leading ".." of a relative
// path stays, no trailing separator. All pieces empty gives ""; a result that cleans
// to nothing gives ".". '/' is read as a separator as well (it is one on every system).
// Every path of the store is made here, so the scans and the downloads agree on the text.
std::string path_join(std::initializer_list<std::string_view> pieces);

// "open /s/h: permission denied": the operation, the path and the reason on one line,
// in the same words on every system.
std::string system_error_text(std::string_view operation, const std::string& path,
                              std::error_code error);

// The same cleaning for one path with "/" as its only separator, on every system, as
// configuration files name their imports; "" cleans to ".".
std::string clean_slash_path(std::string_view path);

// One path element that names neither its folder nor the parent nor a deeper place:
// not empty, not "." or "..", no "/", no separator, no NUL byte. Names from the server
// must be such elements before they become part of a store path.
bool is_plain_element(std::string_view name);

// An optional sign and one or more decimal digits, clamped to the int64 limits when out
// of range; any other text (empty, blanks, letters, dots, "_") reads as 0.
std::int64_t lenient_int(std::string_view text);

// True for exactly "1", "t", "T", "TRUE", "true" and "True".
bool bool_text(std::string_view text);

// The highest id among the stored files of the highest-numbered group folder of every
// folder in the store root, or 0. Returns 0 at once when `mirror` is set, and 0 when the
// root cannot be opened. Throws Fatal with the system error's text (operation, path,
// reason) when the root or a table folder opens but cannot be listed, or a table folder
// cannot be opened. Reads listings only, never file content.
std::int64_t getmaxid(bool mirror, const std::string& storagepath);

// The mirror inventory: the path_join text of every plain file, at any depth, inside a
// root folder whose name reads as a number other than 0. Empty when the root cannot be
// opened; throws Fatal like getmaxid.
std::unordered_set<std::string> getfulllist(const std::string& storagepath);

}  // namespace tk
