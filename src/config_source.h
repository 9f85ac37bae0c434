// Where configuration texts come from: local files and http/https addresses.
#pragma once

#include <optional>
#include <string>

#include "config.h"

namespace tk {

// Local files, and addresses beginning with "http://" or "https://" in any letter case,
// fetched each time through a fresh client without cookies (never the run's client).
class FileAndHttpSource : public ConfigSource {
public:
    bool read(const std::string& path, std::string& text, std::string& error_message) override;
    std::optional<unsigned> readable_by_others(const std::string& path) override;
};

}  // namespace tk
