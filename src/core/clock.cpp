#include "core/clock.h"

#include <thread>

namespace tolvane {

const Clock& Clock::system() {
  static const Clock clock{[] { return std::chrono::steady_clock::now(); },
                           [](Duration d) { std::this_thread::sleep_for(d); }};
  return clock;
}

}  // namespace tolvane
