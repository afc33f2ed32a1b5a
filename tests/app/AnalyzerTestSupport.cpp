/*
 * Gives the tests their log files, an independent reading of them through a command-line tool, and
 * a view of what the program reports. Error-log lines and error boxes arrive through callbacks
 * into globals, which the tests then read. Logs are made and read by shell commands, with file
 * names quoted on the way, and two functions run the message loop by hand until time or a
 * condition ends them.
 */
#include "app/AnalyzerTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashTools.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

namespace vt::test {

namespace {

std::mutex gLogLock;
std::vector<String> gLogLines;
std::vector<String> gBoxes;

void LogSink(const String& entryClass, const String& summary, const String&, const std::vector<RawByteString>&) {
  std::lock_guard<std::mutex> guard(gLogLock);
  gLogLines.push_back(entryClass + u" " + summary);
}

void BoxProc(const String& text) { gBoxes.push_back(text); }

// A single quote cannot stand inside a single-quoted shell word, so it closes the word, adds an
// escaped quote and opens the word again.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

void InstallAppLogSink() { AddCrashLogSink(&LogSink); }

std::vector<String> TakeLogLines() {
  std::lock_guard<std::mutex> guard(gLogLock);
  std::vector<String> lines;
  lines.swap(gLogLines);
  return lines;
}

TErrorBoxCapture::TErrorBoxCapture() {
  // gBoxes is shared by all captures, so a new one empties it first. Captures must not be nested:
  // the inner destructor would take the box procedure away from the outer one.
  gBoxes.clear();
  SetCrashMode(1);
  SetErrorBoxProc(&BoxProc);
}

TErrorBoxCapture::~TErrorBoxCapture() {
  SetErrorBoxProc(nullptr);
  SetCrashMode(0);
}

const std::vector<String>& TErrorBoxCapture::Boxes() const { return gBoxes; }

int Shell(const std::string& command) { return std::system(command.c_str()); }

void MakeErrlog(const std::string& arguments, const std::string& output) {
  const std::string command = std::string(VT_BINARY_DIR) + "/tools/make_errlog " + arguments + " " + Quoted(output);
  ASSERT_EQ(Shell(command), 0) << command;
}

void MakePythonLog(const std::string& arguments, const std::string& output) {
  const std::string command =
      "python3 " + std::string(VT_SOURCE_DIR) + "/tests/app/make_count_log.py " + arguments + " " + Quoted(output);
  ASSERT_EQ(Shell(command), 0) << command;
}

std::vector<std::string> Sqlite3Lines(const std::string& database, const std::string& sql) {
  const std::string command = "sqlite3 -readonly " + Quoted(database) + " " + Quoted(sql);
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  std::string all;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, n);
  ::pclose(pipe);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without a line end still counts, while a line end at the very end adds no empty
    // line.
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void PumpFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) Application->HandleMessage(10);
}

bool AppPumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    Application->ProcessMessages();
    // The condition is asked before the clock, so one met just as the time runs out still counts
    // as true.
    if (done()) return true;
    if (t.elapsed() >= timeoutMs) return false;
    Application->HandleMessage(5);
  }
}

}  // namespace vt::test
