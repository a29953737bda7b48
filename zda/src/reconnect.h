// The wait before the next connection attempt: "reconnect_delay_seconds" after a connection
// that worked, doubling with every further failure up to a cap, each wait spread by +-20 % so
// that many agents cut off together do not all return in the same second.
#pragma once

#include <chrono>
#include <random>

namespace zda {

class ReconnectDelay {
 public:
  ReconnectDelay(std::chrono::seconds base, std::chrono::seconds cap);

  // The wait before the next attempt, after one that failed (or a connection that ended).
  std::chrono::milliseconds next();
  // A connection was established: the next wait is the base again.
  void reset() { failures_ = 0; }

 private:
  std::chrono::seconds base_;
  std::chrono::seconds cap_;
  int failures_ = 0;
  std::mt19937 random_;
};

}  // namespace zda
