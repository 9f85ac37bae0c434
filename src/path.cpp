#include "path.h"

#include <vector>

#include "text.h"

namespace tk {
namespace {

constexpr bool is_separator(char c) { return c == path_separator || c == '/'; }

// Where a path begins: the volume or drive written before its first element, whether
// a root folder follows it, and whether ".." may climb above the start.
struct Start {
    std::string volume;      // "", "C:", "\\server\share", "\\?\C:", in `separator`s
    bool rooted = false;     // the elements start at a root folder
    bool fixed = false;      // ".." at the start goes instead of piling up
    std::size_t length = 0;  // how much of the first piece the volume takes
};

#ifdef _WIN32
// The next element of `text` from `at`, and where the text goes on after it.
template <typename IsSeparator>
std::string_view element_at(std::string_view text, std::size_t& at, IsSeparator splits) {
    std::size_t stop = at;
    while (stop < text.size() && !splits(text[stop])) ++stop;
    std::string_view element = text.substr(at, stop - at);
    at = stop;
    return element;
}
#endif

// Windows reads a volume at the start that a doubled separator must not collapse:
// "\\server\share" (a share, never climbed out of), "\\?\" and "\\.\" with the
// volume after them, "C:" before a root folder or, alone, for that drive's current
// folder. Elsewhere only a leading separator counts.
template <typename IsSeparator>
Start start_of(std::string_view first, IsSeparator splits, [[maybe_unused]] char separator) {
    Start start;
#ifdef _WIN32
    const std::size_t size = first.size();
    if (size >= 3 && splits(first[0]) && splits(first[1]) && !splits(first[2])) {
        std::size_t at = 2;
        start.volume.assign(2, separator);
        std::string_view name = element_at(first, at, splits);
        // "\\?\C:", "\\.\pipe" and "\\?\UNC\server\share": the prefix with the
        // volume that follows it; the system takes such paths as they are written.
        int volume_elements = 2;
        if ((name == "?" || name == ".") && at < size) {
            start.volume += name;
            volume_elements = 1;
            std::size_t peek = at + 1;
            if (equals_nocase(element_at(first, peek, splits), "UNC")) volume_elements = 3;
        } else {
            start.volume += name;
            volume_elements = 1;  // the share follows the server
        }
        for (int i = 0; i < volume_elements && at < size; ++i) {
            ++at;
            std::string_view next = element_at(first, at, splits);
            if (next.empty()) break;
            start.volume += separator;
            start.volume += next;
        }
        start.rooted = at < size;
        start.fixed = true;
        start.length = at;
        return start;
    }
    if (size >= 2 && is_alpha(first[0]) && first[1] == ':') {
        start.volume = first.substr(0, 2);
        start.rooted = start.fixed = size > 2 && splits(first[2]);
        start.length = 2;
        return start;
    }
#endif
    start.rooted = start.fixed = !first.empty() && splits(first.front());
    return start;
}

// Joins the non-empty pieces and cleans the result lexically, splitting at whatever
// `splits` accepts and joining with `separator`; "" when every piece is empty.
template <typename IsSeparator>
std::string clean_joined(std::initializer_list<std::string_view> pieces, IsSeparator splits,
                         char separator) {
    bool any_piece = false;
    Start start;
    std::vector<std::string_view> elements;
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (!any_piece) {
            start = start_of(piece, splits, separator);
            piece.remove_prefix(start.length);
        }
        any_piece = true;
        // Splitting each piece on its own is the same as splitting the joined text,
        // since the join puts a separator between every two pieces.
        std::size_t at = 0;
        while (at <= piece.size()) {
            std::size_t stop = at;
            while (stop < piece.size() && !splits(piece[stop])) ++stop;
            std::string_view element = piece.substr(at, stop - at);
            at = stop + 1;
            if (element.empty() || element == ".") continue;
            if (element == "..") {
                if (!elements.empty() && elements.back() != "..")
                    elements.pop_back();
                else if (!start.fixed)
                    elements.push_back(element);
                continue;
            }
            elements.push_back(element);
        }
    }
    if (!any_piece) return "";

    std::string joined = start.volume;
    // A share or device volume takes its first element after a separator, a drive
    // letter of its own ("C:x") only when the path is rooted.
    const bool volume_needs_separator =
        start.volume.size() > 2 && !elements.empty() && !start.rooted;
    if (start.rooted || volume_needs_separator) joined += separator;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) joined += separator;
        joined += elements[i];
    }
    if (joined.empty()) return std::string(1, '.');
    return joined;
}

}  // namespace

std::string system_error_text(std::string_view operation, const std::string& path,
                              std::error_code error) {
    std::string reason = error.message();
    // Windows messages are sentences ending in ".\r\n"; the log wants one plain line.
    while (!reason.empty() && (is_space(reason.back()) || reason.back() == '.')) reason.pop_back();
    if (!reason.empty()) reason.front() = ascii_lower(reason.front());
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += reason;
    return text;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

bool is_plain_element(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           name.find(path_separator) == std::string_view::npos;
}

std::string path_join(std::initializer_list<std::string_view> pieces) {
    return clean_joined(pieces, is_separator, path_separator);
}

bool is_relative_path(std::string_view path) {
    if (path.empty()) return true;
    const Start start = start_of(path, is_separator, path_separator);
    return start.volume.empty() && !start.rooted;
}

std::string clean_slash_path(std::string_view path) {
    if (path.empty()) return std::string(1, '.');
    return clean_joined(
        {path}, [](char c) { return c == '/'; }, '/');
}

}  // namespace tk
