// The hang-up signal, for the configuration re-reader.
// Implemented by platform_hangups_posix.cpp and platform_hangups_windows.cpp.
#pragma once

namespace tk::platform {

// Notification of the hang-up signal, for the configuration re-reader.
class Hangups {
public:
    Hangups();
    ~Hangups();
    Hangups(const Hangups&) = delete;
    Hangups& operator=(const Hangups&) = delete;

    // False on systems without a hang-up signal.
    bool supported() const;
    // Blocks until a hang-up arrives (true) or stop() is called (false).
    bool wait();
    // Forgets hang-ups that arrived since the last wait() returned.
    void drain();
    // Makes wait() return false, now and later; safe from any thread.
    void stop();

private:
    struct State;
    State* state_;
};

// Makes a hang-up signal do nothing from now on, for a process without a Hangups that
// waits for it. A no-op on systems without a hang-up signal.
void drop_hangups();

}  // namespace tk::platform
