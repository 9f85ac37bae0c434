/*
 * Has the server create a database backup, streams it into a pending file in the store's "backup"
 * folder, commits that file and then asks the server to delete its own copy. The first reply
 * drives the rest: its Filename names the local file, ends the download address and identifies the
 * copy to delete. The order matters, since deletion may only follow a committed local file.
 */
#include "backup.h"

#include <cstdio>

#include "api.h"
#include "console.h"
#include "http.h"
#include "log.h"
#include "path.h"
#include "run_state.h"
#include "session.h"
#include "store.h"
#include "text.h"
#include "transfer.h"

namespace tk {
namespace {

std::string download_address(const Url& baseurl, const CreateBackupRet& reply) {
    std::string_view folder = reply.BackupUrl;
    while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
    return baseurl.scheme + "://" + baseurl.host + "/" + std::string(folder) + "/" + reply.Filename;
}

}  // namespace

void createbackup(Run& run) {
    console_write("Creating the database backup\n");

    CreateBackupRet reply =
        decode_createbackup(envelope_get(*run.client, getapi(run.baseurl, "createbackup")));
    if (!reply.Success) throw Fatal{join_values({"ERROR: ", err_text(reply.Err)})};

    std::string folder = path_join({run.store.storagepath(), "backup"});
    if (std::optional<std::string> failure = run.store.make_folders(folder))
        throw Fatal{.line = join_values({"Cannot create backup folder", folder}),
                    .reason = *failure};

    std::string local = folder + path_separator + reply.Filename;
    PendingFile pending;
    // The server names the file; it must stay a plain name directly in the folder.
    if (!is_plain_element(reply.Filename) || !pending.open(local))
        throw Fatal{join_values({"Cannot create ", local})};

    std::string address = download_address(run.baseurl, reply);
    Url parsed;
    std::string parse_error;
    // Parsing only checks the address before the request; the request itself takes the text.
    if (!parse_url(address, parsed, parse_error))
        throw Fatal{join_values({"Cannot download ", address})};
    {
        Sent sent = run.client->get(address);
        if (!sent.response || sent.response->status() != 200)
            throw Fatal{.line = join_values({"Cannot download ", address}),
                        .reason = download_refusal(reply.Filename, sent)};
        std::int64_t declared = lenient_int(sent.response->header("Content-Length").value_or(""));
        DwnProgress progress(*sent.response, local, declared);
        CopyResult copied = copy_stream(progress, pending.file());
        // A stream that ends cleanly still fails if its length differs: 990 bytes written against
        // 1000 declared is an error.
        if (!copied.complete || copied.written != declared)
            throw Fatal{
                .line = join_values({"ERROR download backup", local}),
                .reason = copy_failure(reply.Filename, pending.temporary(), copied, declared)};
        if (!pending.close()) throw Fatal{join_values({"Cannot create ", local})};
        // Only a name that outlives a power cut counts as stored: the server deletes
        // its copy next.
        run.store.commit_backup(std::move(pending), join_values({"Download backup: ", local}));
    }

    AnswerRet deleted = decode_answer(envelope_post(*run.client, getapi(run.baseurl, "delbackup"),
                                                    "filename=" + form_escape(reply.Filename)));
    // Only logged, because the backup is already stored locally.
    if (!deleted.Success) log_values({"Cannot delete: ", reply.Filename});
}

}  // namespace tk
