#include "reconnect.h"

#include <algorithm>

namespace zda {

ReconnectDelay::ReconnectDelay(std::chrono::seconds base, std::chrono::seconds cap)
    : base_(base),
      cap_(std::max(cap, base)),
      // Jitter needs no secret, only agents that differ: the clock at start-up does. (Not
      // std::random_device, which in a static libstdc++ needs the build machine's glibc 2.36.)
      random_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count() ^
          std::chrono::steady_clock::now().time_since_epoch().count())) {}

std::chrono::milliseconds ReconnectDelay::next() {
  auto wait = std::chrono::milliseconds(base_);
  for (int i = 0; i < failures_ && wait < cap_; ++i) {
    wait *= 2;
  }
  wait = std::min<std::chrono::milliseconds>(wait, cap_);
  if (failures_ < 30) {
    ++failures_;
  }
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(wait.count()) * spread(random_)));
}

}  // namespace zda
