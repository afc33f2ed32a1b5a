// LogDatabaseSink: TSQLiteLogSink over TSQLiteBase and the engine's bound entry points. Event
// texts are bound as UTF-8 without copying (they live until the step), the attachment through
// BindParams (its name as text, its bytes as a blob).
#include "LogDatabaseSink.h"

#include <fcntl.h>

#include <cerrno>

#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

TSQLiteLogSink::TSQLiteLogSink(const std::string& fileName) {
  FBase.Open(fileName, false);
  // From the WAL journal that TSQLiteBase sets to none: one writer, no readers, no rollback.
  FBase.ExecSQL(u"PRAGMA journal_mode = OFF");
  FBase.ExecSQL(u"PRAGMA synchronous = OFF");
}

TSQLiteLogSink::~TSQLiteLogSink() { FinalizeStatements(); }

void TSQLiteLogSink::FinalizeStatements() {
  if (FInsertLog.Handle) FInsertLog.Finalize();
  if (FInsertAttach.Handle) FInsertAttach.Finalize();
  FInsertLog.Handle = nullptr;
  FInsertAttach.Handle = nullptr;
}

void TSQLiteLogSink::Close() {
  FinalizeStatements();
  FBase.Close();
}

void TSQLiteLogSink::ExecSQL(const std::string& sql) { FBase.ExecSQL(UTF8Decode(sql)); }

void TSQLiteLogSink::Run(TSQLiteStatement& statement) {
  const int rc = statement.Step();
  statement.Reset();
  statement.ClearBindings();
  if (rc != SQLITE_DONE) FBase.RaiseLastError();
}

namespace {

void BindUTF8(TSQLiteStatement& s, int i, const std::string& text) {
  s.BindText(i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

void TSQLiteLogSink::InsertEvent(TLogFormat format, const TLogEvent& e) {
  if (!FInsertLog.Handle || FInsertLogFormat != format) {
    if (FInsertLog.Handle) FInsertLog.Finalize();
    FInsertLog.Handle = nullptr;
    FInsertLog = FBase.Prepare(UTF8Decode(LogInsertSQL(format)));
    FInsertLogFormat = format;
  }
  TSQLiteStatement& s = FInsertLog;
  int i = 1;
  s.BindInt64(i++, e.RowID);
  s.BindDouble(i++, e.LogTime);
  s.BindDouble(i++, e.ClientTime);
  BindUTF8(s, i++, e.ClientIP);
  BindUTF8(s, i++, e.ClientName);
  BindUTF8(s, i++, e.MachineUser);
  if (format != TLogFormat::v1_0) BindUTF8(s, i++, e.TSEClientName);
  BindUTF8(s, i++, e.ProgName);
  BindUTF8(s, i++, e.ProgVersion);
  if (format != TLogFormat::v1_0) s.BindInt64(i++, e.ProgPID);
  if (format == TLogFormat::v1_2) s.BindInt64(i++, e.ThreadID);
  BindUTF8(s, i++, e.UserName);
  BindUTF8(s, i++, e.EntryClass);
  BindUTF8(s, i++, e.Summary);
  if (e.Details)
    BindUTF8(s, i++, *e.Details);
  else
    s.BindNull(i++);
  Run(s);
}

void TSQLiteLogSink::InsertAttachment(int64_t logRowID, const TLogAttachment& a) {
  if (!FInsertAttach.Handle) FInsertAttach = FBase.Prepare(UTF8Decode(kLogAttachInsertSQL));
  const String name = UTF8Decode(a.Name);
  FInsertAttach.BindParams({static_cast<long long>(logRowID), name, a.Data});
  Run(FInsertAttach);
}

namespace {

// Removes a database file with the journal files SQLite may have left beside it.
void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) sys::unlink((path + suffix).c_str());
}

}  // namespace

void MakeErrlogFile(const std::string& output, TLogFormat format, uint64_t seed, int64_t eventCount, int compress) {
  std::string database;  // the database being built, removed with its journals after a failure
  try {
    // Only a regular file (or nothing) at the output is replaced; a link to one is followed, so
    // the file it names gets the log and the link stays.
    CheckSaveTarget(UTF8Decode(output));
    ReplaceFileAtomically(UTF8Decode(output), [&](int fd, const std::string& temp) {
      database = compress >= 0 ? temp + ".building.sql3" : temp;
      if (compress >= 0) RemoveDatabaseFiles(database);
      try {
        TSQLiteLogSink sink(database);
        WriteLogDatabase(sink, format, seed, eventCount);
        sink.Close();
      } catch (ESQLite& e) {
        // The engine's message says what failed, not on which file.
        e.Message = Format(u"Couldn't make \"%s\": %s", {UTF8Decode(output), e.Message});
        throw;
      }
      if (compress >= 0) {
        // Opened with its errors: LoadStringFromFile answered a file it could not read with no
        // bytes, which compressed into a log of nothing and moved it over the output as a success.
        const TFileDescriptor plain(sys::open(database.c_str(), O_RDONLY | O_CLOEXEC));
        if (!plain.Valid()) {
          const int error = errno;
          throw EOSError(error, u"Cannot read \"" + UTF8Decode(database) + u"\": " + SysErrorMessage(error));
        }
        // Streamed through the codec: neither the database nor its compressed string is held.
        CompressFileToFile(plain.Get(), UTF8Decode(database), fd, UTF8Decode(temp), static_cast<uint8_t>(compress));
        RemoveDatabaseFiles(database);
      }
    });
  } catch (...) {
    if (!database.empty()) RemoveDatabaseFiles(database);
    throw;
  }
}

}  // namespace vt
