// Power cuts in the middle of a run and right after it: the store lies on an ext4 file
// system of its own, on a loop device. The loop device's backing file holds what the
// file system has sent to its device and nothing of what it still keeps in memory, so
// a copy of it, taken while tavrokeep is stopped and the device is idle, is the disk
// as a power cut at that moment leaves it. The journal commits only every 60 s, so
// only what tavrokeep itself flushed can be on that disk.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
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

bool is_temporary(const std::string& name) {
    return name.starts_with(".tavrokeep-") && name.ends_with(".part");
}

// Whether every thread of process `pid` has stopped.
bool stopped(int pid) {
    std::error_code error;
    bool any = false;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
        const char state = stat[name_end + 2];
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    return any && !error;
}

// The counters of a block device that change with every write or flush it takes,
// and the number of requests it has under way.
struct DeviceActivity {
    std::vector<std::string> counters;
    bool busy = true;
    bool operator==(const DeviceActivity&) const = default;
};

DeviceActivity activity(const std::string& device) {
    std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/stat");
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    DeviceActivity seen;
    // writes, merged writes, sectors written; discards; flushes (the later fields
    // only where the kernel counts them)
    for (std::size_t at : {4u, 5u, 6u, 11u, 12u, 13u, 15u})
        if (at < fields.size()) seen.counters.push_back(fields[at]);
    seen.busy = fields.size() <= 8 || fields[8] != "0";
    return seen;
}

// An entry of the list, or the preview of one, by its name in the store.
struct Stored {
    const tavrosim::Entry* entry = nullptr;
    bool preview = false;
};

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
        while (!mounts_.empty()) unmount_last();
    }

    // A fresh ext4 image, attached to a loop device, mounted at `at`. The journal
    // commits every 60 s, so within a run no name reaches the disk that tavrokeep did
    // not flush; and data=writeback keeps ext4 from writing a file's data ahead of its
    // name on its own, as other file systems do not either, so a name that reached the
    // disk before its data shows as a file of the wrong bytes.
    void make_and_mount(const fs::path& image, const fs::path& at) {
        { std::ofstream(image, std::ios::binary); }
        fs::resize_file(image, 64 << 20);
        ChildResult made = tool({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        mount_image(image, at, false, "commit=60,data=writeback");
        store_device_ = devices_.back();
    }

    void mount_image(const fs::path& image, const fs::path& at, bool read_only,
                     const std::string& options) {
        std::vector<std::string> attach{"/usr/sbin/losetup", "--find", "--show"};
        if (read_only) attach.push_back("--read-only");
        attach.push_back(image.string());
        ChildResult attached = tool(attach);
        if (attached.status != 0) GTEST_SKIP() << "cannot attach a loop device: " << attached.err;
        devices_.push_back(first_line(attached.out));
        fs::create_directories(at);
        unsigned long flags = read_only ? MS_RDONLY : 0;
        const int mounted =
            mount(devices_.back().c_str(), at.c_str(), "ext4", flags, options.c_str());
        mounts_.push_back(mounted == 0 ? at.string() : "");
        ASSERT_EQ(mounted, 0) << "mount " << devices_.back() << ": " << std::strerror(errno);
    }

    void unmount_last() {
        if (!mounts_.back().empty()) umount2(mounts_.back().c_str(), MNT_DETACH);
        tool({"/usr/sbin/losetup", "-d", devices_.back()});
        mounts_.pop_back();
        devices_.pop_back();
    }

    // The disk as a power cut now would leave it: a copy of the store's image, taken
    // while `child` (when given) is stopped and the device has nothing under way and
    // takes nothing while the copy is made.
    fs::path cut_power(Child* child) {
        const fs::path copy = dir / ("cut-" + std::to_string(++cuts_) + ".img");
        if (child) {
            child->send(SIGSTOP);
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!stopped(child->pid()) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(stopped(child->pid())) << "tavrokeep did not stop";
        }
        bool taken = false;
        for (int attempt = 0; attempt < 600 && !taken; ++attempt) {
            const DeviceActivity before = activity(store_device_);
            if (before.busy) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            fs::remove(copy);
            fs::copy_file(image(), copy);
            taken = activity(store_device_) == before;
        }
        if (child) child->send(SIGCONT);
        EXPECT_TRUE(taken) << "the device " << store_device_ << " never stood still for a copy";
        return copy;
    }

    // Checks the disk that a power cut left, as the next boot sees it: every stored
    // name holds exactly the server's bytes, no file stands without its preview, and
    // every entry of `must_hold` is there whole.
    void expect_sound(const fs::path& copy, const std::vector<tavrosim::Entry>& entries,
                      const std::vector<const tavrosim::Entry*>& must_hold) {
        SCOPED_TRACE(copy.filename().string());
        ChildResult checked = tool({"/usr/sbin/e2fsck", "-f", "-y", copy.string()});
        ASSERT_LE(checked.status, 1) << checked.out << checked.err;
        const fs::path seen = dir / ("seen-" + copy.stem().string());
        mount_image(copy, seen, true, "");
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path root_seen = seen / fs::relative(root(), storage());

        std::map<std::string, Stored> names;
        for (const tavrosim::Entry& e : entries) {
            const std::string folder = e.id_table + "/" + e.folder + "/";
            names[folder + e.id] = {&e, false};
            if (e.preview) names[folder + "_" + e.id] = {&e, true};
        }
        for (const std::string& name : files_below(root_seen)) {
            if (is_temporary(fs::path(name).filename().string())) continue;
            const fs::path file = root_seen / name;
            auto at = names.find(name);
            if (at == names.end()) {
                ADD_FAILURE() << "a file that the server never listed: " << name;
                continue;
            }
            const tavrosim::Entry& e = *at->second.entry;
            const std::string& bytes = at->second.preview ? *e.preview : e.content;
            EXPECT_TRUE(read_file(file) == bytes)
                << name << " holds " << size_of(file) << " bytes, not the " << bytes.size()
                << " the server sent";
            if (!at->second.preview && e.preview) {
                EXPECT_TRUE(fs::exists(root_seen / e.id_table / e.folder / ("_" + e.id)))
                    << name << " stands without its preview";
            }
        }
        for (const tavrosim::Entry* e : must_hold) {
            const fs::path file = root_seen / e->id_table / e->folder / e->id;
            EXPECT_TRUE(fs::exists(file)) << "the run had put " << e->id_table << "/" << e->folder
                                          << "/" << e->id << " in place, and it is gone";
        }
        unmount_last();
    }

    const fs::path& image() const { return image_; }

    fs::path image_ = dir / "store.img";
    std::string store_device_;
    int cuts_ = 0;
    std::vector<std::string> mounts_;  // "" where the mount failed
    std::vector<std::string> devices_;
};

// The entries that a run logged as stored: `Download:  NAME as TABLE/FOLDER/ID`.
std::vector<const tavrosim::Entry*> logged(const std::string& log,
                                           const std::vector<tavrosim::Entry>& entries) {
    std::vector<const tavrosim::Entry*> found;
    for (const tavrosim::Entry& e : entries)
        if (log.find(" as " + e.id_table + "/" + e.folder + "/" + e.id + "\n") != std::string::npos)
            found.push_back(&e);
    return found;
}

TEST_F(PowerCut, NoStoredNameEverHoldsLessThanTheServersBytes) {
    make_and_mount(image(), storage());
    if (IsSkipped() || HasFatalFailure()) return;

    // Groups of small files, some with previews, that share a flush, each followed by
    // one large enough to go in place on its own: it puts the group before it in place
    // before it starts, and then stalls, so that the power is cut once right after a
    // batch and once more anywhere while the next one is under way.
    std::vector<tavrosim::Entry> entries;
    std::vector<std::size_t> large;
    tavrosim::Faults faults;
    for (std::size_t i = 1; i <= 48; ++i) {
        const std::string id = std::to_string(i);
        std::optional<std::string> preview;
        if (i % 3 == 0) preview = tavrosim::sample_bytes(1000 + i, 700 + i);
        std::size_t size = 500 + 97 * i;
        if (i % 12 == 0) {
            size = 300000;
            large.push_back(i);
            tavrosim::ServeFault& stall = faults.download[id];
            stall.stall_after = 100000;
            stall.stall = 300ms;
        }
        entries.push_back(entry(id, std::to_string(i % 2 + 1), std::to_string(i % 3 + 1),
                                tavrosim::sample_bytes(i, size), preview));
    }
    server.set_entries(entries);
    server.set_faults(faults);

    std::vector<std::pair<fs::path, std::size_t>> cuts;  // image, entries in place by then
    // Other programs' unwritten data written back first, so that the batches are
    // flushed with one syncfs each unless much more comes in while the run lasts.
    ::sync();
    Child child(command(), {.cwd = dir.str(), .limit = 120s});
    for (std::size_t at : large) {
        const std::string& name = entries[at - 1].filename;
        ASSERT_TRUE(child.wait_for_output("Downloading " + name + ":", 60s))
            << "never started " << name;
        cuts.emplace_back(cut_power(&child), at - 1);
        // Somewhere in the next group, whatever it is doing then.
        if (at + 4 <= entries.size()) {
            ASSERT_TRUE(
                child.wait_for_output("Downloading " + entries[at + 3].filename + ":", 60s));
            cuts.emplace_back(cut_power(&child), at);
        }
    }
    ChildResult result = child.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(logged(result.err, entries).size(), entries.size()) << result.err;
    // The run has ended: the power goes at once.
    const fs::path after = cut_power(nullptr);

    for (const auto& [copy, in_place] : cuts) {
        std::vector<const tavrosim::Entry*> must_hold;
        for (std::size_t i = 0; i < in_place; ++i) must_hold.push_back(&entries[i]);
        expect_sound(copy, entries, must_hold);
    }
    expect_sound(after, entries, logged(result.err, entries));
}

// The database backup is the last thing a run stores: nothing after it commits the
// journal for it.
TEST_F(PowerCut, DatabaseBackupIsWholeOnTheDiskWhenTheRunEnds) {
    make_and_mount(image(), storage());
    if (IsSkipped() || HasFatalFailure()) return;
    tavrosim::BackupOptions backup;
    backup.content = tavrosim::sample_bytes(77, 200000);
    server.set_backup(backup);

    ChildResult result = run({"-db"});
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path copy = cut_power(nullptr);

    ChildResult checked = tool({"/usr/sbin/e2fsck", "-f", "-y", copy.string()});
    ASSERT_LE(checked.status, 1) << checked.out << checked.err;
    const fs::path seen = dir / "seen";
    mount_image(copy, seen, true, "");
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path backup_file =
        seen / fs::relative(root(), storage()) / "backup" / backup.filename;
    EXPECT_TRUE(read_file(backup_file) == *backup.content)
        << backup_file << " holds " << size_of(backup_file) << " bytes";
}

}  // namespace
}  // namespace tk::test
