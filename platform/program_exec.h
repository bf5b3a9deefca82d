// Handing the process over to a program of the wizard's own: where such a
// program lies (beside the running executable, never found through PATH or
// the environment) and the exec that keeps the process, its pid and its
// held signals.
#pragma once

#include <string>

// Where `name` is looked for: in the directory of the running executable;
// empty when the executable's own path cannot be read.
std::string path_beside_self(const std::string& name);

// `name` in the directory of the running executable, when a regular file
// there may be executed by this process; empty otherwise (also when the
// executable's own path cannot be read).
std::string program_beside_self(const std::string& name);

// Replaces the process by `program` with the arguments `argv` (argv[0]
// included, null-terminated) and the same environment. SIGINT, SIGTERM and
// SIGHUP are blocked across the exec: a blocked mask and pending signals
// survive it, so one that arrives while the new program is being loaded
// waits for that program's own handling instead of ending the process.
// Returns only when the exec failed, with errno set.
void replace_process(const std::string& program, char* const* argv);
