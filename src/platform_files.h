// Files: durable writing, and who may read one.
// Implemented by platform_files_posix.cpp and platform_files_windows.cpp.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tk::platform {

// Asks the system to start writing the file's data to the disk, without waiting; a
// hint that lets the writes of several files overlap before flush_files.
void start_flush(std::FILE* file);
// A flush that the system refused: the step ("open" or "flush"), the path of the first
// file or folder in the call's list that it failed on, and the system's reason.
struct FlushFailure {
    const char* operation;
    std::string path;
    std::error_code error;
};
// Returns once the data of the closed files, and what is needed to read them back (their
// sizes), is on the disk; the failure when the system reports that some could not be
// written. The flushes of one call wait together, which file systems merge into few
// commits, so many files in one call cost little more than one.
std::optional<FlushFailure> flush_files(const std::vector<std::string>& paths);
// Renames `from` over `to` (replacing it); on Windows the move is written through to
// the disk before it returns. The system's reason when it could not.
std::error_code replace_file(const std::string& from, const std::string& to);
// Makes the names just created or renamed in the folders durable. No failure where the
// system has no such step (Windows: the write-through move covers it) or the file
// system cannot flush a folder.
std::optional<FlushFailure> flush_folders(const std::vector<std::string>& folders);

// The permission bits of the file at `path` when its group or others may read it;
// nothing when only its owner may, when it cannot be looked at, and on Windows, whose
// files carry no such bits.
std::optional<unsigned> readable_by_others(const std::string& path);

}  // namespace tk::platform
