#include "path.h"

#include <vector>

#include "text.h"

namespace tk {
namespace {

constexpr bool is_separator(char c) { return c == path_separator || c == '/'; }

// Joins the non-empty pieces and cleans the result lexically, splitting at whatever
// `splits` accepts and joining with `separator`; "" when every piece is empty.
template <typename IsSeparator>
std::string clean_joined(std::initializer_list<std::string_view> pieces, IsSeparator splits,
                         char separator) {
    bool any_piece = false;
    bool rooted = false;
    std::vector<std::string_view> elements;
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (!any_piece) rooted = splits(piece.front());
        any_piece = true;
        // Splitting each piece on its own is the same as splitting the joined text,
        // since the join puts a separator between every two pieces.
        std::size_t start = 0;
        while (start <= piece.size()) {
            std::size_t stop = start;
            while (stop < piece.size() && !splits(piece[stop])) ++stop;
            std::string_view element = piece.substr(start, stop - start);
            start = stop + 1;
            if (element.empty() || element == ".") continue;
            if (element == "..") {
                if (!elements.empty() && elements.back() != "..")
                    elements.pop_back();
                else if (!rooted)
                    elements.push_back(element);
                continue;
            }
            elements.push_back(element);
        }
    }
    if (!any_piece) return "";

    std::string joined;
    if (rooted) joined += separator;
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

bool is_plain_element(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           name.find(path_separator) == std::string_view::npos;
}

std::string path_join(std::initializer_list<std::string_view> pieces) {
    return clean_joined(pieces, is_separator, path_separator);
}

std::string clean_slash_path(std::string_view path) {
    if (path.empty()) return std::string(1, '.');
    return clean_joined(
        {path}, [](char c) { return c == '/'; }, '/');
}

}  // namespace tk
