#include "platform_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "child.h"
#include "path.h"
#include "platform_folders.h"

namespace tk {
namespace {

TEST(HostFolder, KeepsTheHostWhereTheSystemAllowsItAndReplacesEveryColonOnWindows) {
    // Windows allows no ":" in a file name: a port or an IPv6 host made the store
    // folder impossible to create there.
    struct Case {
        const char* host;
        const char* posix;
        const char* windows;
    };
    const Case cases[] = {
        {"tavro.example.com", "tavro.example.com", "tavro.example.com"},
        {"127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1+8080"},
        {"[::1]:8443", "[::1]:8443", "[++1]+8443"},
        {"[fe80::1%25eth0]", "[fe80::1%25eth0]", "[fe80++1%25eth0]"},
    };
    const bool windows = path_separator == '\\';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(platform::host_folder(c.host), windows ? c.windows : c.posix);
    }
}

// UTF-8 names go to the file system and come back from it unchanged: on Windows as
// the UTF-16 of the same letters, not the C runtime's code page byte by byte.
TEST(NativePath, NamesOutsideAsciiReachTheFileSystemAndComeBackUnchanged) {
    test::TempDir dir;
    const std::string top =
        path_join({platform::path_text(dir.path()),
                   "J\xC3\xBCrgen \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 "
                   "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"});
    const std::string folder = path_join({top, "b\xC3\xBCro"});
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directories(platform::native_path(folder), error))
        << error.message();
    const std::string file = path_join({folder, "\xE2\x82\xAC"});
    std::FILE* written = platform::open_file(file, "wb");
    ASSERT_NE(written, nullptr);
    std::fputs("four", written);
    std::fclose(written);

    std::map<std::string, platform::EntryKind> listed;
    auto list = [&](const std::string& path) {
        listed.clear();
        return platform::list_folder(path, [&](std::string_view name, platform::EntryKind kind) {
            listed.emplace(name, kind);
        });
    };
    EXPECT_TRUE(list(top).opened);
    EXPECT_EQ(
        listed,
        (std::map<std::string, platform::EntryKind>{{"b\xC3\xBCro", platform::EntryKind::folder}}));
    EXPECT_TRUE(list(folder).opened);
    EXPECT_EQ(listed, (std::map<std::string, platform::EntryKind>{
                          {"\xE2\x82\xAC", platform::EntryKind::plain_file}}));

    const platform::Lookup found = platform::look_up(file);
    EXPECT_EQ(found.found, platform::Lookup::Found::plain_file);
    EXPECT_EQ(found.size, 4u);
    platform::LookupFolder open;
    ASSERT_EQ(open.open(folder), platform::LookupFolder::Opened::yes);
    EXPECT_EQ(open.look_up("\xE2\x82\xAC").size, 4u);
    EXPECT_EQ(platform::path_text(platform::native_path(file).filename()), "\xE2\x82\xAC");
    // The whole text comes back as it went in, whatever the system's own form.
    EXPECT_EQ(platform::path_text(platform::native_path(file)), file);

    std::FILE* read = platform::open_file(file, "rb");
    ASSERT_NE(read, nullptr);
    std::fclose(read);
    EXPECT_TRUE(std::filesystem::remove(platform::native_path(file), error));
    EXPECT_EQ(platform::look_up(file).found, platform::Lookup::Found::nothing);
}

TEST(NativePath, TextThatIsNotUtf8StillNamesAPath) {
    // A stray byte must not end the program with an exception from a conversion.
    const std::string text =
        "a\xFF"
        "b";
    EXPECT_FALSE(platform::native_path(text).empty());
}

}  // namespace
}  // namespace tk
