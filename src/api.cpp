#include "api.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <utility>

#include "json_reader.h"
#include "text.h"

namespace tk {
namespace {

using json = nlohmann::ordered_json;
using Kind = JsonReader::Kind;

// The mark of a number that no double holds, kept as its text in a binary value: `Err`
// is printed as the server wrote it, such a number included.
constexpr std::uint8_t number_text_subtype = 'N';

bool is_number_text(const json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == number_text_subtype;
}

// A number as a whole reply parsed at once holds it: an integer without a sign as an
// unsigned one, with a sign as a signed one, anything else as a double, and one that a
// double cannot hold either as its text.
void read_number(std::string_view text, json& value) {
    // Up to 18 digits always fit, so plain integers, by far the most common, take the
    // short way.
    bool negative = !text.empty() && text.front() == '-';
    if (text.size() - negative <= 18 && text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t number = 0;
        std::from_chars(text.data(), text.data() + text.size(), number);
        if (negative)
            value = number;
        else
            value = static_cast<std::uint64_t>(number);
        return;
    }
    value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        value = json::binary(json::binary_t::container_type(text.begin(), text.end()),
                             number_text_subtype);
}

// Reads the next value whole.
void read_any(JsonReader& in, json& value) {
    in.keep();
    switch (in.peek()) {
        case Kind::object: {
            value = json::object();
            in.enter_object();
            std::string key;
            while (in.next_member(key)) {
                // A repeated key keeps its first place and takes the later value, as
                // the printed form of `Err` always showed it.
                read_any(in, value[key]);
            }
            return;
        }
        case Kind::array:
            value = json::array();
            in.enter_array();
            while (in.next_element()) read_any(in, value.emplace_back());
            return;
        case Kind::string: {
            std::string text;
            in.read_string(text);
            value = std::move(text);
            return;
        }
        case Kind::number: return read_number(in.read_number(), value);
        case Kind::boolean: value = in.read_boolean(); return;
        case Kind::null:
            in.read_null();
            value = nullptr;
            return;
        case Kind::invalid: return;
    }
}

void append_compact(const json& value, std::string& out) {
    auto dumped = [](const json& scalar) {
        return scalar.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    if (is_number_text(value)) {
        out.append(value.get_binary().begin(), value.get_binary().end());
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!std::exchange(first, false)) out += ',';
            out += dumped(json(key));
            out += ':';
            append_compact(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const json& element : value) {
            if (!std::exchange(first, false)) out += ',';
            append_compact(element, out);
        }
        out += ']';
    } else {
        out += dumped(value);
    }
}

// Reads the value of one member into its field when it fits, and skips it otherwise.
struct Member {
    std::string_view name;
    std::function<void(JsonReader&)> fill;
};

// Members are filled in the reply's order, so that the later of two keys that differ
// only in letter case wins; keys of no member are skipped unread.
void decode_members(JsonReader& in, const std::vector<Member>& members) {
    if (in.peek() != Kind::object) return in.skip();
    in.enter_object();
    std::string key;
    while (in.next_member(key)) {
        auto member = std::find_if(members.begin(), members.end(),
                                   [&key](const Member& m) { return equals_nocase(key, m.name); });
        if (member == members.end())
            in.skip();
        else
            member->fill(in);
    }
}

Member text_member(std::string_view name, std::string& field) {
    return {name, [&field](JsonReader& in) {
                if (in.peek() != Kind::string) return in.skip();
                in.read_string(field);
            }};
}

Member switch_member(std::string_view name, bool& field) {
    return {name, [&field](JsonReader& in) {
                if (in.peek() == Kind::boolean)
                    field = in.read_boolean();
                else
                    in.skip();
            }};
}

Member json_member(std::string_view name, json& field) {
    return {name, [&field](JsonReader& in) {
                json value;
                read_any(in, value);
                field = std::move(value);
            }};
}

// A list replaces the one before it as a whole, and a null empties it.
template <class T, class Decode>
Member list_member(std::string_view name, std::vector<T>& field, Decode decode) {
    return {name, [&field, decode](JsonReader& in) {
                Kind kind = in.peek();
                if (kind == Kind::null) {
                    in.read_null();
                    field.clear();
                    return;
                }
                if (kind != Kind::array) return in.skip();
                std::vector<T> entries;
                in.enter_array();
                while (in.next_element()) decode(in, entries.emplace_back());
                field = std::move(entries);
            }};
}

// The file list is the one reply that comes in thousands of entries, so its items are
// matched directly instead of through a table of members. An entry that is not an
// object stays blank, like one whose members are all missing.
void decode_item(JsonReader& in, GetFilesItem& item) {
    in.keep();
    if (in.peek() != Kind::object) return in.skip();
    static constexpr std::string_view names[] = {"Id",   "Folder",    "Filename",
                                                 "Size", "IsPreview", "IdTable"};
    std::string* fields[] = {&item.Id,   &item.Folder,    &item.Filename,
                             &item.Size, &item.IsPreview, &item.IdTable};
    in.enter_object();
    std::string key;
    while (in.next_member(key)) {
        std::size_t i = 0;
        while (i < std::size(names) && !equals_nocase(key, names[i])) ++i;
        if (i == std::size(names) || in.peek() != Kind::string) {
            in.skip();
            continue;
        }
        in.read_string(*fields[i]);
    }
}

// A reply that is not sound JSON as a whole fills nothing.
template <class Record>
Record finished(JsonReader& in, Record record) {
    return in.finish() ? std::move(record) : Record{};
}

AnswerRet answer_from(JsonReader& in) {
    AnswerRet ret;
    decode_members(in,
                   {switch_member("Success", ret.Success), json_member("Err", ret.Err),
                    list_member("Result", ret.Result, read_any), text_member("Temp", ret.Temp)});
    return finished(in, std::move(ret));
}

GetFilesRet getfiles_from(JsonReader& in) {
    GetFilesRet ret;
    decode_members(in,
                   {switch_member("Success", ret.Success), json_member("Err", ret.Err),
                    list_member("Result", ret.Result, decode_item), text_member("Temp", ret.Temp)});
    return finished(in, std::move(ret));
}

CreateBackupRet createbackup_from(JsonReader& in) {
    CreateBackupRet ret;
    decode_members(
        in, {switch_member("Success", ret.Success), json_member("Err", ret.Err),
             list_member("Result", ret.Result, read_any), text_member("Filename", ret.Filename),
             text_member("BackupUrl", ret.BackupUrl), text_member("Temp", ret.Temp)});
    return finished(in, std::move(ret));
}

std::optional<bool> login_from(JsonReader& in) {
    std::optional<bool> success;
    bool object = in.peek() == Kind::object;
    if (!object) {
        in.skip();
    } else {
        in.enter_object();
        std::string key;
        while (in.next_member(key)) {
            if (key == "success" && in.peek() == Kind::boolean) {
                success = in.read_boolean();
                continue;
            }
            if (key == "success") success.reset();
            in.skip();
        }
    }
    if (!in.finish() || !object) return std::nullopt;
    return success;
}

}  // namespace

AnswerRet decode_answer(std::string_view body) {
    JsonReader in(body);
    return answer_from(in);
}

AnswerRet decode_answer(ReplyBody body) {
    JsonReader in(*body);
    return answer_from(in);
}

GetFilesRet decode_getfiles(std::string_view body) {
    JsonReader in(body);
    return getfiles_from(in);
}

GetFilesRet decode_getfiles(ReplyBody body) {
    JsonReader in(*body);
    return getfiles_from(in);
}

CreateBackupRet decode_createbackup(std::string_view body) {
    JsonReader in(body);
    return createbackup_from(in);
}

CreateBackupRet decode_createbackup(ReplyBody body) {
    JsonReader in(*body);
    return createbackup_from(in);
}

std::optional<bool> decode_login(std::string_view body) {
    JsonReader in(body);
    return login_from(in);
}

std::optional<bool> decode_login(ReplyBody body) {
    JsonReader in(*body);
    return login_from(in);
}

std::string err_text(const json& err) {
    if (err.is_null()) return "<nil>";
    if (err.is_string()) return err.get<std::string>();
    std::string text;
    append_compact(err, text);
    return text;
}

std::string getapi(const Url& baseurl, std::string_view command) {
    std::string address = render(baseurl);
    address += "api/";
    address += command;
    return address;
}

}  // namespace tk
