// The command hapsim runs against the simulated device, like xvfb-run runs one against its display.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Starts command with the given variables added to the environment and the signal mask mask;
// -1 with *error when it cannot be started (also when the program is not found).
pid_t StartCommand(const std::vector<std::string> &command,
                   const std::vector<std::pair<std::string, std::string>> &environment, const sigset_t &mask,
                   std::string *error);

// The exit status a shell would give: the command's exit code, or 128 + the signal that ended it.
int CommandExitStatus(int waitStatus);
