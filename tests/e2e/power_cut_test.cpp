// A power cut right after a run that ended with status 0: the store lies on an ext4
// file system of its own, on a loop device, and a copy of its image taken at once
// stands for the disk as the cut leaves it. Whatever the kernel still held in memory
// is not in the copy; what tavrokeep flushed is.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a system tool; its exit status, or -1 when it could not be run.
ChildResult tool(std::vector<std::string> args) { return Child(args, {.limit = 60s}).wait(); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The size of a file, or -1 when there is none: what a power cut left shows at a glance.
std::intmax_t size_of(const fs::path& path) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::intmax_t>(size);
}

class PowerCut : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
        if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this machine has no loop devices";
        for (const char* program : {"/usr/sbin/mkfs.ext4", "/usr/sbin/e2fsck", "/usr/sbin/losetup"})
            if (!fs::exists(program)) GTEST_SKIP() << "no " << program;
    }

    void TearDown() override {
        // Every path out of a test comes here, also a failed assertion: no mount and no
        // loop device may outlive it.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        for (const std::string& device : devices_) tool({"/usr/sbin/losetup", "-d", device});
    }

    // A fresh ext4 image of `size` bytes, attached to a loop device, mounted at `at`.
    // The journal commits every second, as often as the default allows to lose little:
    // the renames reach the disk long before file data that nobody flushed.
    void make_and_mount(const fs::path& image, const fs::path& at) {
        { std::ofstream(image, std::ios::binary); }
        fs::resize_file(image, 64 << 20);
        ChildResult made = tool({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        mount_image(image, at, false, "commit=1");
    }

    void mount_image(const fs::path& image, const fs::path& at, bool read_only,
                     const std::string& options) {
        std::vector<std::string> attach{"/usr/sbin/losetup", "--find", "--show"};
        if (read_only) attach.push_back("--read-only");
        attach.push_back(image.string());
        ChildResult attached = tool(attach);
        if (attached.status != 0) GTEST_SKIP() << "cannot attach a loop device: " << attached.err;
        std::string device = first_line(attached.out);
        devices_.push_back(device);
        fs::create_directories(at);
        unsigned long flags = read_only ? MS_RDONLY : 0;
        ASSERT_EQ(mount(device.c_str(), at.c_str(), "ext4", flags, options.c_str()), 0)
            << "mount " << device << ": " << std::strerror(errno);
        mounts_.push_back(at.string());
    }

    std::vector<std::string> mounts_;
    std::vector<std::string> devices_;
};

TEST_F(PowerCut, StoredFilesAreCompleteOnTheDiskWhenTheRunEnds) {
    const fs::path image = dir / "store.img";
    make_and_mount(image, storage());
    if (IsSkipped() || HasFatalFailure()) return;

    std::vector<tavrosim::Entry> entries;
    for (std::size_t i = 1; i <= 60; ++i) {
        std::string id = std::to_string(i);
        std::optional<std::string> preview;
        if (i % 3 == 0) preview = tavrosim::sample_bytes(1000 + i, 700 + i);
        // Mostly small files that share a flush, and a few large enough for one each.
        std::size_t size = i % 20 == 0 ? 300000 : 500 + 97 * i;
        entries.push_back(entry(id, std::to_string(i % 2 + 1), std::to_string(i % 3 + 1),
                                tavrosim::sample_bytes(i, size), preview));
    }
    server.set_entries(entries);
    tavrosim::BackupOptions backup;
    backup.content = tavrosim::sample_bytes(77, 200000);
    server.set_backup(backup);

    ChildResult result = run({"-db"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Long enough for the journal to commit the names, far too short for the kernel
    // to write back data on its own.
    std::this_thread::sleep_for(3s);
    const fs::path copy = dir / "after-the-cut.img";
    fs::copy_file(image, copy);

    // The next boot: the journal is replayed, the file system checked.
    ChildResult checked = tool({"/usr/sbin/e2fsck", "-f", "-y", copy.string()});
    ASSERT_LE(checked.status, 1) << checked.out << checked.err;
    const fs::path seen = dir / "seen";
    mount_image(copy, seen, true, "");
    if (IsSkipped() || HasFatalFailure()) return;

    const fs::path root_seen = seen / fs::relative(root(), storage());
    std::vector<std::string> expected;
    for (const tavrosim::Entry& e : entries) {
        const fs::path file = root_seen / e.id_table / e.folder / e.id;
        EXPECT_EQ(read_file(file), e.content) << file << " holds " << size_of(file) << " bytes";
        expected.push_back(fs::relative(file, root_seen).string());
        if (e.preview) {
            const fs::path preview = root_seen / e.id_table / e.folder / ("_" + e.id);
            EXPECT_EQ(read_file(preview), *e.preview)
                << preview << " holds " << size_of(preview) << " bytes";
            expected.push_back(fs::relative(preview, root_seen).string());
        }
    }
    const fs::path backup_file = root_seen / "backup" / backup.filename;
    EXPECT_EQ(read_file(backup_file), *backup.content)
        << backup_file << " holds " << size_of(backup_file) << " bytes";
    expected.push_back(fs::relative(backup_file, root_seen).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_below(root_seen), expected);
}

}  // namespace
}  // namespace tk::test
