// Helpers of the main window's tests: the logs the tests open (made by tools/make_errlog or by the
// python script beside this file), the sqlite3 tool as the independent reader, the error log's
// lines and the error boxes the window shows, and pumping the message loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt::test {

// Adds the sink through which TakeLogLines sees the error log (adding it again does nothing).
void InstallAppLogSink();
// The "<class> <summary>" of each error-log line written since the last call.
std::vector<String> TakeLogLines();

// Collects the texts of the error boxes shown while it lives (crash mode 1: shown, not ending).
class TErrorBoxCapture {
 public:
  TErrorBoxCapture();
  ~TErrorBoxCapture();
  const std::vector<String>& Boxes() const;
};

// Runs make_errlog with the arguments (exits the test with a failure when it fails).
void MakeErrlog(const std::string& arguments, const std::string& output);
// Runs tests/app/make_count_log.py with the arguments.
void MakePythonLog(const std::string& arguments, const std::string& output);
// The sqlite3 tool's output of the SQL on the database (read-only), lines without their ends.
std::vector<std::string> Sqlite3Lines(const std::string& database, const std::string& sql);
// Runs a shell command; its exit status.
int Shell(const std::string& command);

// Runs the message loop (Qt's events, timers and the main-thread queue) for at least ms
// milliseconds, or until done answers true (false when the time ran out first).
void PumpFor(int ms);
bool AppPumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace vt::test
