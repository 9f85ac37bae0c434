/*
 * Plays scripted reads into the progress wrapper and the stream-to-file copy, then compares what
 * comes out. Each test builds a ScriptedStream from a list of counts and statuses and hands it to
 * DwnProgress or copy_stream. The printed progress goes to the process-wide standard output, so
 * that descriptor is pointed at a temporary file for the length of a case and put back before the
 * result is judged. The copy tests look at the file itself as well as at the returned counts.
 */
#include "transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>

#include "child.h"

namespace tk {
namespace {

// Replays reads from a script: each step gives a count and a status.
class ScriptedStream : public ReadableStream {
public:
    explicit ScriptedStream(std::deque<ReadResult> steps) : steps_(std::move(steps)) {}
    ReadResult Read(std::span<char> buffer) override {
        ++reads;
        largest_buffer = std::max(largest_buffer, buffer.size());
        // A script that has run out keeps answering with an empty end, so a reader that asks once
        // more still stops.
        if (steps_.empty()) return {0, ReadStatus::end, {}};
        ReadResult step = steps_.front();
        steps_.pop_front();
        // The rest of a clamped step is dropped, not saved for the next read: ok(40000) into 32768
        // bytes gives 32768, and the following read takes the next step.
        step.count = std::min(step.count, buffer.size());
        std::fill_n(buffer.data(), step.count, 'x');
        return step;
    }
    int reads = 0;
    std::size_t largest_buffer = 0;

private:
    std::deque<ReadResult> steps_;
};

ReadResult ok(std::size_t n) { return {n, ReadStatus::ok, {}}; }
ReadResult end(std::size_t n = 0) { return {n, ReadStatus::end, {}}; }
ReadResult failed(std::size_t n) { return {n, ReadStatus::failed, "connection reset"}; }

// Captures what is written to standard output while it lives.
class CapturedStdout {
public:
    CapturedStdout() : file_(std::tmpfile()), saved_(dup(fileno(stdout))) {
        // Text already buffered must leave before the descriptor is switched, or it would land in
        // the captured file.
        std::fflush(stdout);
        dup2(fileno(file_), fileno(stdout));
    }
    // Call this once per object: it puts the real standard output back and closes both the saved
    // descriptor and the file.
    std::string text() {
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        // The redirected output shared this file's offset, which now stands at the end of the
        // written text.
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            out.append(buffer, n);
        std::fclose(file_);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

TEST(DwnProgress, PrintsOneLinePerReadWithoutAnError) {
    struct Case {
        const char* name;
        std::int64_t total;
        std::deque<ReadResult> script;
        std::string lines;
        std::int64_t current;
    };
    // The percentage is the running count times 100 over the total, cut toward zero: 2 of 3 gives
    // 66, and 5 of -1 gives -500.
    const Case cases[] = {
        {"total 0 shows 0", 0, {ok(5), ok(5), end()}, "Downloading f: 0%\rDownloading f: 0%\r", 10},
        {"thirds",
         1000,
         {ok(300), ok(300), ok(400), end()},
         "Downloading f: 30%\rDownloading f: 60%\rDownloading f: 100%\r",
         1000},
        {"truncated, not rounded",
         3,
         {ok(1), ok(1), end()},
         "Downloading f: 33%\rDownloading f: 66%\r",
         2},
        {"negative total", -1, {ok(5), end()}, "Downloading f: -500%\r", 5},
        {"more than total",
         1000,
         {ok(1000), ok(500), end()},
         "Downloading f: 100%\rDownloading f: 150%\r",
         1500},
        {"data with a failure counts but prints nothing",
         1000,
         {ok(100), failed(200)},
         "Downloading f: 10%\r",
         300},
        {"data with the end mark counts but prints nothing",
         10,
         {ok(4), end(6)},
         "Downloading f: 40%\r",
         10},
        {"zero-byte read prints again",
         10,
         {ok(5), ok(0), end()},
         "Downloading f: 50%\rDownloading f: 50%\r",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.script);
        DwnProgress progress(stream, "f", c.total);
        CapturedStdout out;
        std::array<char, 32768> buffer{};
        ReadResult last;
        do last = progress.Read(buffer);
        while (last.status == ReadStatus::ok);
        // The text is fetched first, so a failed expectation reports to the real standard output.
        EXPECT_EQ(out.text(), c.lines);
        EXPECT_EQ(progress.current, c.current);
    }
}

TEST(DwnProgress, HandsTheFailureThroughWithItsCount) {
    ScriptedStream stream({failed(200)});
    DwnProgress progress(stream, "f", 1000);
    std::array<char, 1024> buffer{};
    ReadResult result = progress.Read(buffer);
    EXPECT_EQ(result.count, 200u);
    EXPECT_EQ(result.status, ReadStatus::failed);
    EXPECT_EQ(result.error, "connection reset");
}

TEST(CopyStream, ReadsInChunksOf32768AndTellsWhetherItEndedCleanly) {
    struct Case {
        const char* name;
        std::deque<ReadResult> script;
        std::int64_t written;
        bool complete;
    };
    const Case cases[] = {
        {"clean end", {ok(40000), ok(10), end(7)}, 32768 + 10 + 7, true},
        {"empty", {end()}, 0, true},
        {"read failure keeps the bytes so far", {ok(100), failed(50)}, 150, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.script);
        std::FILE* file = std::tmpfile();
        CopyResult result = copy_stream(stream, file);
        EXPECT_EQ(result.written, c.written);
        EXPECT_EQ(result.complete, c.complete);
        // This holds for the empty script too, because one full-sized read is needed to learn of
        // the end.
        EXPECT_EQ(stream.largest_buffer, 32768u);
        std::fseek(file, 0, SEEK_END);
        EXPECT_EQ(std::ftell(file), c.written);
        std::fclose(file);
    }
}

TEST(CopyStream, WriteFailureIsNotComplete) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Without buffering the write itself fails; otherwise 100 bytes could wait in the stdio buffer
    // and seem written.
    std::setvbuf(full, nullptr, _IONBF, 0);
    ScriptedStream stream({ok(100), end()});
    CopyResult result = copy_stream(stream, full);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.written, 0);
    std::fclose(full);
}

}  // namespace
}  // namespace tk
