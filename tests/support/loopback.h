// A bare TCP socket on 127.0.0.1, for tests that talk below HTTP: a port that refuses
// connections, or a server that writes bytes no server library would.
#pragma once

#include <cstdint>
#include <string>

namespace tk::test {

class LoopbackSocket {
public:
    // Bound to a free port of 127.0.0.1, not listening yet: connections are refused.
    LoopbackSocket();
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int port() const { return port_; }
    bool listen();
    // Accepts one connection, reads until the end of a request's header block, writes
    // `response` whole and closes the connection. False when no connection came.
    bool answer_once(const std::string& response);
    // Makes a waiting answer_once return.
    void shut_down();

private:
    std::intptr_t socket_ = -1;
    int port_ = 0;
};

}  // namespace tk::test
