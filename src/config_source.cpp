#include "config_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "http.h"
#include "path.h"
#include "platform_files.h"
#include "platform_paths.h"
#include "url.h"

namespace tk {

bool FileAndHttpSource::read(const std::string& path, std::string& text,
                             std::string& error_message) {
    if (is_http_path(path)) {
        // Fetched in its canonical form, as an import's resolved address already is,
        // so that a blank in the name is escaped whichever way the name came. Text
        // that does not parse goes as it stands, and the client reports it.
        std::string address = path;
        Url url;
        std::string ignored;
        if (parse_url(path, url, ignored)) address = render(url);
        Client client(false);
        Sent sent = client.get(address);
        if (!sent.response) {
            error_message = "cannot load config file at [" + path + "]: [" + sent.error + "]";
            return false;
        }
        if (sent.response->status() != 200) {
            error_message = "unexpected http status code when obtaining config file [" + path +
                            "]: " + std::to_string(sent.response->status()) + ". Expected 200";
            return false;
        }
        // A body that broke off or passed the limit is told as a file whose reading broke
        // there: half a configuration must never apply.
        if (std::optional<std::string> broken = sent.response->read_all(text)) {
            auto line = std::count(text.begin(), text.end(), '\n') + 1;
            error_message = "error when reading file [" + path + "] at line " +
                            std::to_string(line) + ": [" + *broken + "]";
            return false;
        }
        return true;
    }
    std::FILE* file = platform::open_file(path, "rb");
    if (!file) {
        int error = errno;
        std::error_code ignored;
        // Windows refuses to open a folder, where POSIX opens it and fails at the first
        // read; a folder is told as that failed read everywhere.
        if (std::filesystem::is_directory(platform::native_path(path), ignored)) {
            error_message =
                "error when reading file [" + path + "] at line 1: [" + errno_text(EISDIR) + "]";
            return false;
        }
        error_message = "cannot open config file at [" + path + "]: [" + errno_text(error) + "]";
        return false;
    }
    text.clear();
    char buffer[8192];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        // The line being read when it broke: the complete ones so far, plus one.
        auto line = std::count(text.begin(), text.end(), '\n') + 1;
        error_message = "error when reading file [" + path + "] at line " + std::to_string(line) +
                        ": [" + errno_text(error) + "]";
        return false;
    }
    return true;
}

std::optional<unsigned> FileAndHttpSource::readable_by_others(const std::string& path) {
    if (is_http_path(path)) return std::nullopt;
    return platform::readable_by_others(path);
}

}  // namespace tk
