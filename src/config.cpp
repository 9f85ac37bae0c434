#include "config.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "log.h"
#include "path.h"
#include "text.h"
#include "url.h"

namespace tk {
namespace {

constexpr std::string_view prefix = "config: ";
constexpr std::string_view masked = "*****";

// A message must stay on its one log line even when a value or an error text
// holds a line break.
std::string one_line(std::string message) {
    message = replace_all(message, "\n", "\\n");
    return replace_all(message, "\r", "\\r");
}

std::string shown_value(std::string_view name, std::string value) {
    if (is_password_flag(name) && !value.empty()) return std::string(masked);
    // A password may also stand in the server address.
    if (name == "Tavro" || name == "t") return hide_password(value);
    return value;
}

bool read_into(ConfigSource& source, const std::string& path, std::vector<std::string>& chain,
               std::vector<ConfigEntry>& entries, std::vector<std::string>& messages) {
    if (std::find(chain.begin(), chain.end(), path) != chain.end()) {
        std::string list;
        for (const std::string& link : chain) list += (list.empty() ? "" : " ") + link;
        messages.push_back("import recursion found for [" + path + "]: [" + list + "]");
        return false;
    }
    std::string text, error;
    if (!source.read(path, text, error)) {
        messages.push_back(std::move(error));
        return false;
    }
    // Windows editors still begin UTF-8 files with a byte order mark, which would
    // otherwise stick to the first key. A UTF-16 file would read as a line of NUL bytes.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        messages.push_back("config file [" + path + "] is UTF-16 text; it must be UTF-8");
        return false;
    }
    chain.push_back(path);
    struct Leave {
        std::vector<std::string>& chain;
        ~Leave() { chain.pop_back(); }
    } leave{chain};

    std::string_view rest = text;
    for (int number = 1; !rest.empty(); ++number) {
        std::size_t end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string at_line = std::to_string(number);

        if (line.starts_with("#import ")) {
            std::string_view raw = trim(line.substr(7));
            std::optional<std::string> relative = config_value(raw);
            if (!relative) {
                messages.push_back("unclosed string found [" + std::string(raw) + "] at line " +
                                   at_line + " in config file [" + path + "]");
                return false;
            }
            std::string imported;
            if (!resolve_config_path(path, *relative, imported, error)) {
                messages.push_back(std::move(error));
                return false;
            }
            if (!read_into(source, imported, chain, entries, messages)) return false;
            continue;
        }
        if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[')
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            messages.push_back("cannot split [" + std::string(line) + "] at line " + at_line +
                               " into key and value in config file [" + path + "]");
            return false;
        }
        std::string_view raw = trim(line.substr(equals + 1));
        std::optional<std::string> value = config_value(raw);
        if (!value) {
            messages.push_back("unclosed string found [" + std::string(raw) + "] at line " +
                               at_line + " in config file [" + path + "]");
            return false;
        }
        entries.push_back(
            {std::string(trim(line.substr(0, equals))), std::move(*value), path, number});
    }
    return true;
}

// The configuration file's quoting, which config_value reads back: a value that would
// not survive a line of its own (a line break, a comment sign, blanks at an end) in
// double quotes with \\, \n and \" escaped, any other value as it is.
std::string quote_config_value(const std::string& value) {
    bool plain = value.find_first_of("\n#;") == std::string::npos &&
                 (value.empty() || (!is_space(value.front()) && !is_space(value.back())));
    if (plain) return value;
    std::string text = replace_all(value, "\\", "\\\\");
    text = replace_all(text, "\n", "\\n");
    // Built step by step: g++ 12 at -O3 warns falsely about the one-expression form.
    std::string quoted = "\"";
    quoted += replace_all(text, "\"", "\\\"");
    quoted += '"';
    return quoted;
}

// Sets the checked entries in file order and returns the options whose text the
// whole load changed, with their text after it.
std::map<std::string, std::string> apply_entries(FlagSet& flags,
                                                 const std::vector<const ConfigEntry*>& entries) {
    std::map<std::string, std::string> changed;
    std::map<std::string, std::string> at_start;
    for (const ConfigEntry* entry : entries)
        at_start.try_emplace(entry->key, flags.value_text(entry->key).value_or(""));
    for (const ConfigEntry* entry : entries) {
        std::string before = flags.value_text(entry->key).value_or("");
        if (before == entry->value) continue;
        flags.set(entry->key, entry->value);  // checked before; cannot fail
        std::string after = flags.value_text(entry->key).value_or("");
        if (after != before) changed[entry->key] = std::move(after);
    }
    // A field named twice in the file (Tavro, then t) counts only if the load left it
    // other than it found it, and with the value it has now.
    for (auto it = changed.begin(); it != changed.end();) {
        std::string now = flags.value_text(it->first).value_or("");
        if (now == at_start[it->first]) {
            it = changed.erase(it);
        } else {
            it->second = std::move(now);
            ++it;
        }
    }
    return changed;
}

}  // namespace

bool is_http_path(std::string_view path) {
    return starts_with_nocase(path, "http://") || starts_with_nocase(path, "https://");
}

std::optional<std::string> config_value(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.front() != '"') {
        text = text.substr(0, text.find('#'));
        text = text.substr(0, text.find(';'));
        return std::string(trim(text));
    }
    std::size_t last = text.rfind('"');
    if (last == 0) return std::nullopt;
    // Three passes, each over the text that the previous one left.
    std::string value = replace_all(text.substr(1, last - 1), "\\\"", "\"");
    value = replace_all(value, "\\n", "\n");
    return replace_all(value, "\\\\", "\\");
}

bool resolve_config_path(const std::string& base, const std::string& relative,
                         std::string& resolved, std::string& error_message) {
    if (is_http_path(base)) {
        Url base_url, reference;
        std::string error;
        if (!parse_url(base, base_url, error)) {
            error_message = "error when parsing http base path [" + base + "]: " + error;
            return false;
        }
        if (!parse_url(relative, reference, error)) {
            error_message = "error when parsing http rel path [" + relative + "] for base [" +
                            base + "]: " + error;
            return false;
        }
        resolved = render(resolve(base_url, reference));
        return true;
    }
    // On Windows "C:\x", "\\server\share\x" and "C:x" as well: no folder goes in front.
    if (relative.empty() || !is_relative_path(relative) || is_http_path(relative)) {
        resolved = relative;
        return true;
    }
    std::size_t slash = base.rfind('/');
    std::string folder = slash == std::string::npos ? "." : base.substr(0, slash);
    resolved = clean_slash_path(folder + "/" + relative);
    return true;
}

bool read_config(ConfigSource& source, const std::string& path, std::vector<ConfigEntry>& entries,
                 std::vector<std::string>& messages) {
    std::vector<std::string> chain;
    std::vector<ConfigEntry> read;
    if (!read_into(source, path, chain, read, messages)) return false;
    entries.insert(entries.end(), std::make_move_iterator(read.begin()),
                   std::make_move_iterator(read.end()));
    return true;
}

std::string dump(const FlagSet& flags) {
    std::string text;
    for (const std::string& name : flags.names()) {
        if (name == "config" || name == "dumpflags") continue;
        const Flag* flag = flags.find(name);
        std::string value = shown_value(name, flags.value_text(name).value_or(""));
        text += name + " = " + quote_config_value(value) + "  # " +
                replace_all(flag->usage, "\n", "\n    # ") + "\n";
    }
    return text;
}

std::string dump(const Options& options) {
    return options.inspect([](const FlagSet& flags) { return dump(flags); });
}

ConfigLoader::ConfigLoader(Options& options, ConfigSource& source, std::string program)
    : options_(options), source_(source), program_(std::move(program)) {}

LoadResult ConfigLoader::load(const std::string& config) {
    std::lock_guard serial(load_mutex_);
    LoadResult result;
    auto report = [&](std::string message) {
        message = one_line(std::move(message));
        log_line(std::string(prefix) + message);
        result.messages.push_back(std::move(message));
        result.ok = false;
    };
    if (config.empty()) return result;

    std::string path = config;
    if (!config.starts_with("./")) {
        std::string error;
        if (!resolve_config_path(program_, config, path, error)) {
            report(std::move(error));
            return result;
        }
    }
    if (path.empty()) return result;

    std::vector<ConfigEntry> entries;
    std::vector<std::string> messages;
    if (!read_config(source_, path, entries, messages)) {
        for (std::string& message : messages) report(std::move(message));
        return result;
    }

    // As ssh does with a key whose permissions are too open, except that the run goes
    // on: refusing would break runs that worked before.
    for (const ConfigEntry& entry : entries) {
        if (!is_password_flag(entry.key) || entry.value.empty() || warned_.contains(entry.path))
            continue;
        if (std::optional<unsigned> mode = source_.readable_by_others(entry.path)) {
            warned_.insert(entry.path);
            char bits[8];
            std::snprintf(bits, sizeof bits, "%04o", *mode & 07777u);
            log_line(std::string(prefix) +
                     one_line("warning: the password in [" + entry.path +
                              "] can be read by group or others (permissions " + bits +
                              "): make the file readable by its owner "
                              "alone (chmod 600)"));
        }
    }

    // Every entry is checked before any is applied, so that every faulty line is
    // reported and a failed load never shows the run a half-applied file.
    std::vector<std::string> faults;
    std::vector<const ConfigEntry*> to_apply;
    options_.inspect([&](const FlagSet& flags) {
        for (const ConfigEntry& entry : entries) {
            const std::string line = std::to_string(entry.line);
            if (!flags.find(entry.key)) {
                faults.push_back("unknown flag name=[" + entry.key + "] found at line [" + line +
                                 "] of file [" + entry.path + "]");
                continue;
            }
            if (flags.given().contains(entry.key)) continue;
            if (auto error = flags.check(entry.key, entry.value)) {
                faults.push_back("error when parsing flag [" + entry.key + "] value [" +
                                 entry.value + "] at line [" + line + "] of file [" + entry.path +
                                 "]: [" + *error + "]");
                continue;
            }
            to_apply.push_back(&entry);
        }
    });
    for (std::string& fault : faults) report(std::move(fault));
    if (!result.ok) return result;

    // One step under the options' lock: a reader sees the options before the file or
    // after it, never the user of this file with the password of the last one.
    result.changed =
        options_.update([&](FlagSet& flags) { return apply_entries(flags, to_apply); });
    return result;
}

bool ConfigLoader::reread(const std::string& config) {
    LoadResult result = load(config);
    if (!result.ok) return false;
    if (result.changed.empty()) return true;
    std::string list;
    for (const auto& [name, value] : result.changed)
        list += (list.empty() ? "" : " ") + name + ":" + shown_value(name, value);
    log_line(std::string(prefix) +
             one_line("read updated config. Modified flags are: map[" + list + "]"));
    return true;
}

}  // namespace tk
