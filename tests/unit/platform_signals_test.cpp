#include "platform_signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "path.h"
#include "platform_folders.h"
#include "platform_paths.h"

namespace tk {
namespace {

// A record that a temporary's forgetting did not give back would, file by file, stop a
// long run at its 2,048th download; and a temporary beyond the signal handler's table
// must not be created, since no interrupt could remove it.
TEST(Temporaries, EveryForgottenRecordIsFreeAgainAndNoFileStandsUnrecorded) {
    test::TempDir dir;
    const std::string folder = platform::path_text(dir.path());
    auto name = [&](std::size_t i) { return path_join({folder, std::to_string(i)}); };
    auto create = [&](std::size_t i) {
        std::FILE* file = platform::create_temporary(name(i));
        if (file) std::fclose(file);  // the record stays; the descriptor is not needed
        return file != nullptr;
    };
    const bool windows = path_separator == '\\';  // records any number
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (std::size_t i = 0; i < platform::max_temporaries; ++i) ASSERT_TRUE(create(i)) << i;
        const std::size_t beyond = platform::max_temporaries;
        errno = 0;
        EXPECT_EQ(create(beyond), windows);
        if (!windows) {
            EXPECT_EQ(errno, EMFILE);
            EXPECT_EQ(platform::look_up(name(beyond)).found, platform::Lookup::Found::nothing);
        }
        for (std::size_t i = 0; i <= beyond; ++i) {
            platform::forget_temporary(name(i));
            std::error_code ignored;
            std::filesystem::remove(platform::native_path(name(i)), ignored);
        }
    }
}

TEST(Temporaries, ATemporaryThatStandsAlreadyIsNotOpenedAgain) {
    test::TempDir dir;
    const std::string path = path_join({platform::path_text(dir.path()), "t"});
    std::FILE* first = platform::create_temporary(path);
    ASSERT_NE(first, nullptr);
    std::fclose(first);
    errno = 0;
    EXPECT_EQ(platform::create_temporary(path), nullptr);
    EXPECT_EQ(errno, EEXIST);
    platform::forget_temporary(path);
}

}  // namespace
}  // namespace tk
