// Moving files from the server into the store: the progress reporter, the copy
// routine, one file's download and the paged file list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "store.h"
#include "stream.h"

namespace tk {

struct Run;
struct GetFilesItem;
struct Sent;

// Hands reads of the wrapped stream through and prints "Downloading NAME: P%\r" after
// every read that ends with status ok, one that brings no bytes included. A read that
// ends the stream or fails prints nothing, even when it brings the last bytes.
class DwnProgress : public ReadableStream {
public:
    DwnProgress(ReadableStream& stream, std::string name, std::int64_t size)
        : wrapped(stream), filename(std::move(name)), total(size) {}
    ReadResult Read(std::span<char> buffer) override;

    ReadableStream& wrapped;
    std::string filename;
    std::int64_t total;
    std::int64_t current = 0;
};

// What the copy routine did: the bytes written, and whether the stream ended
// cleanly with every byte written (not a read failure or a write failure).
struct CopyResult {
    std::int64_t written = 0;
    bool complete = false;
    // Why it is not complete: the stream's failure text, or the system's error on writing.
    std::string read_error;
    std::error_code write_error;
};

// The reason line before a failed copy's fixed line: the system's error on writing
// `temporary`, the stream's failure, or how many bytes came against the `expected`.
std::string copy_failure(const std::string& name, const std::string& temporary,
                         const CopyResult& copied, std::int64_t expected);
// The reason line before "Cannot download ": the transfer's failure, or the status.
std::string download_refusal(const std::string& name, const Sent& sent);

// Reads `from` in chunks of at most 32768 bytes into `to` until the end of the
// stream, a read failure or a write failure.
CopyResult copy_stream(ReadableStream& from, std::FILE* to);

// Fetches one file of the list (or its preview) into a pending file for `target`,
// making its folder once per run, and checks it; the caller stages it in the store,
// whose commit logs "Download: " and counts it. Throws Fatal on every failure.
PendingFile downloadfile(Run& run, const GetFilesItem& item, const std::string& target,
                         bool preview);

// Pages through the server's file list after id `from` and fetches every file that
// the store lacks or holds with another size, with its preview. A mirror run hands over
// its inventory's walk, still running: the walk's inventory becomes `run.fulllist` before
// anything is written into the store, and at the latest when the list ends.
void loadfiles(Run& run, std::int64_t from, InventoryWalk* walk = nullptr);

}  // namespace tk
