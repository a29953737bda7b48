// The Linux agent must run on systems with an older C library than the build machine's: the
// static libstdc++ (std::random_device, which Beast seeds its WebSocket masks from) calls
// arc4random, new in glibc 2.36. Defining it here, on getrandom (glibc 2.25), keeps that
// reference inside the executable.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random(void) noexcept {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) {
      std::abort();  // no entropy at all: nothing sound to fall back on
    }
  }
  return value;
}
