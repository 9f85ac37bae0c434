#include "inventory.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "path.h"

namespace tk {
namespace {

constexpr std::uint64_t gone_mark = std::uint64_t{1} << 63;
constexpr std::uint64_t highest_id = (std::uint64_t{1} << 62) - 1;

std::uint64_t without_mark(std::uint64_t key) { return key & ~gone_mark; }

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
    if (id > highest_id) return {};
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

bool Inventory::records_size_of(std::string_view name) {
    const std::optional<std::uint64_t> key = id_key(name);
    return key && (*key & 1) == 0;
}

void Inventory::add(std::string_view folder, std::string_view name,
                    std::optional<std::uint64_t> size) {
    // A walk adds a folder's files one after another.
    if (folders_.empty() || folders_[last_added_].below_root != folder) {
        auto found = index_.find(folder);
        if (found == index_.end()) {
            found = index_.emplace(std::string(folder), folders_.size()).first;
            folders_.push_back({{}, 0, std::string(folder), {}, false});
        }
        last_added_ = found->second;
    }
    Folder& into = folders_[last_added_];
    into.sealed = false;
    if (const std::optional<std::uint64_t> key = id_key(name))
        into.keys.push_back({*key, size && (*key & 1) == 0 ? *size : no_size});
    else
        into.other_names.emplace(name);
}

void Inventory::merge(Inventory&& part) {
    if (folders_.empty()) {
        folders_ = std::move(part.folders_);
        index_ = std::move(part.index_);
    } else {
        folders_.reserve(folders_.size() + part.folders_.size());
        for (Folder& folder : part.folders_) {
            index_.emplace(folder.below_root, folders_.size());
            folders_.push_back(std::move(folder));
        }
    }
    part = Inventory();
}

void Inventory::seal() {
    members_ = 0;
    for (Folder& folder : folders_) {
        if (!folder.sealed) {
            const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
            std::sort(folder.keys.begin(), folder.keys.end(), by_key);
            folder.keys.erase(
                std::unique(folder.keys.begin(), folder.keys.end(),
                            [](const Member& a, const Member& b) { return a.key == b.key; }),
                folder.keys.end());
            folder.keys.shrink_to_fit();
            folder.sealed = true;
        }
        members_ += folder.keys.size() + folder.other_names.size();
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
    return folder_of(std::string_view(below_root));
}

std::size_t Inventory::folder_of(std::string_view below_root) const {
    if (folders_.empty()) return no_folder;
    const auto found = index_.find(below_root);
    return found == index_.end() ? no_folder : found->second;
}

void Inventory::remove(std::size_t folder_at, std::string_view name) {
    if (folder_at == no_folder || members_ == 0) return;
    Folder& folder = folders_[folder_at];
    if (const std::optional<std::uint64_t> key = id_key(name)) {
        const std::size_t position = position_of(folder, *key);
        if (position == folder.keys.size() || (folder.keys[position].key & gone_mark)) return;
        folder.keys[position].key |= gone_mark;
        --members_;
    } else {
        const auto other = folder.other_names.find(std::string(name));
        if (other == folder.other_names.end()) return;
        folder.other_names.erase(other);
        --members_;
    }
}

std::optional<std::uint64_t> Inventory::take_recorded(std::size_t folder_at,
                                                      std::string_view name) {
    if (folder_at == no_folder || members_ == 0) return std::nullopt;
    const std::optional<std::uint64_t> key = id_key(name);
    if (!key) return std::nullopt;
    Folder& folder = folders_[folder_at];
    const std::size_t position = position_of(folder, *key);
    if (position == folder.keys.size()) return std::nullopt;
    Member& member = folder.keys[position];
    // Taken out already: the list named this file before, and a download may have
    // replaced it since.
    if ((member.key & gone_mark) || member.size == no_size) return std::nullopt;
    member.key |= gone_mark;
    --members_;
    return member.size;
}

// A search that starts where the last one ended and widens its steps forward from
// there, so that a run of rising ids costs a step or two each instead of a search over
// the whole folder, which in a large store is never in the cache. keys.size() when the
// key is not there.
std::size_t Inventory::position_of(Folder& folder, std::uint64_t key) {
    const std::vector<Member>& keys = folder.keys;
    const std::size_t size = keys.size();
    const auto below = [&](std::size_t at) { return without_mark(keys[at].key) < key; };
    const std::size_t start = std::min(folder.next, size);
    // Mostly the very key asked for: no search at all, so the folder's other keys are
    // not read, which a large store has long pushed out of the cache.
    if (start < size && without_mark(keys[start].key) == key) {
        folder.next = start + 1;
        return start;
    }
    std::size_t low = 0, high = start;  // the key lies in [low, high) when before start
    if (start < size && below(start)) {
        low = start + 1;
        std::size_t step = 1;
        high = low;
        while (high < size && below(high)) {
            low = high + 1;
            high = low + step;
            step *= 2;
        }
        high = std::min(high + 1, size);
    } else if (start < size) {
        high = start + 1;
    }
    const auto found = std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(low),
                                        keys.begin() + static_cast<std::ptrdiff_t>(high), key,
                                        [](const Member& element, std::uint64_t wanted) {
                                            return without_mark(element.key) < wanted;
                                        });
    if (found == keys.end() || without_mark(found->key) != key) return size;
    const auto position = static_cast<std::size_t>(found - keys.begin());
    folder.next = position + 1;
    return position;
}

std::size_t Inventory::count_without_preview_mark() const {
    std::size_t count = 0;
    for (const Folder& folder : folders_) {
        for (const Member& member : folder.keys)
            if ((member.key & gone_mark) == 0 && (member.key & 1) == 0) ++count;
        for (const std::string& name : folder.other_names)
            if (name.front() != '_') ++count;
    }
    return count;
}

void Inventory::for_each_path(const std::function<void(const std::string&)>& visit) const {
    for (const Folder& folder : folders_) {
        for (const Member& member : folder.keys)
            if ((member.key & gone_mark) == 0)
                visit(path_join({root_, folder.below_root, name_of_key(member.key)}));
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
