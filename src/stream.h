// The readable stream: one operation that fills a buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tk {

// What a read ended with: more may follow, the stream is exhausted, or it failed.
enum class ReadStatus { ok, end, failed };

struct ReadResult {
    std::size_t count = 0;   // bytes placed at the start of the buffer
    ReadStatus status = ReadStatus::ok;
    std::string error;       // the failure's text when status is failed
};

class ReadableStream {
public:
    virtual ~ReadableStream() = default;
    virtual ReadResult Read(std::span<char> buffer) = 0;
};

}  // namespace tk
