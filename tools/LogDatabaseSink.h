// LogDatabaseSink: the SQLite side of make_errlog. TSQLiteLogSink creates a new database file
// through TSQLiteBase (the engine loader's copy of SQLite; the program links no other) and writes
// the rows that WriteLogDatabase gives it through two prepared statements of its own, reused for
// every row. Used by one thread.
#pragma once

#include <string>

#include "LogMaker.h"
#include "XKR/USQLiteTools.h"

namespace vt {

class TSQLiteLogSink : public TLogDatabaseSink {
 public:
  // Opens (creates) the file (UTF-8 name), then turns journal and syncing off: the file is new,
  // written once, and a file left by a failed run is not a log. ESQLite on failure.
  explicit TSQLiteLogSink(const std::string& fileName);
  ~TSQLiteLogSink() override;

  void ExecSQL(const std::string& sql) override;
  void InsertEvent(TLogFormat format, const TLogEvent& event) override;
  void InsertAttachment(int64_t logRowID, const TLogAttachment& attachment) override;

  // Finalises the statements and closes the file.
  void Close();

 private:
  // Steps a statement of this sink once, then resets it and clears its bindings; ESQLite with the
  // engine's message when the step does not end with "done".
  void Run(TSQLiteStatement& statement);
  void FinalizeStatements();

  TSQLiteBase FBase;
  TSQLiteStatement FInsertLog;
  TLogFormat FInsertLogFormat = TLogFormat::v1_0;
  TSQLiteStatement FInsertAttach;
};

// What make_errlog does: writes the log of `eventCount` events of `seed` in `format` to `output`
// (UTF-8 name), as the SQLite file itself or, with `compress` from 0 to 9, as the compressed
// string of the database in that format code. The file is built under a temporary name beside
// `output` (with `compress`, the database first goes to that name + ".building.sql3") and moves
// over `output` in one step once whole: on any error (raised as it came: EOSError, EFileSave,
// ESQLite, ...) the old `output` stays as it was and nothing of the build is left.
void MakeErrlogFile(const std::string& output, TLogFormat format, uint64_t seed, int64_t eventCount, int compress = -1);

}  // namespace vt
