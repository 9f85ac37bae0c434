// The configuration-file loader: reading files with imports, applying their entries to
// the flag set, the option dump, and the two background re-readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.h"
#include "platform.h"

namespace tk {

// Where configuration texts come from. Tests give an in-memory set; the program
// reads local files and http/https addresses.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    // Fills `text` with the whole content at `path`, or returns false with the
    // complete loader message (without the "config: " prefix) in `error_message`.
    // May be called from several threads at once.
    virtual bool read(const std::string& path, std::string& text, std::string& error_message) = 0;
};

// Local files, and addresses beginning with "http://" or "https://" in any letter case,
// fetched each time through a fresh client without cookies (never the run's client).
class FileAndHttpSource : public ConfigSource {
public:
    bool read(const std::string& path, std::string& text, std::string& error_message) override;
};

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

// Outcome of one load.
struct LoadResult {
    bool ok = true;
    std::vector<std::string> messages;           // as logged, without the "config: " prefix
    std::map<std::string, std::string> changed;  // option name -> its text after the load
};

// Loads the configuration file into a flag set that holds the loader's three options.
// Loads never overlap: the start-up load and both re-readers go through one lock.
class ConfigLoader {
public:
    // `program` is the program's own path as invoked (argv[0]); a -config value that
    // does not begin with "./" is resolved against it.
    ConfigLoader(FlagSet& flags, ConfigSource& source, std::string program);

    // Loads the file that the -config value `config` names, logging every message.
    // Either every entry applies or, on any failure, no option changes at all.
    LoadResult load(const std::string& config);
    // A load that also logs which options it changed, if any. Returns false when the
    // load failed.
    bool reread(const std::string& config);

    // The current -config value, re-read interval and dump switch.
    std::string config() const;
    std::chrono::nanoseconds interval() const;
    bool dump_requested() const;
    const FlagSet& flags() const { return flags_; }

private:
    FlagSet& flags_;
    ConfigSource& source_;
    std::string program_;
    std::mutex load_mutex_;
};

// The periodic and the hang-up re-reader of one -config value. Both stop, and their
// threads are joined, when this object is destroyed.
class Rereaders {
public:
    Rereaders(ConfigLoader& loader, std::string config);
    ~Rereaders();
    Rereaders(const Rereaders&) = delete;
    Rereaders& operator=(const Rereaders&) = delete;

private:
    void periodic(std::chrono::nanoseconds interval);
    void on_hangups();

    ConfigLoader& loader_;
    std::string config_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    platform::Hangups hangups_;
    std::thread periodic_thread_;
    std::thread hangup_thread_;
};

// What the configuration step leaves for the run. Keep it until the run ends: its
// destruction stops the re-readers.
struct ConfigStep {
    // Set when the process should end now: 1 after a failed load (its messages are
    // logged already), 0 after the dump.
    std::optional<int> exit_status;
    std::unique_ptr<ConfigSource> source;
    std::unique_ptr<ConfigLoader> loader;
    std::unique_ptr<Rereaders> rereaders;  // last, so it stops before the rest goes
};

// The configuration step, right after the command-line parse: load the file, write
// the dump to `out` when -dumpflags is on, otherwise start the re-readers.
ConfigStep configuration_step(FlagSet& flags, const std::string& program,
                              std::unique_ptr<ConfigSource> source = nullptr,
                              std::FILE* out = stdout);

}  // namespace tk
