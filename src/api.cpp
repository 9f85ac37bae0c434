#include "api.h"

#include <functional>

#include "text.h"

namespace tk {
namespace {

using json = nlohmann::ordered_json;

struct Member {
    std::string_view name;
    std::function<void(const json&)> fill;  // called only with a value of a fitting type
    std::function<bool(const json&)> fits;
};

// Fills members from an object's keys in the reply's order, so that a later key
// wins when two differ only in letter case.
void decode_members(const json& object, const std::vector<Member>& members) {
    if (!object.is_object()) return;
    for (const auto& [key, value] : object.items()) {
        for (const Member& member : members) {
            if (!equals_nocase(key, member.name)) continue;
            if (member.fits(value)) member.fill(value);
            break;
        }
    }
}

// A JSON null fits every member: it leaves a text or a switch as it was and empties
// a list.
Member text(std::string_view name, std::string& field) {
    return {name, [&field](const json& v) { if (v.is_string()) field = v.get<std::string>(); },
            [](const json& v) { return v.is_string() || v.is_null(); }};
}

Member flag(std::string_view name, bool& field) {
    return {name, [&field](const json& v) { if (v.is_boolean()) field = v.get<bool>(); },
            [](const json& v) { return v.is_boolean() || v.is_null(); }};
}

Member any(std::string_view name, json& field) {
    return {name, [&field](const json& v) { field = v; }, [](const json&) { return true; }};
}

template <class T, class Decode>
Member list(std::string_view name, std::vector<T>& field, Decode decode) {
    return {name,
            [&field, decode](const json& v) {
                field.clear();
                if (!v.is_array()) return;
                field.reserve(v.size());
                for (const json& entry : v) field.push_back(decode(entry));
            },
            [](const json& v) { return v.is_array() || v.is_null(); }};
}

json same(const json& value) { return value; }

// The file list is the one reply that comes in thousands of entries, so its items are
// matched directly instead of through a table of members.
GetFilesItem decode_item(const json& value) {
    GetFilesItem item;
    if (!value.is_object()) return item;
    static constexpr std::string_view names[] = {"Id", "Folder", "Filename", "Size", "IsPreview",
                                                 "IdTable"};
    std::string* fields[] = {&item.Id, &item.Folder, &item.Filename, &item.Size, &item.IsPreview,
                             &item.IdTable};
    for (const auto& [key, member] : value.items()) {
        if (!member.is_string()) continue;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (equals_nocase(key, names[i])) {
                *fields[i] = member.get<std::string>();
                break;
            }
        }
    }
    return item;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The \uXXXX escape at `at` as a number, or -1.
long escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        char c = text[k];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// One badly encoded name must not make a whole page unreadable, and with it every
// later file: ill-formed UTF-8 and unpaired surrogate escapes become U+FFFD, as a
// lenient decoder would read them.
std::string well_formed(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    bool in_string = false;
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < body.size();) {
        auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            ++i;
            continue;
        }
        if (c == '\\') {
            long unit = in_string ? escaped_unit(body, i) : -1;
            bool high = unit >= 0xD800 && unit <= 0xDBFF;
            long low = high ? escaped_unit(body, i + 6) : -1;
            if (high && low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
            } else if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                out.append(body.substr(run, i - run));
                out += "\\ufffd";
                i += 6;
                run = i;
            } else {
                i += 2;
            }
            continue;
        }
        std::size_t length = utf8_length(body, i);
        if (length > 0) {
            i += length;
            continue;
        }
        out.append(body.substr(run, i - run));
        out += replacement;
        run = ++i;
    }
    out.append(body.substr(std::min(run, body.size())));
    return out;
}

json parse(std::string_view body) { return json::parse(well_formed(body), nullptr, false); }

}  // namespace

AnswerRet decode_answer(std::string_view body) {
    AnswerRet ret;
    decode_members(parse(body), {flag("Success", ret.Success), any("Err", ret.Err),
                                 list("Result", ret.Result, same), text("Temp", ret.Temp)});
    return ret;
}

GetFilesRet decode_getfiles(std::string_view body) {
    GetFilesRet ret;
    decode_members(parse(body), {flag("Success", ret.Success), any("Err", ret.Err),
                                 list("Result", ret.Result, decode_item), text("Temp", ret.Temp)});
    return ret;
}

CreateBackupRet decode_createbackup(std::string_view body) {
    CreateBackupRet ret;
    decode_members(parse(body), {flag("Success", ret.Success), any("Err", ret.Err),
                                 list("Result", ret.Result, same), text("Filename", ret.Filename),
                                 text("BackupUrl", ret.BackupUrl), text("Temp", ret.Temp)});
    return ret;
}

std::string err_text(const json& err) {
    if (err.is_null()) return "<nil>";
    if (err.is_string()) return err.get<std::string>();
    return err.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string getapi(const Url& baseurl, std::string_view command) {
    std::string address = render(baseurl);
    address += "api/";
    address += command;
    return address;
}

std::optional<bool> decode_login(std::string_view body) {
    json reply = parse(body);
    if (!reply.is_object()) return std::nullopt;
    auto success = reply.find("success");
    if (success == reply.end() || !success->is_boolean()) return std::nullopt;
    return success->get<bool>();
}

}  // namespace tk
