// LogMaker: makes error-log databases for tests, benchmarks and the demo: the tables LOG,
// LOG_ATTACH and LOG_VERSION of the formats 1.0, 1.1 and 1.2, filled with invented but
// plausible events (a few machines, programs and users that recur, exception classes with their
// usual messages, call stacks, time stamps over six months of working days, some attachments:
// a text, a binary dump, a small BMP capture).
//
// The events depend on the seed alone: the same seed and event count give the same rows, in any
// format (a format only leaves columns out), and the same database bytes. The python twin
// tests/xcheck/errlog_maker.py follows the same recipe step by step, so that the cross-check can
// compare the two databases row by row; a change to the recipe must be made in both.
//
// The recipe, per event i (0-based) of n, every draw from one splitmix64 stream:
//   b := Below(4); a burst (i > 0 and b = 0) repeats the previous event's texts, without
//   attachments, Below(5000) ms later. Otherwise: gap Below(2 * avg + 1) ms (avg := 183 working
//   days of 13 hours / (3n / 4): a quarter of the events are bursts; at least 1); machine Skewed(machines); program (machine +
//   Skewed(programs)) mod programs; version index (i * versions) div n, one older when Below(5)
//   is 0; machine user and terminal client (tables below); program user; class Skewed(classes)
//   and its summary; details (none when Below(6) is 0); attachments when Below(12) is 0.
//   Then, for every event: client clock delay Below(800) ms; thread choice Below(3) (and
//   Below(4) for a worker thread).
// Below(k) is Next() mod k; Skewed(k) is the smaller of two Below(k) draws, so the first entries
// of each table are the most frequent. The draws of one step are made in the order written in
// LogMaker.cpp, one statement each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt {

// The format versions of the log database: 1.0 has no TSE_CLIENT_NAME and no PROG_PID, 1.1 adds
// them, 1.2 adds THREAD_ID.
enum class TLogFormat { v1_0, v1_1, v1_2 };

// "1.0", "1.1" or "1.2": the text stored in LOG_VERSION.
const char* LogFormatText(TLogFormat format);
// Reads "1.0", "1.1" or "1.2"; empty for anything else.
std::optional<TLogFormat> LogFormatFromText(const std::string& text);

// One named attachment of an event (LOG_ATTACH).
struct TLogAttachment {
  std::string Name;  // UTF-8
  std::string Data;  // bytes
};

// One event (a LOG row). Texts are UTF-8; time stamps are date-times (days since 30/12/1899).
struct TLogEvent {
  int64_t RowID = 0;
  double LogTime = 0;
  double ClientTime = 0;
  std::string ClientIP, ClientName, MachineUser, TSEClientName;
  std::string ProgName, ProgVersion;
  int64_t ProgPID = 0;
  int64_t ThreadID = 0;
  std::string UserName, EntryClass, Summary;
  std::optional<std::string> Details;  // none: NULL
  std::vector<TLogAttachment> Attachments;
};

// Produces the events of one seed in order. Not thread-safe; cheap to create.
class TLogEventGenerator {
 public:
  TLogEventGenerator(uint64_t seed, int64_t eventCount);

  // Fills `event` with event number RowID - 1 and advances; false after the last event.
  bool Next(TLogEvent& event);

 private:
  uint64_t NextRandom();
  uint64_t Below(uint64_t k);
  uint64_t Skewed(uint64_t k);
  std::string MakeSummary(size_t entryClass, size_t program);
  std::string MakeDetails(const TLogEvent& event);
  void MakeAttachments(TLogEvent& event);

  uint64_t FState;
  int64_t FCount;
  int64_t FIndex = 0;
  int64_t FAverageGap;
  int64_t FActiveTime = 0;  // ms of working time since the first working day began
  size_t FMachine = 0, FProgram = 0;
};

// Where WriteLogDatabase sends the rows. Each call maps to one statement; the writer owns the
// transaction. Errors are exceptions.
class TLogDatabaseSink {
 public:
  virtual ~TLogDatabaseSink() = default;
  virtual void ExecSQL(const std::string& sql) = 0;
  virtual void InsertEvent(TLogFormat format, const TLogEvent& event) = 0;
  virtual void InsertAttachment(int64_t logRowID, const TLogAttachment& attachment) = 0;
};

// The SQL of the three tables and of the attachment index, in the order they are made.
std::vector<std::string> LogSchemaSQL(TLogFormat format);
// The insert into LOG for a format: ROWID and the format's columns, as numbered parameters.
std::string LogInsertSQL(TLogFormat format);
// The insert into LOG_ATTACH: LOG_ROWID, NAME, DATA.
extern const char* const kLogAttachInsertSQL;

// Makes the tables on the sink and writes `eventCount` events of `seed` in one transaction;
// then the attachment index and the LOG_VERSION row. `progress`, when set, is called now and then
// with the number of events written.
void WriteLogDatabase(TLogDatabaseSink& sink, TLogFormat format, uint64_t seed, int64_t eventCount,
                      const std::function<void(int64_t)>& progress = nullptr);

// A small 24-bit bottom-up BMP (file header, 40-byte info header, rows padded to 4 bytes) of a
// colour ramp: blue grows with x, green with y, red fixed; the three base values offset them.
std::string MakeRampBMP(int width, int height, uint8_t blue, uint8_t green, uint8_t red);

}  // namespace vt
