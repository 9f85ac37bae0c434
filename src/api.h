// The server's API: endpoint addresses, and the JSON reply records with their decoding.
// Requests go through session.h.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream.h"
#include "url.h"

namespace tk {

// The reply envelope of every command but the login.
struct AnswerRet {
    bool Success = false;
    nlohmann::ordered_json Err;  // null when missing
    std::vector<nlohmann::ordered_json> Result;
    std::string Temp;
};

// One entry of the file list; the server sends every member as a JSON string.
struct GetFilesItem {
    std::string Id;
    std::string Folder;
    std::string Filename;
    std::string Size;
    std::string IsPreview;
    std::string IdTable;
};

struct GetFilesRet {
    bool Success = false;
    nlohmann::ordered_json Err;
    std::vector<GetFilesItem> Result;
    std::string Temp;
};

struct CreateBackupRet {
    bool Success = false;
    nlohmann::ordered_json Err;
    std::vector<nlohmann::ordered_json> Result;
    std::string Filename;
    std::string BackupUrl;
    std::string Temp;
};

// Decoding: keys match member names without regard to case, and when two keys name
// one member the later one wins. A member whose JSON value does not fit (another type)
// is skipped, and a null leaves a text or a switch as it was and empties a list. The
// members of any JSON value (`Err`, the untyped `Result`) hold every value, a number
// beyond the range of a double as its text. Keys of no member are not read at all. A body
// that is not JSON, nests deeper than max_reply_depth, exceeds max_reply_bytes or
// would keep more than max_reply_values fills nothing. The overloads that take the
// whole body as text are used by tests and the fuzzers.
AnswerRet decode_answer(std::string_view body);
AnswerRet decode_answer(ReplyBody body);
GetFilesRet decode_getfiles(std::string_view body);
GetFilesRet decode_getfiles(ReplyBody body);
CreateBackupRet decode_createbackup(std::string_view body);
CreateBackupRet decode_createbackup(ReplyBody body);

// `Err` as the "ERROR: " line shows it: a string as its text, null as "<nil>", any
// other value as compact JSON, a number beyond the range of a double as it was written.
std::string err_text(const nlohmann::ordered_json& err);

// The canonical text of `baseurl`, then "api/", then the command, nothing escaped.
std::string getapi(const Url& baseurl, std::string_view command);

// The login reply's "success" member, its name matched exactly, the last one when it is
// repeated; nothing when the body is not a JSON object (under the same limits) whose
// "success" is a boolean. Its other members are not read. The text overload is used by
// tests.
std::optional<bool> decode_login(std::string_view body);
std::optional<bool> decode_login(ReplyBody body);

}  // namespace tk
