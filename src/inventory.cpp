#include "inventory.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "path.h"

namespace tk {
namespace {

// The compact form of a name that is an id or "_" and an id: the id shifted left by one,
// with the preview mark in the lowest bit. Only the one text that writes an id back
// exactly qualifies, so that the path made again from the key is the name found.
std::optional<std::uint64_t> id_key(std::string_view name) {
    std::uint64_t mark = 0;
    if (!name.empty() && name.front() == '_') {
        mark = 1;
        name.remove_prefix(1);
    }
    if (name.empty() || name.size() > 19 || (name.size() > 1 && name.front() == '0')) return {};
    std::uint64_t id = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return {};
        id = id * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits cannot overflow
    }
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return id << 1 | mark;
}

std::string name_of_key(std::uint64_t key) {
    char text[24];
    char* start = text;
    if (key & 1) *start++ = '_';
    const auto written = std::to_chars(start, text + sizeof text, key >> 1);
    return std::string(text, written.ptr);
}

}  // namespace

Inventory::Inventory(std::string root) : root_(std::move(root)) {}

void Inventory::add(std::string_view folder, std::string_view name) {
    auto found = index_.find(folder);
    if (found == index_.end()) {
        found = index_.emplace(std::string(folder), folders_.size()).first;
        folders_.push_back({std::string(folder), {}, {}, {}});
    }
    Folder& into = folders_[found->second];
    if (const std::optional<std::uint64_t> key = id_key(name))
        into.ids.push_back(*key);
    else
        into.other_names.emplace(name);
}

void Inventory::seal() {
    members_ = 0;
    for (Folder& folder : folders_) {
        std::sort(folder.ids.begin(), folder.ids.end());
        folder.ids.erase(std::unique(folder.ids.begin(), folder.ids.end()), folder.ids.end());
        folder.ids.shrink_to_fit();
        folder.gone.assign(folder.ids.size(), false);
        members_ += folder.ids.size() + folder.other_names.size();
    }
}

void Inventory::remove(std::string_view table, std::string_view group, std::string_view name) {
    remove(folder_of(table, group), name);
}

std::size_t Inventory::folder_of(std::string_view table, std::string_view group) const {
    if (folders_.empty()) return no_folder;
    std::string below_root;
    below_root.reserve(table.size() + group.size() + 1);
    below_root.append(table).append(1, path_separator).append(group);
    const auto found = index_.find(std::string_view(below_root));
    return found == index_.end() ? no_folder : found->second;
}

void Inventory::remove(std::size_t at, std::string_view name) {
    if (at == no_folder || members_ == 0) return;
    Folder& folder = folders_[at];
    if (const std::optional<std::uint64_t> key = id_key(name)) {
        const std::size_t position = position_of(folder, *key);
        if (position == folder.ids.size() || folder.gone[position]) return;
        folder.gone[position] = true;
        --members_;
    } else {
        const auto other = folder.other_names.find(std::string(name));
        if (other == folder.other_names.end()) return;
        folder.other_names.erase(other);
        --members_;
    }
}

// A search that starts where the last one ended and widens its steps forward from
// there, so that a run of rising ids costs a step or two each instead of a search over
// the whole folder, which in a large store is never in the cache. ids.size() when the
// key is not there.
std::size_t Inventory::position_of(Folder& folder, std::uint64_t key) {
    const std::vector<std::uint64_t>& ids = folder.ids;
    const std::size_t start = std::min(folder.next, ids.size());
    std::size_t low = 0, high = start;  // the key lies in [low, high) when before start
    if (start < ids.size() && ids[start] < key) {
        low = start + 1;
        std::size_t step = 1;
        high = low;
        while (high < ids.size() && ids[high] < key) {
            low = high + 1;
            high = low + step;
            step *= 2;
        }
        high = std::min(high + 1, ids.size());
    } else if (start < ids.size()) {
        high = start + 1;
    }
    const auto found = std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(low),
                                        ids.begin() + static_cast<std::ptrdiff_t>(high), key);
    if (found == ids.end() || *found != key) return ids.size();
    const auto position = static_cast<std::size_t>(found - ids.begin());
    folder.next = position + 1;
    return position;
}

std::size_t Inventory::count_without_preview_mark() const {
    std::size_t count = 0;
    for (const Folder& folder : folders_) {
        for (std::size_t i = 0; i < folder.ids.size(); ++i)
            if (!folder.gone[i] && (folder.ids[i] & 1) == 0) ++count;
        for (const std::string& name : folder.other_names)
            if (name.front() != '_') ++count;
    }
    return count;
}

void Inventory::for_each_path(const std::function<void(const std::string&)>& visit) const {
    for (const Folder& folder : folders_) {
        for (std::size_t i = 0; i < folder.ids.size(); ++i)
            if (!folder.gone[i]) visit(path_join({root_, folder.below_root, name_of_key(folder.ids[i])}));
        for (const std::string& name : folder.other_names)
            visit(path_join({root_, folder.below_root, name}));
    }
}

std::unordered_set<std::string> Inventory::paths() const {
    std::unordered_set<std::string> all;
    for_each_path([&](const std::string& path) { all.insert(path); });
    return all;
}

}  // namespace tk
