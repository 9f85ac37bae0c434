/*
 * Turns command-line arguments and named text values into typed settings, and turns the settings
 * back into text. Each flag holds a pointer to a string, a bool or a duration inside AppFlags or
 * LoaderFlags, so FlagSet writes a setting in place and two names can share one variable. The type
 * behind that pointer picks the conversion, which for durations is parse_duration and
 * format_duration. Options owns the settings and the flags that point into them, registers the
 * flags on construction, and holds its mutex during each later call, since FlagSet itself takes no
 * lock.
 */
#include "options.h"

#include <cstdint>
#include <limits>

#include "path.h"
#include "text.h"

namespace tk {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the pointer type a flag holds.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The value that `text` stands for in a flag bound to `variable`, or the parser's error.
std::optional<FlagValue> parse_value(const FlagVariable& variable, std::string_view text) {
    // The pointers only select the type here; nothing is read or written through them, which lets
    // FlagSet::check use this without touching a setting. A string flag accepts any text, even an
    // empty one.
    return std::visit(
        Overloaded{
            [&](std::string*) -> std::optional<FlagValue> { return std::string(text); },
            [&](bool*) -> std::optional<FlagValue> {
                if (auto word = parse_bool_word(text)) return *word;
                return std::nullopt;
            },
            [&](std::chrono::nanoseconds*) -> std::optional<FlagValue> {
                if (auto duration = parse_duration(text)) return *duration;
                return std::nullopt;
            },
        },
        variable);
}

// Returns an error text, or nullopt on success. The conversion comes first, so a text that does
// not parse leaves the variable as it was.
std::optional<std::string> assign(const Flag& flag, std::string_view text) {
    std::optional<FlagValue> value = parse_value(flag.variable, text);
    if (!value) return "parse error";
    // The std::get cannot miss: parse_value visited the same variant and returned the type its
    // pointer points to. The flag may be const because the write goes through the pointer it
    // holds.
    std::visit(
        [&](auto* variable) {
            *variable = std::get<std::remove_pointer_t<decltype(variable)>>(*value);
        },
        flag.variable);
    return std::nullopt;
}

std::string text_of(const Flag& flag) {
    return std::visit(
        Overloaded{
            [](const std::string* text) { return *text; },
            [](const bool* on) { return std::string(*on ? "true" : "false"); },
            [](const std::chrono::nanoseconds* duration) { return format_duration(*duration); },
        },
        flag.variable);
}

}  // namespace

void FlagSet::add(Flag flag) {
    // The key is a copy taken before the flag is moved into the container. Adding a name a second
    // time replaces the earlier flag.
    std::string name = flag.name;
    flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::add_text(std::string& variable, std::string name, std::string usage) {
    add({std::move(name), std::move(usage), &variable});
}

void FlagSet::add_switch(bool& variable, std::string name, std::string usage) {
    add({std::move(name), std::move(usage), &variable});
}

void FlagSet::add_duration(std::chrono::nanoseconds& variable, std::string name,
                           std::string usage) {
    add({std::move(name), std::move(usage), &variable});
}

// Null for an unknown name. The pointer leads into flags_, so it is for use at once, before
// another add can replace the flag.
const Flag* FlagSet::find(std::string_view name) const {
    auto it = flags_.find(name);
    return it == flags_.end() ? nullptr : &it->second;
}

std::optional<std::string> FlagSet::value_text(std::string_view name) const {
    const Flag* flag = find(name);
    if (!flag) return std::nullopt;
    return text_of(*flag);
}

// Gives the same errors as set for the same input, but stores nothing.
std::optional<std::string> FlagSet::check(std::string_view name, std::string_view value) const {
    const Flag* flag = find(name);
    if (!flag) return "no such flag -" + std::string(name);
    if (!parse_value(flag->variable, value)) return "parse error";
    return std::nullopt;
}

// Leaves given_ alone, so given() keeps telling which flags parse met, whatever is set by name
// afterwards.
std::optional<std::string> FlagSet::set(std::string_view name, std::string_view value) {
    const Flag* flag = find(name);
    if (!flag) return "no such flag -" + std::string(name);
    return assign(*flag, value);
}

std::vector<std::string> FlagSet::names() const {
    std::vector<std::string> names;
    for (const auto& [name, flag] : flags_) names.push_back(name);
    return names;
}

// Has to match the two names under which register_options binds app.pass; a flag renamed there
// must be renamed here too.
bool is_password_flag(std::string_view name) { return name == "Psw" || name == "p"; }

// Works from left to right and stops at the first argument that is not a flag. A repeated flag
// overwrites its earlier value. On an error the flags before the faulty argument have already been
// assigned, and the outcome still carries the values recorded up to then.
ParseOutcome FlagSet::parse(std::span<const std::string> args) {
    ParseOutcome outcome;
    auto fail = [&outcome](std::string message) {
        outcome.ok = false;
        outcome.message = std::move(message);
        return std::move(outcome);
    };
    auto ignore_from = [&outcome, args](std::size_t first) {
        outcome.ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    };
    for (std::size_t i = 0; i < args.size();) {
        const std::string& arg = args[i];
        // A lone "-" counts as an ordinary argument and ends the options. It stays in the ignored
        // list, whereas "--" is dropped and only what follows it is listed.
        if (arg.size() < 2 || arg[0] != '-') {
            ignore_from(i);
            break;
        }
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options
                ignore_from(i + 1);
                break;
            }
        }
        std::string name = arg.substr(dashes);
        // Refuses "---x" and "-=x". As the name cannot start with an equals sign, the search for
        // one below can begin at its second character.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + arg);
        ++i;

        std::optional<std::string> value;
        // Records where the value stands in args; i has already moved on, hence i - 1. For
        // "--User=bob" the offset is 2 + 4 + 1 = 7, the position of the "b". A value in an
        // argument of its own gets that argument's index and offset 0.
        ArgumentValue place{{}, i - 1, 0};
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            place.offset = dashes + eq + 1;
        }
        const Flag* flag = find(name);
        if (!flag) {
            // The empty message tells a request for help from a real error. With the flags of
            // register_options "h" is defined and found above, so only "-help" ends up here.
            if (name == "help" || name == "h") return fail("");
            return fail("flag provided but not defined: -" + name);
        }
        // A switch never takes the next argument as its value. In "-m false -l x" the switch
        // becomes true, "false" ends the options, and "-l x" is ignored with it; turning it off
        // takes "-m=false".
        if (std::holds_alternative<bool*>(flag->variable)) {
            std::string word = value.value_or("true");
            if (auto error = assign(*flag, word))
                return fail("invalid boolean value " + quote_c_literal(word) + " for -" + name +
                            ": " + *error);
        } else {
            // The next argument is taken whatever it looks like, so "-s -l" sets the storage path
            // to "-l".
            if (!value && i < args.size()) {
                place.index = i;
                value = args[i++];
            }
            if (!value) return fail("flag needs an argument: -" + name);
            place.name = name;
            // Recorded before the conversion, so the place of a value that fails to parse is in
            // the outcome too.
            outcome.values.push_back(std::move(place));
            if (auto error = assign(*flag, *value))
                return fail("invalid value " + quote_c_literal(*value) + " for flag -" + name +
                            ": " + *error);
        }
        // Holds the name as typed: "-u" adds "u" and not "User", although both set the same
        // variable.
        given_.insert(name);
    }
    return outcome;
}

std::string FlagSet::usage() const {
    std::string text = "Usage of " + program_ + ":\n";
    for (const auto& [name, flag] : flags_) {
        // The text after the equals sign depends on the flag's type alone and not on the variable,
        // so parsing does not change this output.
        std::string fallback = std::visit(Overloaded{
                                              [](std::string*) { return "\"\""; },
                                              [](bool*) { return "false"; },
                                              [](std::chrono::nanoseconds*) { return "0"; },
                                          },
                                          flag.variable);
        text += "  -" + name + "=" + fallback + ": " + flag.usage + "\n";
    }
    return text;
}

// Both names point at one variable, so setting either changes what value_text returns for both.
void FlagParam(FlagSet& set, std::string& variable, std::string_view shorthand,
               std::string_view name, std::string_view usage) {
    set.add_text(variable, std::string(name), std::string(usage));
    set.add_text(variable, std::string(shorthand), std::string(usage) + " (shorthand)");
}

void FlagParam(FlagSet& set, bool& variable, std::string_view shorthand, std::string_view name,
               std::string_view usage) {
    set.add_switch(variable, std::string(name), std::string(usage));
    set.add_switch(variable, std::string(shorthand), std::string(usage) + " (shorthand)");
}

void register_options(FlagSet& set, AppFlags& app, LoaderFlags& loader) {
    set.add_text(loader.config, "config",
                 config_beside_program
                     ? "Path to the configuration file; a relative path is taken from the folder "
                       "of the program itself, one that begins with ./ from the working folder."
                     : "Path to the configuration file; a relative path is taken from the "
                       "working folder.");
    set.add_duration(loader.configUpdateInterval, "configUpdateInterval",
                     "Update interval for re-reading config file set via -config flag. Zero "
                     "disables config file re-reading.");
    set.add_switch(loader.dumpflags, "dumpflags",
                   "Dumps values for all flags defined in the app into stdout in ini-compatible "
                   "syntax and terminates the app.");
    FlagParam(set, app.url, "t", "Tavro", "Tavro URL");
    FlagParam(set, app.login, "u", "User", "Login");
    FlagParam(set, app.pass, "p", "Psw", "Password");
    FlagParam(set, app.storage, "s", "Storage", "Local storage path");
    FlagParam(set, app.log, "l", "Log", "Log file");
    FlagParam(set, app.mirror, "m", "Mirror", "Mirror synchronization");
    FlagParam(set, app.db, "db", "Dbackup", "Backup database");
    FlagParam(set, app.help, "h", "Help", "Open homepage");
}

// The flags keep pointers into app_ and loader_ of this very object, so they are valid only while
// it lives and stays where it is.
Options::Options(std::string program) : flags_(std::move(program)) {
    register_options(flags_, app_, loader_);
}

// Returns a copy made under the lock, so the caller sees settings from one moment even if another
// thread calls set_text.
AppFlags Options::snapshot() const {
    std::lock_guard lock(mutex_);
    return app_;
}

LoaderFlags Options::loader() const {
    std::lock_guard lock(mutex_);
    return loader_;
}

ParseOutcome Options::parse(std::span<const std::string> args) {
    std::lock_guard lock(mutex_);
    return flags_.parse(args);
}

std::string Options::usage() const {
    std::lock_guard lock(mutex_);
    return flags_.usage();
}

std::optional<std::string> Options::value_text(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return flags_.value_text(name);
}

std::optional<std::string> Options::set_text(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    return flags_.set(name, value);
}

std::set<std::string> Options::given() const {
    std::lock_guard lock(mutex_);
    return flags_.given();
}

namespace {

// Zero means an unknown or absent unit. Microseconds have three spellings: "us", and the micro
// sign or the Greek letter mu before the "s".
constexpr std::uint64_t nanos_per(std::string_view unit) {
    if (unit == "ns") return 1;
    if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
    if (unit == "ms") return 1000'000;
    if (unit == "s") return 1000'000'000;
    if (unit == "m") return 60 * 1000'000'000ULL;
    if (unit == "h") return 3600 * 1000'000'000ULL;
    return 0;
}

// Writes the fraction of value / 10^precision without trailing zeros.
std::string fraction(std::uint64_t& value, int precision) {
    std::string digits;
    bool significant = false;
    // Takes digits from the low end and leaves the whole part in value, which callers print
    // afterwards. With 1500000 and precision 6 it returns ".5" and leaves 1.
    for (int i = 0; i < precision; ++i) {
        int digit = static_cast<int>(value % 10);
        significant = significant || digit != 0;
        if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
        value /= 10;
    }
    return significant ? "." + digits : "";
}

}  // namespace

// Adds up number and unit pairs: "1h30m" is 3600 s + 1800 s. Each number needs a unit, except that
// a bare "0" is accepted, with or without a sign. An empty text or a sign alone gives nullopt.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    // The magnitude is gathered unsigned up to 2^63, one more than the largest positive count,
    // because the most negative count needs it.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text == "0") return std::chrono::nanoseconds{0};
    if (text.empty()) return std::nullopt;

    std::uint64_t total = 0;
    while (!text.empty()) {
        std::uint64_t whole = 0;
        std::size_t i = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // Tested before the multiplication, so that the product plus a digit still fits in 64
            // unsigned bits.
            if (whole > (limit - 1) / 10) return std::nullopt;
            whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
            if (whole > limit) return std::nullopt;
        }
        bool had_whole = i > 0;
        text.remove_prefix(i);

        std::uint64_t frac = 0;
        double scale = 1;
        bool had_frac = false;
        if (!text.empty() && text[0] == '.') {
            text.remove_prefix(1);
            bool overflowed = false;
            for (i = 0; i < text.size() && is_digit(text[i]); ++i) {
                // The loop runs on without using the digits, so that i still covers them all and
                // they are removed from the text.
                if (overflowed) continue;
                if (frac > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
                    overflowed = true;  // further digits cannot change the result
                    continue;
                }
                frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
                scale *= 10;
            }
            had_frac = i > 0;
            text.remove_prefix(i);
        }
        if (!had_whole && !had_frac) return std::nullopt;

        std::size_t unit_end = 0;
        // A unit reaches to the next digit or point, which is how "h" in "1h30m" ends before the
        // 3.
        while (unit_end < text.size() && text[unit_end] != '.' && !is_digit(text[unit_end]))
            ++unit_end;
        std::uint64_t unit = nanos_per(text.substr(0, unit_end));
        if (unit == 0) return std::nullopt;
        text.remove_prefix(unit_end);

        if (whole > limit / unit) return std::nullopt;
        whole *= unit;
        // In "1.5h" frac is 5 and scale 10, which adds half of 3600 s. The result is cut to whole
        // nanoseconds, so "0.5ns" gives 0.
        if (frac > 0) {
            whole += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                                (static_cast<double>(unit) / scale));
            if (whole > limit) return std::nullopt;
        }
        total += whole;
        if (total > limit) return std::nullopt;
    }
    // Negated while unsigned, so that a total of 2^63 becomes the smallest 64-bit count without
    // signed overflow; the same total without a minus sign is refused below.
    if (negative) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
    if (total > limit - 1) return std::nullopt;
    return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

// Below one second a single unit is used, as in "1.5ms"; from there on seconds, with minutes and
// hours as needed, so 5400 s gives "1h30m0s". The output uses units that parse_duration reads.
std::string format_duration(std::chrono::nanoseconds value) {
    std::int64_t count = value.count();
    if (count == 0) return "0";
    // Negating after the conversion to unsigned also works for the smallest count, whose positive
    // value does not fit in a signed one.
    std::uint64_t u =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string text;
    if (u < 1000'000'000) {
        std::string unit = u < 1000 ? "ns" : u < 1000'000 ? "\xC2\xB5s" : "ms";
        int precision = u < 1000 ? 0 : u < 1000'000 ? 3 : 6;
        // Has to come before u is printed, since fraction divides u down to its whole part.
        std::string frac = fraction(u, precision);
        text = std::to_string(u) + frac + unit;
    } else {
        std::string frac = fraction(u, 9);
        text = std::to_string(u % 60) + frac + "s";
        u /= 60;
        if (u > 0) {
            text = std::to_string(u % 60) + "m" + text;
            u /= 60;
            if (u > 0) text = std::to_string(u) + "h" + text;
        }
    }
    return count < 0 ? "-" + text : text;
}

// Empty when nothing was ignored. Arguments are quoted, so blanks inside one cannot be taken for
// the gap between two.
std::string ignored_arguments_warning(const std::vector<std::string>& ignored, bool mirror) {
    if (ignored.empty()) return {};
    std::string warning = "Warning: the options end before these arguments, which are ignored:";
    bool log_option = false;
    for (const std::string& arg : ignored) {
        warning += ' ';
        warning += quote_c_literal(arg);
        std::string_view name = arg;
        // Reduces "--Log=x" to "Log", accepting one or two dashes as parse does. The test below
        // asks for a leading dash, so a plain "Log" does not count as the option.
        for (int dash = 0; dash < 2 && name.starts_with('-'); ++dash) name.remove_prefix(1);
        name = name.substr(0, name.find('='));
        log_option = log_option || (arg.starts_with('-') && (name == "Log" || name == "l"));
    }
    // The one switch that brings the deletion question back is easily among them, and
    // the configuration file may turn mirror mode on even when the command line does not.
    if (mirror || log_option)
        warning +=
            "; in mirror mode the deletion question depends on -Log, and no -Log among "
            "them took effect";
    return warning;
}

}  // namespace tk
