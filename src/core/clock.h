// The clock that waits and deadlines run on. The system's own reads steady_clock and really
// sleeps; a test's can move only when it is slept on, so a twenty-minute wait runs at once.
#pragma once

#include <chrono>
#include <functional>

namespace tolvane {

struct Clock {
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  std::function<TimePoint()> now;
  std::function<void(Duration)> sleep;

  static const Clock& system();
};

}  // namespace tolvane
