// The readable stream, one operation that fills a buffer, and the reply body that owns one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace tk {

// The most that one read of a body hands over, and so the copy routine's chunk: each
// chunk is one progress line.
inline constexpr std::size_t chunk_size = 32768;

// A body that is read whole (a reply of the API, a configuration file over http) is
// refused past this many bytes. Real ones are far smaller: a page of the file list is
// some 20 KiB, the other replies a few hundred bytes, a configuration file a few KiB.
// The limit bounds what a broken or hostile server can make a run hold in memory: a
// body without end, or a gigabyte of list entries.
inline constexpr std::size_t max_reply_bytes = std::size_t{32} << 20;

// What a read ended with: more may follow, the stream is exhausted, or it failed.
enum class ReadStatus { ok, end, failed };

struct ReadResult {
    std::size_t count = 0;  // bytes placed at the start of the buffer
    ReadStatus status = ReadStatus::ok;
    std::string error;  // the failure's text when status is failed
};

class ReadableStream {
public:
    virtual ~ReadableStream() = default;
    virtual ReadResult Read(std::span<char> buffer) = 0;
};

// The body of a reply, still to be read: it is decoded as it arrives and released when
// the decoding returns.
using ReplyBody = std::unique_ptr<ReadableStream>;

}  // namespace tk
