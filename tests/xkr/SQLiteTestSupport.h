// The sqlite3 command-line tool as an independent reader of the database files the tests write.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace vt::test {

// The tool's output (stdout and stderr) for one SQL text on a file; the text must not contain a
// double quote.
inline std::string RunSqlite3(const std::string& file, const std::string& sql) {
  const std::string command = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

}  // namespace vt::test
