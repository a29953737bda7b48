// The process entry point: the version request, then the start-up sequence and serving.
#pragma once

namespace zandel {

// Returns only for the version request (0); otherwise serves until the listener fails and
// exits with status 1, or exits with status 1 on a fatal start-up error.
int runServer(int argc, char** argv);

}  // namespace zandel
