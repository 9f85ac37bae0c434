// Moving files from the server into the store: the progress reporter, the copy
// routine, one file's download and the paged file list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "stream.h"

namespace tk {

struct Run;
struct GetFilesItem;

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
};

// Reads `from` in chunks of at most 32768 bytes into `to` until the end of the
// stream, a read failure or a write failure.
CopyResult copy_stream(ReadableStream& from, std::FILE* to);

// A file written under a temporary name beside its target and renamed over it by
// commit(); removed on destruction unless committed. The temporary name never reads
// as a number and never begins with "_", so a leftover can pass neither for a stored
// file nor for a preview.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    ~PendingFile();

    // Creates the temporary file for `target`; false when it cannot be created.
    bool open(const std::string& target);
    std::FILE* file() const { return file_; }
    const std::string& target() const { return target_; }
    // A temporary stands, written or being written, and not yet committed.
    bool pending() const { return !temporary_.empty(); }
    const std::string& temporary() const { return temporary_; }
    // Ends the writing: asks the system to start putting the data on the disk and
    // closes the file; false when the last writes failed.
    bool close();
    // Closes (unless close() did already), puts the data on the disk, then renames
    // the file over the target; false on failure. A rename is atomic but not durable,
    // so the data must be on the disk before the name is. The target's folder still
    // needs platform::flush_folders for the new name to outlive a power cut.
    bool commit();
    // commit() for a file whose data platform::flush_files has put on the disk.
    bool rename_into_place();

private:
    void discard();

    std::string target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
};

// Makes `folder` with its missing parents, and notes in run.unflushed_folders the
// folders that hold the new names; false on failure.
bool make_folders(Run& run, const std::string& folder);

// Fetches one file of the list (or its preview) into a pending file for `target`,
// checks it, logs "Download: " and counts it; the caller commits. Throws Fatal on
// every failure.
PendingFile downloadfile(Run& run, const GetFilesItem& item, const std::string& target,
                         bool preview);

// Pages through the server's file list after id `from` and fetches every file that
// the store lacks or holds with another size, with its preview.
void loadfiles(Run& run, std::int64_t from);

}  // namespace tk
