#include "platform_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "child.h"
#include "path.h"
#include "platform_paths.h"

namespace tk {
namespace {

// A flush that fails tells which path it failed on and why, for the line before
// "Cannot create "; one path at a time, since a call of several may go by one flush of
// the whole file system.
TEST(Flushes, FailureNamesThePathAndTheSystemsReason) {
    test::TempDir dir;
    const std::string folder = platform::path_text(dir.path());
    const std::string written = path_join({folder, "written"});
    test::write_file(written, "data");
    const std::string missing = path_join({folder, "missing"});
    const bool windows = path_separator == '\\';

    EXPECT_FALSE(platform::flush_files({written}).has_value());
    EXPECT_FALSE(platform::flush_folders({folder}).has_value());

    std::optional<platform::FlushFailure> failure = platform::flush_files({missing});
    ASSERT_TRUE(failure.has_value());
    EXPECT_STREQ(failure->operation, "open");
    EXPECT_EQ(failure->path, missing);
    EXPECT_TRUE(failure->error);
    if (!windows) {
        EXPECT_EQ(system_error_text(failure->operation, failure->path, failure->error),
                  "open " + missing + ": no such file or directory");
    }

    // Windows has no folder flush: its moves are written through.
    failure = platform::flush_folders({missing});
    EXPECT_EQ(failure.has_value(), !windows);
    if (failure) {
        EXPECT_EQ(failure->path, missing);
    }
}

}  // namespace
}  // namespace tk
