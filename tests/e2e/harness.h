// The fixture of the end-to-end tests: a tavrosim server in the test process, a
// fresh folder, and the real tavrokeep binary run against them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "tavrosim.h"

namespace tk::test {

class EndToEnd : public ::testing::Test {
protected:
    explicit EndToEnd(tavrosim::Options options = {}) : server(std::move(options)) {}
    void SetUp() override { server.start(); }

    // The arguments of an ordinary run, without the program: the server's address, the
    // demo credentials, the storage folder (the test's own unless one is given), then
    // `extra`.
    std::vector<std::string> run_args(std::vector<std::string> extra = {},
                                      std::string storage_folder = {}) const {
        std::vector<std::string> args{
            "-t", server.url(), "-u", "demo",
            "-p", "demo",       "-s", storage_folder.empty() ? storage() : storage_folder};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The same with the program first, for a Child started by hand.
    std::vector<std::string> command(std::vector<std::string> extra = {}) const {
        std::vector<std::string> all{tavrokeep_path()};
        for (std::string& arg : run_args(std::move(extra))) all.push_back(std::move(arg));
        return all;
    }
    // Runs tavrokeep with run_args(extra) in the test's folder.
    ChildResult run(std::vector<std::string> extra = {}, ChildOptions options = {}) {
        if (options.cwd.empty()) options.cwd = dir.str();
        return run_tavrokeep(run_args(std::move(extra)), options);
    }

    std::string storage() const { return (dir / "store").string(); }
    // The store folder of this server's host and port. Windows allows no ":" in a
    // file name, so there the port follows a "+".
    std::string host_folder() const {
        return "127.0.0.1" + std::string(windows_target() ? "+" : ":") +
               std::to_string(server.port());
    }
    // The store root for this server: storage, host with port, base path.
    std::filesystem::path root() const {
        std::filesystem::path path = std::filesystem::path(storage()) / host_folder();
        std::string base = server.options().base_path;
        for (std::size_t at = 0; at < base.size();) {
            std::size_t next = base.find('/', at);
            if (next == std::string::npos) next = base.size();
            if (next > at) path /= base.substr(at, next - at);
            at = next + 1;
        }
        return path;
    }
    std::filesystem::path stored(const tavrosim::Entry& entry) const {
        return root() / entry.id_table / entry.folder / entry.id;
    }
    std::filesystem::path preview(const tavrosim::Entry& entry) const {
        return root() / entry.id_table / entry.folder / ("_" + entry.id);
    }

    // Every plain file below `folder`, as paths relative to it, sorted.
    static std::vector<std::string> files_below(const std::filesystem::path& folder);
    // Asserts that the store holds exactly the server's entries and previews, byte for byte.
    void expect_store_matches_server();

    TempDir dir;
    tavrosim::Server server;
};

tavrosim::Entry entry(std::string id, std::string table, std::string folder, std::string content,
                      std::optional<std::string> preview = std::nullopt);
// Entries 1..count in table 1, folder 1, with small distinct contents.
std::vector<tavrosim::Entry> numbered_entries(int count, int first_id = 1);

// Why a test does not run against the Windows program under Wine (README, "Windows").
inline constexpr const char* needs_pty =
    "reads the POSIX terminal's settings, which under Wine its console owns (WindowsConsole tests "
    "instead)";
inline constexpr const char* needs_signals = "sends POSIX signals; Windows has none of them";
inline constexpr const char* needs_posix_limits =
    "sets a POSIX resource limit (file size, address space), under which Wine itself cannot run";
inline constexpr const char* needs_posix_permissions =
    "takes permissions away with POSIX permission bits, which Windows does not have";
inline constexpr const char* needs_proc_cmdline =
    "reads the program's arguments through Linux's /proc, which under Wine shows Wine's own";
inline constexpr const char* needs_preload = "preloads a Linux library into the program";
inline constexpr const char* needs_socket_options =
    "reads the Linux options of the program's sockets, which Wine does not set from Windows' "
    "keep-alive call";
inline constexpr const char* needs_posix_path =
    "starts the program by its bare name through a POSIX PATH";
inline constexpr const char* needs_private_trust =
    "trusts the test's certificate through a private mount namespace, which Wine's certificate "
    "store, kept by its shared server, does not reliably see";

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

}  // namespace tk::test
