// make_errlog: makes an error-log database of invented events (see LogMaker.h) for tests,
// benchmarks and the demo, as a plain SQLite file or as an ".errlog" (the database as one
// compressed string).
//
//   make_errlog [--events N] [--seed S] [--version 1.0|1.1|1.2] [--compress CODE] OUTPUT
//
//   --events N      number of events (default 10000; 0 makes the empty tables)
//   --seed S        the seed of the events (default 1); the same seed gives the same database
//   --version V     the log format written to LOG_VERSION and its columns (default 1.2)
//   --compress CODE write OUTPUT as a compressed string of the database with the format code
//                   CODE (0 RAW, 1 RW1, 2/3 UCL, 4 best, 5 SLZ, 6/7 DEF, 8 LZM, 9 LZe); without
//                   it OUTPUT is the SQLite file itself
//
// An existing OUTPUT is replaced only once the new one is whole: the log is built under a new
// temporary name beside OUTPUT (with --compress the database first goes to that name +
// ".building.sql3", which is then compressed a piece at a time into the temporary file and
// removed) and then moves over OUTPUT in one step, so a failed run (a full disk, say) leaves the
// old OUTPUT as it was and nothing of its own. The rows go in through prepared statements in one
// transaction, with the journal off. The heap does not grow with the number of events: the
// database is read a piece at a time through the codec and its output written as it comes (codes
// 0, 1, 6 and 7 hold a few MiB; 8 and 9 the LZMA encoder's 700 MiB). Codes 2, 3 and 5 compress
// one whole buffer: they map the database and hold their output; a database too large for them
// (from 2 GiB - 1 for 5, about 3.8 GB for 2 and 3, 2 GiB - 1 for the framed code 1) is stored
// as "RAW".
// SQLite is the engine that the program carries and loads (see XKR/SQLite3.h), used through
// TSQLiteBase.
// Exit code 0 on success, 2 for a wrong command line, 1 for any other error (message on stderr).
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "LogDatabaseSink.h"
#include "LogMaker.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"

namespace {

struct TOptions {
  int64_t Events = 10000;
  uint64_t Seed = 1;
  vt::TLogFormat Format = vt::TLogFormat::v1_2;
  int Compress = -1;  // -1: plain database
  std::string Output;
};

template <typename T>
bool ParseNumber(const char* text, T& value) {
  const char* end = text + std::strlen(text);
  const auto r = std::from_chars(text, end, value);
  return r.ec == std::errc() && r.ptr == end && r.ptr != text;
}

// Empty when the command line is sound; else the complaint.
std::string ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--events" || arg == "--seed" || arg == "--version" || arg == "--compress") {
      if (!hasValue) return arg + " needs a value";
      const char* v = argv[++i];
      if (arg == "--events") {
        if (!ParseNumber(v, o.Events) || o.Events < 0) return "--events wants a count of 0 or more, not \"" + std::string(v) + "\"";
      } else if (arg == "--seed") {
        if (!ParseNumber(v, o.Seed)) return "--seed wants an unsigned integer, not \"" + std::string(v) + "\"";
      } else if (arg == "--version") {
        const auto f = vt::LogFormatFromText(v);
        if (!f) return "--version wants 1.0, 1.1 or 1.2, not \"" + std::string(v) + "\"";
        o.Format = *f;
      } else {
        if (!ParseNumber(v, o.Compress) || o.Compress < 0 || o.Compress > 9)
          return "--compress wants a format code from 0 to 9, not \"" + std::string(v) + "\"";
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return "unknown option " + arg;
    } else if (o.Output.empty()) {
      o.Output = arg;
    } else {
      return "more than one output file";
    }
  }
  if (o.Output.empty()) return "no output file";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vt;
  TOptions o;
  const std::string complaint = ParseOptions(argc, argv, o);
  if (!complaint.empty()) {
    std::fprintf(stderr,
                 "make_errlog: %s\nusage: make_errlog [--events N] [--seed S] [--version 1.0|1.1|1.2] [--compress CODE] OUTPUT\n",
                 complaint.c_str());
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  InitXKRLibrary();
  int rc = 0;
  try {
    MakeErrlogFile(o.Output, o.Format, o.Seed, o.Events, o.Compress);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_errlog: %s: %s\n", o.Output.c_str(), e.what());
    rc = 1;
  }
  FiniXKRLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
