// What makes a stored name durable, seen in the order of the system calls a run makes
// (traced with strace): a file's data is flushed before its name is, a preview stands
// before its file, and every folder that got a name is flushed after it. A power cut
// on one file system cannot show all of this (ext4 writes much of it back through
// other paths anyway); the order of the calls shows it on any.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "harness.h"

namespace tk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr const char* strace_program = "/usr/bin/strace";

// One traced call. A call that another thread's call interrupted in the trace spans
// two lines: it was entered at `start` and returned at `end`.
struct Call {
    std::string name;
    std::string text;  // the arguments and the result, both halves joined
    std::size_t start = 0, end = 0;
    bool ok = false;
};

bool is_temporary(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.starts_with(".tavrokeep-") && name.ends_with(".part");
}

std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// The quoted strings among a call's arguments, escapes undone as far as paths need.
std::vector<std::string> quoted(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        std::string value;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) {
                ++at;
                if (text[at] == 'n') {
                    value += '\n';
                    continue;
                }
            }
            value += text[at];
        }
        found.push_back(value);
    }
    return found;
}

// The paths that strace -y shows for descriptors: "5</a/b>", "AT_FDCWD</a>".
std::vector<std::string> descriptor_paths(const std::string& text) {
    std::vector<std::string> found;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\' && in_string) {
            ++at;
        } else if (text[at] == '"') {
            in_string = !in_string;
        } else if (!in_string && text[at] == '<' && at > 0 &&
                   (std::isdigit(static_cast<unsigned char>(text[at - 1])) ||
                    text[at - 1] == 'D')) {
            std::size_t close = text.find('>', at);
            if (close == std::string::npos) break;
            found.push_back(text.substr(at + 1, close - at - 1));
            at = close;
        }
    }
    return found;
}

// The first descriptor's path: the file a write or flush went to.
std::string first_descriptor(const Call& call) {
    std::vector<std::string> paths = descriptor_paths(call.text);
    return paths.empty() ? std::string() : paths.front();
}

// A path argument made whole: relative ones lie in the folder of the descriptor before them.
std::string resolved(const std::string& path, const std::string& folder) {
    return path.starts_with('/') ? path : (fs::path(folder) / path).string();
}

std::vector<Call> read_trace(const fs::path& file) {
    std::vector<Call> calls;
    std::map<std::string, std::size_t> unfinished;  // thread -> its call left open
    std::ifstream in(file);
    std::string line;
    for (std::size_t index = 0; std::getline(in, line); ++index) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string thread = line.substr(0, space);
        std::string rest = line.substr(line.find_first_not_of(' ', space));
        if (rest.starts_with("---") || rest.starts_with("+++")) continue;
        if (rest.starts_with("<... ")) {
            auto open = unfinished.find(thread);
            if (open == unfinished.end()) continue;
            Call& call = calls[open->second];
            unfinished.erase(open);
            call.text += rest.substr(rest.find('>') + 1);
            call.end = index;
            call.ok = call.text.find(" = -1") == std::string::npos;
            continue;
        }
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;
        Call call{rest.substr(0, paren), rest.substr(paren), index, index, false};
        constexpr std::string_view cut = " <unfinished ...>";
        if (rest.ends_with(cut)) {
            call.text.resize(call.text.size() - cut.size());
            unfinished[thread] = calls.size();
        } else {
            call.ok = call.text.find(" = -1") == std::string::npos;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// What the trace says happened to the store, in the order of the calls.
struct Trace {
    struct Rename {
        std::string from, to;
        std::size_t start, end;
    };
    struct Flush {
        std::string path;  // the file or folder flushed; empty for a whole file system
        std::size_t start, end;
    };
    std::vector<Rename> renames;
    std::vector<Flush> flushes;
    std::map<std::string, std::size_t> last_data;  // path -> end of its last open or write
    std::vector<std::pair<std::string, std::size_t>> made_folders;    // folder, end of the mkdir
    std::vector<std::pair<std::string, std::size_t>> download_lines;  // T/F/ID, start of the write

    Trace(const std::vector<Call>& calls, const std::string& store) {
        for (const Call& call : calls) {
            if (!call.ok) continue;
            const std::string& name = call.name;
            std::vector<std::string> strings = quoted(call.text);
            std::vector<std::string> folders = descriptor_paths(call.text);
            if (name == "rename" && strings.size() >= 2) {
                renames.push_back({strings[0], strings[1], call.start, call.end});
            } else if ((name == "renameat" || name == "renameat2") && strings.size() >= 2 &&
                       folders.size() >= 2) {
                renames.push_back({resolved(strings[0], folders[0]),
                                   resolved(strings[1], folders[1]), call.start, call.end});
            } else if (name == "fsync" || name == "fdatasync") {
                flushes.push_back({first_descriptor(call), call.start, call.end});
            } else if (name == "sync" ||
                       (name == "syncfs" && first_descriptor(call).starts_with(store))) {
                flushes.push_back({"", call.start, call.end});
            } else if (name == "open" || name == "openat" || name == "creat") {
                std::vector<std::string> result = descriptor_paths(call.text.substr(
                    call.text.rfind(" = ") == std::string::npos ? 0 : call.text.rfind(" = ")));
                if (!result.empty()) last_data[result.back()] = call.end;
            } else if (name.starts_with("write") || name.starts_with("pwrite")) {
                const std::string target = first_descriptor(call);
                last_data[target] = call.end;
                if (!strings.empty())
                    if (std::size_t at = strings[0].find("Download: "); at != std::string::npos) {
                        std::string line = strings[0].substr(at);
                        line = line.substr(0, line.find('\n'));
                        download_lines.emplace_back(line.substr(line.rfind(" as ") + 4),
                                                    call.start);
                    }
            } else if (name == "mkdir" && !strings.empty()) {
                made_folders.emplace_back(strings[0], call.end);
            } else if (name == "mkdirat" && !strings.empty() && !folders.empty()) {
                made_folders.emplace_back(resolved(strings[0], folders[0]), call.end);
            }
        }
    }

    // Whether `path` was flushed by a call entered after `after` that returned before
    // `before`.
    bool flushed(const std::string& path, std::size_t after, std::size_t before) const {
        return std::any_of(flushes.begin(), flushes.end(), [&](const Flush& flush) {
            return (flush.path.empty() || flush.path == path) && flush.start > after &&
                   flush.end < before;
        });
    }
};

std::string listed(const std::vector<std::string>& faults) {
    std::string text;
    for (const std::string& fault : faults) text += "\n  " + fault;
    return text;
}

// With the database backup or without: the backup flushes folders of its own, which
// must not be what makes the names of the last batch durable. With many small files:
// full batches go in place on a helper while the next ones download.
enum class CallOrderCase { files_only, with_backup, full_batches };
class CallOrder : public EndToEnd, public ::testing::WithParamInterface<CallOrderCase> {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (windows_target()) GTEST_SKIP() << "traces the calls a Linux program makes";
        if (!fs::exists(strace_program)) GTEST_SKIP() << "no " << strace_program;
    }

    // Runs tavrokeep with `extra` under strace; the calls it made, in order.
    std::vector<Call> traced_run(std::vector<std::string> extra, ChildResult& result) {
        const fs::path trace = dir / "trace.txt";
        std::vector<std::string> args{strace_program,
                                      "-f",
                                      "-qq",
                                      "-y",
                                      "-s",
                                      "300",
                                      "-o",
                                      trace.string(),
                                      "-e",
                                      "trace=open,openat,creat,write,writev,pwrite64,pwritev,"
                                      "pwritev2,fsync,fdatasync,syncfs,sync,rename,renameat,"
                                      "renameat2,mkdir,mkdirat"};
        // LeakSanitizer cannot run under a tracer; the other tests look for leaks.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        args.push_back("-E");
        args.push_back(std::string("ASAN_OPTIONS=") +
                       (sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0");
        for (std::string& arg : command(std::move(extra))) args.push_back(std::move(arg));
        // A batch is flushed with one syncfs only while little else waits to be written;
        // with what other programs left written back first, the run takes that path
        // unless they write much while it runs.
        ::sync();
        result = Child(args, {.cwd = dir.str(), .limit = 120s}).wait();
        return read_trace(trace);
    }
};

TEST_P(CallOrder, DataIsFlushedBeforeItsNameAndEveryFolderAfterItsNames) {
    // Several batches (each file over 64 KiB goes on its own and puts what came
    // before it in place first), previews among them, in two tables of new folders,
    // and the database backup when the case asks for one.
    const bool full_batches = GetParam() == CallOrderCase::full_batches;
    std::vector<tavrosim::Entry> entries;
    for (std::size_t i = 1; i <= (full_batches ? 1100u : 40u); ++i) {
        std::optional<std::string> preview;
        if (i % 3 == 0) preview = tavrosim::sample_bytes(500 + i, 300 + i % 500);
        const std::size_t size = i % 10 == 0 && !full_batches ? 100000 : 200 + 37 * (i % 40);
        entries.push_back(entry(std::to_string(i), std::to_string(i % 2 + 1),
                                std::to_string(i % 3 + 1), tavrosim::sample_bytes(i, size),
                                preview));
    }
    server.set_entries(entries);
    tavrosim::BackupOptions backup;
    backup.size = 100000;
    server.set_backup(backup);

    ChildResult result;
    const Trace trace(
        traced_run(GetParam() == CallOrderCase::with_backup ? std::vector<std::string>{"-db"}
                                                            : std::vector<std::string>{},
                   result),
        storage());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(trace.renames.empty()) << "strace saw no rename; its trace is not understood";
    expect_store_matches_server();

    std::vector<std::string> faults;
    // Data, then the name: each temporary flushed after its last write, before its rename.
    std::map<std::string, std::size_t> last_rename_into;  // folder -> end of its last rename
    for (const Trace::Rename& rename : trace.renames) {
        if (!is_temporary(rename.from)) continue;
        auto data = trace.last_data.find(rename.from);
        if (data == trace.last_data.end())
            faults.push_back("never saw " + rename.from + " opened or written");
        else if (!trace.flushed(rename.from, data->second, rename.start))
            faults.push_back(rename.to + " was renamed into place before its data was flushed");
        std::size_t& last = last_rename_into[folder_of(rename.to)];
        last = std::max(last, rename.end);
    }
    // A preview stands under its name before its file does.
    auto renamed_at = [&](const fs::path& target) -> std::optional<Trace::Rename> {
        for (const Trace::Rename& rename : trace.renames)
            if (rename.to == target.string()) return rename;
        return std::nullopt;
    };
    std::set<std::string> expected_names;
    for (const tavrosim::Entry& e : entries) {
        std::optional<Trace::Rename> file = renamed_at(stored(e));
        if (!file) faults.push_back("no rename to " + stored(e).string());
        if (e.preview) {
            std::optional<Trace::Rename> shown = renamed_at(preview(e));
            if (!shown) faults.push_back("no rename to " + preview(e).string());
            if (file && shown && shown->end >= file->start)
                faults.push_back(stored(e).string() + " was renamed before its preview");
        }
        expected_names.insert(e.id_table + "/" + e.folder + "/" + e.id);
    }
    // Each folder that got names is flushed after the last of them; so is each
    // folder's parent after the folder was made.
    for (const auto& [folder, last] : last_rename_into)
        if (!trace.flushed(folder, last, SIZE_MAX))
            faults.push_back(folder + " was not flushed after its last rename");
    for (const auto& [folder, made] : trace.made_folders)
        if (!trace.flushed(folder_of(folder), made, SIZE_MAX))
            faults.push_back(folder_of(folder) + " was not flushed after " + folder + " was made");
    // A line says that an entry is stored only once its name is durable: its folder
    // flushed after the file's rename, before the line was written.
    std::set<std::string> logged;
    for (const auto& [name, written] : trace.download_lines) {
        logged.insert(name);
        const fs::path target = root() / name;
        std::optional<Trace::Rename> file = renamed_at(target);
        if (file && !trace.flushed(folder_of(target.string()), file->end, written))
            faults.push_back("the Download: line of " + name +
                             " was written before its folder was flushed");
    }
    EXPECT_EQ(logged, expected_names) << "the Download: lines the trace shows";
    EXPECT_TRUE(faults.empty()) << listed(faults);
}

// A commit that fails between the renames of an entry's preview and its file (a folder
// stands where the preview's name goes) leaves neither under its name, so that the
// next run, once the way is clear, fetches both: a file stored without its preview
// would never be fetched again, and its preview never at all.
INSTANTIATE_TEST_SUITE_P(Runs, CallOrder,
                         ::testing::Values(CallOrderCase::files_only, CallOrderCase::with_backup,
                                           CallOrderCase::full_batches),
                         [](const auto& run) {
                             switch (run.param) {
                                 case CallOrderCase::files_only: return "FilesOnly";
                                 case CallOrderCase::with_backup: return "WithBackup";
                                 case CallOrderCase::full_batches: return "FullBatches";
                             }
                             return "";
                         });

class PreviewCommit : public EndToEnd {};

TEST_F(PreviewCommit, FailureBetweenPreviewAndFileLeavesNeitherAndTheNextRunFetchesBoth) {
    const tavrosim::Entry e =
        entry("7", "1", "1", tavrosim::sample_bytes(7, 900), tavrosim::sample_bytes(8, 300));
    server.set_entries({entry("6", "1", "1", tavrosim::sample_bytes(6, 500)), e});
    fs::create_directories(preview(e) / "in-the-way");

    ChildResult failed = run();
    EXPECT_EQ(failed.status, 1) << failed.err;
    const std::vector<std::string> lines = log_messages(failed.err);
    ASSERT_GE(lines.size(), 2u) << failed.err;
    EXPECT_EQ(lines.back(), "Cannot create  " + shown(preview(e)));
    // The system's reason, in its own words, on the line before.
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 7 + shown(preview(e)).size() + 2),
              "rename " + shown(preview(e)) + ": ");
    EXPECT_FALSE(fs::exists(stored(e))) << "the file stands without its preview";
    EXPECT_THAT(failed.err, Not(HasSubstr("file-7.txt")));

    fs::remove_all(preview(e));
    server.clear_requests();
    ChildResult next = run();
    ASSERT_EQ(next.status, 0) << next.err;
    expect_store_matches_server();
    std::vector<std::string> fetched;
    for (const tavrosim::Recorded& request : server.requests("download"))
        if (request.params.find("id")->second == "7")
            fetched.push_back(request.params.contains("thumb") ? "preview" : "file");
    EXPECT_THAT(fetched, UnorderedElementsAre("file", "preview"));
}

// A low limit on open descriptors is shared by the open group folders and the flushes
// so that the log, the connection and the files being written always find one: the
// run stores everything, with small files in batches and large ones alone, in more
// group folders than the limit allows open at once.
TEST_F(EndToEnd, LowDescriptorLimitsStillStoreAndFlushEverything) {
    const std::string prlimit = "/usr/bin/prlimit";  // util-linux, on every Debian system
    if (windows_target()) GTEST_SKIP() << "descriptor limits are a POSIX matter";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
    std::vector<tavrosim::Entry> entries;
    for (std::size_t i = 1; i <= 200; ++i) {
        std::optional<std::string> preview;
        if (i % 4 == 0) preview = tavrosim::sample_bytes(1000 + i, 100 + i);
        const std::size_t size = i % 50 == 0 ? 70000 : 100 + 13 * i;
        entries.push_back(entry(std::to_string(i), std::to_string(i % 4 + 1),
                                std::to_string(i % 10 + 1), tavrosim::sample_bytes(i, size),
                                preview));
    }
    server.set_entries(entries);
    for (const int limit : {16, 24, 32, 48}) {
        SCOPED_TRACE("--nofile=" + std::to_string(limit));
        fs::remove_all(storage());
        std::vector<std::string> limited{prlimit, "--nofile=" + std::to_string(limit)};
        for (const std::string& arg : command()) limited.push_back(arg);
        ChildResult result = Child(limited, {.cwd = dir.str(), .limit = 60s}).wait();
        ASSERT_EQ(result.status, 0) << result.err;
        expect_store_matches_server();
    }
}

}  // namespace
}  // namespace tk::test
