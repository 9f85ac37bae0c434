// The decoding of the server's reply records. The input is one reply body, decoded
// as each of the records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.h"
#include "check.h"

namespace {

// The records keep the reply's key order, so the harness compares in the same type.
using json = nlohmann::ordered_json;

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Shown as the "ERROR: " line: a string as it stands, null as "<nil>", anything else
// as JSON that reads back as the same value.
void check_err_text(const json& err) {
    std::string text = tk::err_text(err);
    if (err.is_string()) {
        FUZZ_EXPECT(text == err.get<std::string>(), {"err", compact(err)}, {"text", text});
    } else if (err.is_null()) {
        FUZZ_EXPECT(text == "<nil>", {"text", text});
    } else {
        json back = json::parse(text, nullptr, false);
        FUZZ_EXPECT(back == err, {"err", compact(err)}, {"text", text});
    }
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Ill-formed UTF-8 and unpaired surrogate escapes read as U+FFFD, which a strict parse
// refuses; the checks that compare with one hold for bodies free of both.
bool is_plain(std::string_view body) {
    return std::none_of(body.begin(), body.end(), [](char c) { return c & 0x80; }) &&
           body.find("\\ud") == std::string_view::npos &&
           body.find("\\uD") == std::string_view::npos;
}

// `Success` comes from the last key that spells it in any letter case and holds a
// boolean: keys of another type are skipped, and so is null.
void check_success(std::string_view body, bool decoded) {
    if (!is_plain(body)) return;
    json reply = json::parse(body, nullptr, false);
    bool expected = false;
    if (reply.is_object())
        for (const auto& [key, value] : reply.items())
            if (same_letters(key, "success") && value.is_boolean()) expected = value.get<bool>();
    FUZZ_EXPECT(decoded == expected, {"body", body});
}

// The typed file list must survive being written back with its keys in capitals,
// which the case-blind matching has to read as the same members.
void check_items_reencoded(const tk::GetFilesRet& files) {
    json list = json::array();
    for (const tk::GetFilesItem& item : files.Result)
        list.push_back({{"ID", item.Id}, {"FOLDER", item.Folder}, {"FILENAME", item.Filename},
                        {"SIZE", item.Size}, {"ISPREVIEW", item.IsPreview},
                        {"IDTABLE", item.IdTable}});
    json body = {{"success", files.Success}, {"ERR", files.Err}, {"result", list},
                 {"temp", files.Temp}};
    std::string text = compact(body);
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
    std::string_view body = tk::fuzz::as_text(data, size);
    tk::AnswerRet answer;
    tk::GetFilesRet files;
    tk::CreateBackupRet backup;
    try {
        answer = tk::decode_answer(body);
        files = tk::decode_getfiles(body);
        backup = tk::decode_createbackup(body);
    } catch (const std::exception& error) {
        FUZZ_EXPECT(false && "decoding threw", {"what", error.what()});
    }

    // One envelope, read alike by every record.
    FUZZ_EXPECT(answer.Success == files.Success && answer.Success == backup.Success);
    FUZZ_EXPECT(answer.Err == files.Err && answer.Err == backup.Err, {"answer", compact(answer.Err)},
                {"files", compact(files.Err)}, {"backup", compact(backup.Err)});
    FUZZ_EXPECT(answer.Temp == files.Temp && answer.Temp == backup.Temp);
    FUZZ_EXPECT(answer.Result == backup.Result && answer.Result.size() == files.Result.size());
    for (std::size_t i = 0; i < answer.Result.size(); ++i) {
        const tk::GetFilesItem& item = files.Result[i];
        bool blank = item.Id.empty() && item.Folder.empty() && item.Filename.empty() &&
                     item.Size.empty() && item.IsPreview.empty() && item.IdTable.empty();
        if (!answer.Result[i].is_object()) FUZZ_EXPECT(blank, {"entry", compact(answer.Result[i])});
    }

    if (is_plain(body) && !json::accept(body)) {
        bool empty = !answer.Success && answer.Err.is_null() && answer.Result.empty() &&
                     answer.Temp.empty() && backup.Filename.empty() && backup.BackupUrl.empty();
        FUZZ_EXPECT(empty);
    }

    check_success(body, answer.Success);
    check_err_text(answer.Err);
    check_items_reencoded(files);
    return 0;
}
