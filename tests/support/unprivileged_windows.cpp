// The cases that run unprivileged take permissions away with POSIX permission bits,
// which a Windows folder does not have (std::filesystem sets only the read-only flag
// there), so on Windows they are skipped.
#include <gtest/gtest.h>

#include "child.h"

namespace tk::test {

void run_unprivileged(const std::function<void()>&) {
    GTEST_SKIP()
        << "takes permissions away with POSIX permission bits, which Windows does not have";
}

void hand_to_unprivileged(const std::filesystem::path&) {}

}  // namespace tk::test
