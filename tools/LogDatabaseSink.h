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

}  // namespace vt
