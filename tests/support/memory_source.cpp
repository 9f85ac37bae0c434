/*
 * Serves configuration texts from a map, each path holding either a text or a failure message. One
 * mutex guards the map and the counter, so a test can change a text while other threads read.
 */
#include "memory_source.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tk {

void MemorySource::put(const std::string& path, std::string text) {
    std::lock_guard lock(mutex_);
    items_[path] = {true, std::move(text)};
}

void MemorySource::fail(const std::string& path, std::string error_message) {
    std::lock_guard lock(mutex_);
    items_[path] = {false, std::move(error_message)};
}

int MemorySource::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

bool MemorySource::read(const std::string& path, std::string& text, std::string& error_message) {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so reads that fail are included.
    ++reads_;
    auto it = items_.find(path);
    if (it == items_.end()) {
        error_message = "cannot open config file at [" + path + "]: [" +
                        std::generic_category().message(ENOENT) + "]";
        return false;
    }
    (it->second.ok ? text : error_message) = it->second.content;
    return it->second.ok;
}

}  // namespace tk
