// The decoding of the server's reply records. The input is one reply body, decoded
// as each of the records.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"
#include "check.h"
#include "json_reader.h"

namespace {

// The records keep the reply's key order, so the harness compares in the same type.
using json = nlohmann::ordered_json;

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool holds_number_text(const json& value) {
    if (value.is_binary()) return true;
    if (!value.is_structured()) return false;
    return std::any_of(value.begin(), value.end(), holds_number_text);
}

// Shown as the "ERROR: " line: a string as it stands, null as "<nil>", anything else
// as JSON that reads back as the same value. A number beyond the range of a double
// is kept as its text, which no strict parser reads; such a value must at least come
// back through the decoder itself.
void check_err_text(const json& err) {
    std::string text = tk::err_text(err);
    if (err.is_string()) {
        FUZZ_EXPECT(text == err.get<std::string>(), {"err", compact(err)}, {"text", text});
    } else if (err.is_null()) {
        FUZZ_EXPECT(text == "<nil>", {"text", text});
    } else if (holds_number_text(err)) {
        json back = tk::decode_answer("{\"Err\":" + text + "}").Err;
        FUZZ_EXPECT(back == err, {"text", text}, {"read back", tk::err_text(back)});
    } else {
        json back = json::parse(text, nullptr, false);
        FUZZ_EXPECT(back == err, {"err", compact(err)}, {"text", text});
    }
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Ill-formed UTF-8 and unpaired surrogate escapes read as U+FFFD, which a strict parse
// refuses; the checks that compare with one hold for bodies free of both. nlohmann's
// parser takes a NUL byte for the end of its input, even when it is given the length,
// so it would accept a whole value followed by a NUL and anything at all: a body with
// a NUL is left to the check that it fills nothing.
bool is_plain(std::string_view body) {
    return std::none_of(body.begin(), body.end(), [](char c) { return c & 0x80 || c == 0; }) &&
           body.find("\\ud") == std::string_view::npos &&
           body.find("\\uD") == std::string_view::npos;
}

// What a strict parser makes of a body: whether it is JSON, how deeply it nests, and
// whether it stopped at a number beyond the range of a double, which the decoder
// must take as a valid value.
struct Probe : nlohmann::json_sax<json> {
    bool number_float(double, const string_t&) override { return true; }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        huge_number = error.id == 406;
        return false;
    }
    bool open() {
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    std::size_t depth = 0, deepest = 0;
    bool huge_number = false;
};

// The members of a top-level object in the order of the body, repeated keys included.
std::vector<std::pair<std::string, json>> members_in_order(std::string_view body) {
    std::vector<std::pair<std::string, json>> members;
    std::string key;
    // Depth 1 is the top-level object's own: its keys, its scalar values, and the ends
    // of the lists and objects that are its values.
    auto keep = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth != 1) return true;
        if (event == json::parse_event_t::key) key = parsed.get<std::string>();
        if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
            event == json::parse_event_t::array_end)
            members.emplace_back(key, parsed);
        return true;
    };
    (void)json::parse(body, keep, false);
    return members;
}

// The envelope by its rules, from a strict parse of a body that is JSON: members
// matched without regard to case, the later key winning, a value of another type
// skipped, a null leaving a switch or a text as it was and emptying a list.
void check_envelope(std::string_view body, const tk::AnswerRet& answer) {
    json reply = json::parse(body, nullptr, false);
    tk::AnswerRet expected;
    if (reply.is_object()) {
        for (auto& [key, value] : members_in_order(body)) {
            if (same_letters(key, "success") && value.is_boolean())
                expected.Success = value.get<bool>();
            if (same_letters(key, "err")) expected.Err = value;
            if (same_letters(key, "temp") && value.is_string())
                expected.Temp = value.get<std::string>();
            if (same_letters(key, "result") && value.is_null()) expected.Result.clear();
            if (same_letters(key, "result") && value.is_array())
                expected.Result.assign(value.begin(), value.end());
        }
    }
    FUZZ_EXPECT(answer.Success == expected.Success, {"body", body});
    FUZZ_EXPECT(answer.Err == expected.Err, {"body", body}, {"err", compact(answer.Err)},
                {"expected", compact(expected.Err)});
    FUZZ_EXPECT(answer.Temp == expected.Temp, {"body", body});
    FUZZ_EXPECT(answer.Result == expected.Result, {"body", body});
}

// A body as it arrives over the network, in pieces of a few bytes.
struct Pieces : tk::ReadableStream {
    Pieces(std::string_view text, std::size_t piece) : text(text), piece(piece) {}
    tk::ReadResult Read(std::span<char> buffer) override {
        std::size_t n = std::min({buffer.size(), piece, text.size()});
        std::copy_n(text.data(), n, buffer.data());
        text.remove_prefix(n);
        return {n, text.empty() ? tk::ReadStatus::end : tk::ReadStatus::ok, {}};
    }
    std::string_view text;
    std::size_t piece;
};

bool same_items(const tk::GetFilesRet& a, const tk::GetFilesRet& b) {
    if (a.Success != b.Success || a.Err != b.Err || a.Temp != b.Temp ||
        a.Result.size() != b.Result.size())
        return false;
    for (std::size_t i = 0; i < a.Result.size(); ++i) {
        const tk::GetFilesItem& x = a.Result[i];
        const tk::GetFilesItem& y = b.Result[i];
        if (x.Id != y.Id || x.Folder != y.Folder || x.Filename != y.Filename || x.Size != y.Size ||
            x.IsPreview != y.IsPreview || x.IdTable != y.IdTable)
            return false;
    }
    return true;
}

// "#huge#" A \x01 B \x01 C: the body A, then B again and again, then C, to a size a few
// bytes either side of the limit, so that the size rule and the memory that a body of
// many small entries takes are reached without inputs of that size.
std::string grown(std::string_view input) {
    std::vector<std::string_view> parts = tk::fuzz::split(input, '\x01', 3);
    while (parts.size() < 3) parts.emplace_back();
    std::string_view unit = parts[1].empty() ? std::string_view(" ") : parts[1];
    std::size_t target = tk::max_reply_bytes - 8 + input.size() % 17;
    std::string body(parts[0]);
    body.reserve(target + unit.size());
    while (body.size() + parts[2].size() < target) body.append(unit);
    body.resize(std::max(target, parts[0].size() + parts[2].size()) - parts[2].size());
    return body.append(parts[2]);
}

// The typed file list must survive being written back with its keys in capitals,
// which the case-blind matching has to read as the same members.
void check_items_reencoded(const tk::GetFilesRet& files) {
    json list = json::array();
    for (const tk::GetFilesItem& item : files.Result)
        list.push_back({{"ID", item.Id},
                        {"FOLDER", item.Folder},
                        {"FILENAME", item.Filename},
                        {"SIZE", item.Size},
                        {"ISPREVIEW", item.IsPreview},
                        {"IDTABLE", item.IdTable}});
    json body = {{"success", files.Success}, {"result", list}, {"temp", files.Temp}};
    // A number text in `Err` is written by the code under test, as nothing else can.
    std::string err = holds_number_text(files.Err) ? tk::err_text(files.Err) : compact(files.Err);
    std::string text = compact(body);
    text.insert(text.size() - 1, ",\"ERR\":" + err);
    tk::GetFilesRet again = tk::decode_getfiles(text);
    bool same = again.Success == files.Success && again.Err == files.Err &&
                again.Temp == files.Temp && again.Result.size() == files.Result.size();
    for (std::size_t i = 0; same && i < files.Result.size(); ++i) {
        const tk::GetFilesItem& a = files.Result[i];
        const tk::GetFilesItem& b = again.Result[i];
        same = a.Id == b.Id && a.Folder == b.Folder && a.Filename == b.Filename &&
               a.Size == b.Size && a.IsPreview == b.IsPreview && a.IdTable == b.IdTable;
    }
    FUZZ_EXPECT(same, {"written back", text});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tk::fuzz::as_text(data, size);
    constexpr std::string_view huge_mark = "#huge#";
    std::string huge;
    if (input.starts_with(huge_mark)) huge = grown(input.substr(huge_mark.size()));
    std::string_view body = input.starts_with(huge_mark) ? std::string_view(huge) : input;

    tk::AnswerRet answer;
    tk::GetFilesRet files;
    tk::CreateBackupRet backup;
    try {
        // A grown body takes long to decode: only the two records whose lists can grow
        // with it, one of entries and one of any values.
        answer = tk::decode_answer(body);
        files = tk::decode_getfiles(body);
        if (!huge.empty()) {
            bool filled = answer.Success || !answer.Result.empty() || !files.Result.empty();
            if (body.size() > tk::max_reply_bytes)
                FUZZ_EXPECT(!filled, {"size", std::to_string(body.size())});
            return 0;
        }
        backup = tk::decode_createbackup(body);
    } catch (const std::exception& error) {
        FUZZ_EXPECT(false && "decoding threw", {"what", error.what()});
    }
    bool empty = !answer.Success && answer.Err.is_null() && answer.Result.empty() &&
                 answer.Temp.empty() && backup.Filename.empty() && backup.BackupUrl.empty() &&
                 files.Result.empty();
    if (body.size() > tk::max_reply_bytes)
        FUZZ_EXPECT(empty, {"size", std::to_string(body.size())});

    // One envelope, read alike by every record.
    FUZZ_EXPECT(answer.Success == files.Success && answer.Success == backup.Success);
    FUZZ_EXPECT(answer.Err == files.Err && answer.Err == backup.Err,
                {"answer", compact(answer.Err)}, {"files", compact(files.Err)},
                {"backup", compact(backup.Err)});
    FUZZ_EXPECT(answer.Temp == files.Temp && answer.Temp == backup.Temp);
    FUZZ_EXPECT(answer.Result == backup.Result);

    // Pieces as small as a byte read as the whole body does.
    Pieces pieces(body, size % 7 + 1);
    tk::GetFilesRet streamed = tk::decode_getfiles(std::make_unique<Pieces>(pieces));
    FUZZ_EXPECT(same_items(files, streamed), {"body", body});

    // No JSON text holds a NUL byte: not between tokens, not raw inside a string.
    if (body.find('\0') != std::string_view::npos) FUZZ_EXPECT(empty, {"body", body});

    Probe probe;
    bool strict = is_plain(body) && json::sax_parse(body, &probe);
    if (is_plain(body) && probe.deepest > tk::max_reply_depth) FUZZ_EXPECT(empty, {"body", body});
    if (is_plain(body) && !strict && !probe.huge_number) FUZZ_EXPECT(empty, {"body", body});
    if (strict && probe.deepest <= tk::max_reply_depth) {
        check_envelope(body, answer);
        // A strict parse holds every value, so no list was dropped for a huge number.
        FUZZ_EXPECT(answer.Result.size() == files.Result.size());
        for (std::size_t i = 0; i < answer.Result.size(); ++i) {
            const tk::GetFilesItem& item = files.Result[i];
            bool blank = item.Id.empty() && item.Folder.empty() && item.Filename.empty() &&
                         item.Size.empty() && item.IsPreview.empty() && item.IdTable.empty();
            if (!answer.Result[i].is_object())
                FUZZ_EXPECT(blank, {"entry", compact(answer.Result[i])});
        }
    }

    check_err_text(answer.Err);
    check_items_reencoded(files);
    return 0;
}
