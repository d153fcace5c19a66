#pragma once

#include <chrono>
#include <functional>

namespace ovra {

// The one seam for "now": long-lived objects hold a Clock, tests give them one they can set.
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace ovra
