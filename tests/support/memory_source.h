// Configuration texts held in memory, for tests of the reader and the re-readers.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "config.h"

namespace tk {

// A set of texts by path, changeable while re-readers use it.
class MemorySource : public ConfigSource {
public:
    void put(const std::string& path, std::string text);
    // Makes reading `path` fail with this full message.
    void fail(const std::string& path, std::string error_message);
    // How many reads were asked for, of any path.
    int reads() const;
    // An unknown path fails as a missing local file would.
    bool read(const std::string& path, std::string& text, std::string& error_message) override;

private:
    struct Item {
        bool ok = true;
        std::string content;  // the text, or the failure message
    };
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    int reads_ = 0;
};

}  // namespace tk
