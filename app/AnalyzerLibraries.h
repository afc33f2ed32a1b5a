// The start-up and shut-down of the analyzer's libraries, shared by the program and by the tools
// that open its windows the way the program does.
#pragma once

namespace vt {

// In order: the runtime, the core library with the crash tools, networking, database access, the
// widget set (it takes argc and argv), the exception hook's attachment to the application object,
// then the report preview's hook. When one raises, those already started stop in reverse order
// and the error is raised again.
void StartAnalyzerLibraries(int& argc, char** argv);

// Frees the windows the analyzer shares (updater, log entry, text editor, report preview); a second
// call finds none. A main window goes after them: the log-entry window works on its connection.
void FreeAnalyzerWindows();

// FreeAnalyzerWindows, then the libraries in the reverse order of their start.
void StopAnalyzerLibraries();

}  // namespace vt
