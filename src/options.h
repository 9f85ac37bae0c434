// The options object (the settings and their lock), the flag set that binds option
// names to its fields, and the command line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tk {

// The eight settings of a run. The program has one instance, inside its Options object,
// which the code names `appFlags` after the product's name for the settings: read
// `appFlags.get(&AppFlags::log)` as "the setting `log` of the options". Both names are
// the product's own and stay; `AppFlags` is the record, `appFlags` the object that
// guards it.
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

// The variable that a flag is bound to; its type is the flag's kind.
using FlagVariable = std::variant<std::string*, bool*, std::chrono::nanoseconds*>;
// A value of one of those kinds.
using FlagValue = std::variant<std::string, bool, std::chrono::nanoseconds>;

// One registered name, bound to a variable. Both names of an option are two flags
// bound to the same variable.
struct Flag {
    std::string name;
    std::string usage;
    FlagVariable variable;
};

// Where the value of a flag that takes one stood on the command line.
struct ArgumentValue {
    std::string name;        // the flag's name as given
    std::size_t index = 0;   // of the argument that holds the value, in the parsed span
    std::size_t offset = 0;  // where the value begins in it: after "=", or 0
};

// Outcome of a command-line parse: go on, or end with status 2 after writing `message`
// (may be empty, as for -help) and the usage listing to standard error.
struct ParseOutcome {
    bool ok = true;
    std::string message;
    std::vector<ArgumentValue> values;  // also those read before a failure
    // The arguments after the end of the option list (a word that is no option, or
    // "--"), which the parse passes over.
    std::vector<std::string> ignored;
};

// The two names of the password option.
bool is_password_flag(std::string_view name);

// Binds option names to variables and reads values for them from text. Not
// synchronised: shared variables are guarded by the Options object that owns them.
class FlagSet {
public:
    // `program` is the name that the usage listing shows.
    explicit FlagSet(std::string program = "tavrokeep") : program_(std::move(program)) {}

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
    // The parser's error text for `value` given to the named flag, without setting it.
    std::optional<std::string> check(std::string_view name, std::string_view value) const;
    // Sets a flag from text as the command line would; returns the parser's error text.
    std::optional<std::string> set(std::string_view name, std::string_view value);
    // Every registered name in byte order.
    std::vector<std::string> names() const;
    // The names that the command line used.
    const std::set<std::string>& given() const { return given_; }
    // Used by the fuzzers.
    void set_given(std::set<std::string> names) { given_ = std::move(names); }

private:
    void add(Flag flag);

    std::string program_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::set<std::string> given_;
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

// The options of the program: the eight settings of the run and the loader's three,
// bound to their names, and the one lock that guards them. The configuration
// re-readers change them while the run reads them, so every access locks; a change of
// several values is made in one step, and values that are used together are read
// together (snapshot), so that no reader sees half of a change.
class Options {
public:
    explicit Options(std::string program = "tavrokeep");
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // Every setting of the run at one moment.
    AppFlags snapshot() const;
    // One setting of the run.
    template <class T>
    T get(T AppFlags::*field) const {
        std::lock_guard lock(mutex_);
        return app_.*field;
    }
    template <class T>
    void set(T AppFlags::*field, T value) {
        std::lock_guard lock(mutex_);
        app_.*field = std::move(value);
    }
    // The loader's settings at one moment.
    LoaderFlags loader() const;

    // Calls `look` with the flag set, under the lock.
    template <class Look>
    decltype(auto) inspect(Look look) const {
        std::lock_guard lock(mutex_);
        return look(static_cast<const FlagSet&>(flags_));
    }
    // Calls `change` with the flag set, under the lock: other threads see all of what it
    // does or none of it.
    template <class Change>
    decltype(auto) update(Change change) {
        std::lock_guard lock(mutex_);
        return change(flags_);
    }

    // The flag set's operations, each under the lock.
    ParseOutcome parse(std::span<const std::string> args);
    std::string usage() const;
    std::optional<std::string> value_text(std::string_view name) const;
    // Used by tests.
    std::optional<std::string> set_text(std::string_view name, std::string_view value);
    std::set<std::string> given() const;

private:
    mutable std::mutex mutex_;
    AppFlags app_;
    LoaderFlags loader_;
    FlagSet flags_;
};

// The one line that names the arguments a parse passed over, or "" when there are
// none; it also speaks of the mirror question when `mirror` (mirror mode is on) or
// when a -Log among them could have changed that question.
std::string ignored_arguments_warning(const std::vector<std::string>& ignored, bool mirror);

// Duration notation: "0" for zero, otherwise as 1h30m0s, 1m30s, 1.5s, 500ms, 2µs, 7ns.
std::string format_duration(std::chrono::nanoseconds value);
// Parses signed decimal numbers with units (ns, us, µs, ms, s, m, h); "0" needs none.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace tk
