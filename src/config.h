// The configuration file: reading it with its imports, applying its entries to the flag
// set, and the option dump.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace tk {

// Where configuration texts come from. The program reads local files and http/https
// addresses (config_source.h); tests give an in-memory set.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    // Fills `text` with the whole content at `path`, or returns false with the
    // complete loader message (without the "config: " prefix) in `error_message`.
    // May be called from several threads at once.
    virtual bool read(const std::string& path, std::string& text, std::string& error_message) = 0;
    // The permission bits of the local file at `path` when its group or others may read
    // it; nothing when only its owner may, for an address, and where the system keeps
    // no such bits.
    virtual std::optional<unsigned> readable_by_others(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
};

// One key and value line as read, before it is applied.
struct ConfigEntry {
    std::string key;
    std::string value;
    std::string path;  // the file that holds it
    int line = 0;      // counted from 1

    friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

// True for "http://" and "https://" at the start, letters in any case.
bool is_http_path(std::string_view path);

// The value rules for the text after "=" and for an import path: nothing when a
// leading double quote has no partner.
std::optional<std::string> config_value(std::string_view text);

// Resolves `relative` against `base` (the program's path or the importing file):
// RFC 3986 resolution for an http base, otherwise a lexical join with the base's
// folder. On failure returns false with the loader message in `error_message`.
bool resolve_config_path(const std::string& base, const std::string& relative,
                         std::string& resolved, std::string& error_message);

// Reads `path` and, in place of their directives, every file that it imports. On
// failure returns false with the messages appended to `messages`.
bool read_config(ConfigSource& source, const std::string& path, std::vector<ConfigEntry>& entries,
                 std::vector<std::string>& messages);

// Every option but -config and -dumpflags as "name = value  # usage" lines in byte
// order of the names, ready to be read back as a configuration file. The password
// shows as "*****" when set.
std::string dump(const FlagSet& flags);
std::string dump(const Options& options);

// Outcome of one load.
struct LoadResult {
    bool ok = true;
    std::vector<std::string> messages;           // as logged, without the "config: " prefix
    std::map<std::string, std::string> changed;  // option name -> its text after the load
};

// Loads the configuration file into the options. Loads never overlap: the start-up load
// and both re-readers go through one lock.
class ConfigLoader {
public:
    // `program` is the program's own path as invoked (argv[0]); a -config value that
    // does not begin with "./" is resolved against it.
    ConfigLoader(Options& options, ConfigSource& source, std::string program);

    // Loads the file that the -config value `config` names, logging every message.
    // Either every entry applies, all in one step, or, on any failure, no option
    // changes at all. A file holding the password that others may read is still read,
    // with a warning in the log: once per file and process, re-reads included.
    LoadResult load(const std::string& config);
    // A load that also logs which options it changed, if any. Returns false when the
    // load failed.
    bool reread(const std::string& config);

    Options& options() const { return options_; }

private:
    Options& options_;
    ConfigSource& source_;
    std::string program_;
    std::mutex load_mutex_;
    std::set<std::string> warned_;  // files whose permissions were warned about
};

}  // namespace tk
