// The options record, the flag set that binds option names to its fields, and the
// command line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// The eight settings of a run. One program-wide instance, `appFlags`; every access
// after the configuration step goes through `FlagSet::read`/`write`, because the
// configuration re-readers may set fields while the run reads them.
struct AppFlags {
    std::string url;
    std::string login;
    std::string pass;
    std::string storage;
    std::string log;
    bool db = false;
    bool mirror = false;
    bool help = false;
};

// The configuration loader's own options.
struct LoaderFlags {
    std::string config;
    std::chrono::nanoseconds configUpdateInterval{0};
    bool dumpflags = false;
};

enum class FlagKind { text, boolean, duration };

// One registered name, bound to a variable. Both names of an option are two flags
// bound to the same variable.
struct Flag {
    std::string name;
    std::string usage;
    FlagKind kind = FlagKind::text;
    void* variable = nullptr;  // std::string*, bool* or std::chrono::nanoseconds*
};

// Outcome of a command-line parse: go on, or end with status 2 after writing `message`
// (may be empty, as for -help) and the usage listing to standard error.
struct ParseOutcome {
    bool ok = true;
    std::string message;
};

class FlagSet {
public:
    explicit FlagSet(std::string program = "tavrokeep") : program_(std::move(program)) {}
    // The program name that the usage listing shows.
    void set_program(std::string program) { program_ = std::move(program); }

    void add_text(std::string& variable, std::string name, std::string usage);
    void add_switch(bool& variable, std::string name, std::string usage);
    void add_duration(std::chrono::nanoseconds& variable, std::string name, std::string usage);

    // Parses the arguments after the program name, records the names used.
    ParseOutcome parse(std::span<const std::string> args);

    // "Usage of PROGRAM:" and one "  -NAME=DEFAULT: USAGE" line per flag in name order.
    std::string usage() const;

    const Flag* find(std::string_view name) const;
    // The variable's current text form, or nothing for an unknown name.
    std::optional<std::string> value_text(std::string_view name) const;
    // Sets a flag from text as the command line would; returns the parser's error text.
    std::optional<std::string> set(std::string_view name, std::string_view value);
    // Every registered name in byte order.
    std::vector<std::string> names() const;
    // The names that the command line used.
    std::set<std::string> given() const;
    void set_given(std::set<std::string> names);

    // One lock guards every bound variable.
    template <class T>
    T read(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <class T>
    void write(T& field, T value) {
        std::lock_guard lock(mutex_);
        field = std::move(value);
    }
    std::mutex& mutex() const { return mutex_; }

private:
    void add(Flag flag);
    std::string text_of(const Flag& flag) const;
    std::optional<std::string> assign(const Flag& flag, std::string_view value);

    std::string program_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::set<std::string> given_;
    mutable std::mutex mutex_;
};

// Registers `variable` under the long name and the shorthand (whose usage text gains
// " (shorthand)"). Variables of other kinds register nothing.
void FlagParam(FlagSet& set, std::string& variable, std::string_view shorthand,
               std::string_view name, std::string_view usage);
void FlagParam(FlagSet& set, bool& variable, std::string_view shorthand, std::string_view name,
               std::string_view usage);
template <class T>
void FlagParam(FlagSet&, T&, std::string_view, std::string_view, std::string_view) {}

// Registers the loader's three options, then the eight of the run, in table order.
void register_options(FlagSet& set, AppFlags& app, LoaderFlags& loader);

// The program-wide instances.
extern AppFlags appFlags;
extern LoaderFlags loaderFlags;
FlagSet& flags();

// Duration notation: "0" for zero, otherwise as 1h30m0s, 1m30s, 1.5s, 500ms, 2µs, 7ns.
std::string format_duration(std::chrono::nanoseconds value);
// Parses signed decimal numbers with units (ns, us, µs, ms, s, m, h); "0" needs none.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);
// Double-quoted text with backslash escapes, as %q prints it.
std::string quote(std::string_view text);

}  // namespace tk
