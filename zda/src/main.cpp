/*
 * Passes the command line, without the program name, to agentMain and returns its result as the
 * exit code.
 */
#include <string>
#include <vector>

#include "agent_main.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "win_text.h"

int main() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  // If the split failed, the agent starts without arguments.
  for (int i = 1; wide != nullptr && i < count; ++i) {
    args.push_back(zda::narrow(wide[i]));
  }
  LocalFree(wide);
  return zda::agentMain(args);
}
#else
int main(int argc, char** argv) {
  return zda::agentMain(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
