#include "platform.h"

#include <gtest/gtest.h>

#include "path.h"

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

}  // namespace
}  // namespace tk
