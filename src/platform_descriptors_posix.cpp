// Descriptors on Linux and macOS.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "platform_descriptors.h"
#include "platform_posix.h"

namespace tk::platform {
namespace {

// Descriptors a run needs besides its open group folders and its flushes: the standard
// streams, the log, the store's hold, libcurl's connection and its wake-up pair, the
// file being written, a configuration being read, the hang-up re-reader's pipe, the
// flushes' file system handles, and a margin.
constexpr std::size_t run_descriptors = 24;

}  // namespace

// Flushes of one call that wait together; more than 16 merged no better.
std::size_t flush_threads() { return std::clamp<std::size_t>(spare_descriptors() / 4, 1, 16); }

std::size_t spare_descriptors() {
    constexpr std::size_t most = std::size_t{1} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const std::size_t allowed =
        limit.rlim_cur == RLIM_INFINITY ? most : std::min<std::size_t>(limit.rlim_cur, most);
    return allowed > run_descriptors ? allowed - run_descriptors : 0;
}

std::size_t lookup_folder_limit() {
    // Half of what the flushes leave, so that connections and files still find room.
    const std::size_t spare = spare_descriptors();
    const std::size_t flushes = flush_threads();
    return std::clamp<std::size_t>(spare > flushes ? (spare - flushes) / 2 : 0, 1, 4096);
}

void reserve_descriptors() {
    // A descriptor this high makes the table reach it; closing it keeps the room.
    const auto wanted = static_cast<int>(lookup_folder_limit() + 64);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const int highest =
        limit.rlim_cur == RLIM_INFINITY
            ? wanted
            : std::min(wanted, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1);
    const int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) return;
    const int high = fcntl(probe, F_DUPFD_CLOEXEC, highest);
    if (high >= 0) ::close(high);
    ::close(probe);
}

}  // namespace tk::platform
