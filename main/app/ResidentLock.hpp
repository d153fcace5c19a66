#pragma once

#include <string>

#include "platform/UniqueFd.hpp"

namespace ovra {

inline constexpr const char* residentLockName = "resident.lock";

// The per-user "resident.lock" in the data folder: whoever holds it is the one resident assistant. An
// advisory lock, released when its holder unlocks, closes it or ends.
class ResidentLock {
  public:
    // Opens (creating it 0600) `folder` + "/resident.lock"; false when it cannot be opened, is a link or is
    // not this user's own regular file.
    bool open(const std::string& folder);
    // Takes the lock without waiting; false while another holder has it.
    bool tryLock();
    void unlock();
    void close();

    bool opened() const { return static_cast<bool>(fd_); }
    bool held() const { return held_; }

  private:
    UniqueFd fd_;
    bool held_ = false;
};

}  // namespace ovra
