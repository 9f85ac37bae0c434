// The hang-up signal on Windows.
#include "platform_hangups.h"
#include "platform_windows.h"

namespace tk::platform {

// Windows has no hang-up signal: wait() only ever returns through stop().
struct Hangups::State {
    HANDLE stopped = nullptr;  // manual-reset, so it stays set once stop() set it
};

Hangups::Hangups() : state_(new State) {
    state_->stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Hangups::~Hangups() {
    if (state_->stopped) CloseHandle(state_->stopped);
    delete state_;
}

bool Hangups::supported() const { return false; }

bool Hangups::wait() {
    if (state_->stopped) WaitForSingleObject(state_->stopped, INFINITE);
    return false;
}

void Hangups::drain() {}

void Hangups::stop() {
    if (state_->stopped) SetEvent(state_->stopped);
}

void drop_hangups() {}

}  // namespace tk::platform
