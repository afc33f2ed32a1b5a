// InitList: ordered start-up and shut-down steps. Each library keeps one explicit table of its
// units' steps in the documented order; `main` (and every test main) runs the tables, and the
// shut-down steps run in reverse order. Nothing runs from C++ static initialisers.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace vt {

struct TInitStep {
  const char* Name;
  void (*Init)();  // may be null
  void (*Fini)();  // may be null
};

// Runs the Init of every step in order; when one raises, the steps already started are shut
// down in reverse order and the error is raised again.
void RunInitSteps(const TInitStep* steps, size_t count);
// Runs the Fini of every step in reverse order; errors are swallowed (shut-down never raises).
void RunFiniSteps(const TInitStep* steps, size_t count);

template <size_t N>
void RunInitSteps(const TInitStep (&steps)[N]) { RunInitSteps(steps, N); }
template <size_t N>
void RunFiniSteps(const TInitStep (&steps)[N]) { RunFiniSteps(steps, N); }

// The runtime's own steps (the main thread's identity). Run before every library's table.
void InitRuntime();
void FiniRuntime();

// The text of an error that stopped a program's start: the message of a project exception or of a
// standard one ("unknown error" for anything else).
std::string StartFailureText(std::exception_ptr error);
// Writes "<program>: <text>" on standard error and returns 1, the exit status of a program whose
// libraries could not start (for instance when its per-user folders are not private).
int ReportStartFailure(const char* program, std::exception_ptr error);

}  // namespace vt
