#include "app/AnalyzerLog.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Libraries/UCompressor.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UDecompressFileSink.h"
#include "Libraries/UFileUtils.h"
#include "XKR/SQLite3.h"
#include "XKR/UDBTools.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// clang-format off
const TLogColumn kLogColumns[kLogColumnCount] = {
//  caption            width alignment               kind                    field              min    condition                 fill  1.1    index
  {u"Time",            120, TLogAlignment::Centre, TLogCellKind::Time,     u"LOG_TIME",        true,  -1, nullptr,              -1, false,  0},
  {u"Client IP",       110, TLogAlignment::Centre, TLogCellKind::Text,     u"CLIENT_IP",       true,   0, u"client_ip",          0, false,  1},
  {u"Client Name",     125, TLogAlignment::Centre, TLogCellKind::Text,     u"CLIENT_NAME",     true,   1, u"client_name",        1, false,  2},
  {u"Client User",       0, TLogAlignment::Centre, TLogCellKind::Text,     u"MACHINE_USER",    true,   5, u"MACHINE_USER",       6, false,  7},
  {u"TSE Client Name", 125, TLogAlignment::Centre, TLogCellKind::Text,     u"TSE_CLIENT_NAME", false,  2, u"tse_client_name",    4, true,   5},
  {u"Prog PID",         70, TLogAlignment::Right,  TLogCellKind::Integer,  u"PROG_PID",        false, -1, nullptr,              -1, false, -1},
  {u"Thread ID",        70, TLogAlignment::Right,  TLogCellKind::Integer,  u"THREAD_ID",       false, -1, nullptr,              -1, false, -1},
  {u"Prog Name",        95, TLogAlignment::Centre, TLogCellKind::Text,     u"PROG_NAME",       true,   3, u"prog_name",          2, false,  3},
  {u"Prog Version",     80, TLogAlignment::Centre, TLogCellKind::Text,     u"PROG_VERSION",    true,   4, u"prog_version",       3, false,  4},
  {u"Prog User",        80, TLogAlignment::Centre, TLogCellKind::Text,     u"USER_NAME",       true,   6, u"USER_NAME",          5, false,  6},
  {u"Entry Class",      80, TLogAlignment::Centre, TLogCellKind::Text,     u"ENTRY_CLASS",     true,   7, u"ENTRY_CLASS",        7, false, -1},
  {u"Summary",         250, TLogAlignment::Left,   TLogCellKind::LongText, u"SUMMARY",         true,  -1, nullptr,              -1, false, -1},
};
// clang-format on

namespace {

const char16_t kLogTable[] = u"log";
// The first line of the listing (its double blanks reach the SQL trace as they stand).
// clang-format off
const char16_t kListingColumns[] = u"select ROWID, LOG_TIME, CLIENT_IP, CLIENT_NAME,  MACHINE_USER, PROG_NAME, PROG_VERSION, USER_NAME,  ENTRY_CLASS, SUMMARY ";
// clang-format on
// The first bytes of every SQLite database file, and the size of its header.
const char kSQLiteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr size_t kSQLiteHeaderSize = 100;

// The column numbers whose step member counts 0, 1, ... in that order.
std::vector<int32_t> ColumnsByStep(int8_t TLogColumn::*step) {
  std::vector<int32_t> columns;
  for (int8_t want = 0;; ++want) {
    const size_t before = columns.size();
    for (int32_t i = 0; i < kLogColumnCount; ++i)
      if (kLogColumns[i].*step == want) columns.push_back(i);
    if (columns.size() == before) return columns;
  }
}

std::string Path8(const String& path) { return UTF8Encode(path); }

[[noreturn]] void RaiseCannotRead(const String& path, int error) {
  throw ELogFileError(Format(u"Cannot read \"%s\": %s", {path, SysErrorMessage(error)}));
}

[[noreturn]] void RaiseCannotWrite(const String& path, int error) {
  throw EFileSave(Format(u"Couldn't save \"%s\": %s", {path, SysErrorMessage(error)}));
}

[[noreturn]] void RaiseDamaged(const String& logPath) {
  throw ELogFileError(Format(u"The content of \"%s\" is cut or damaged", {logPath}));
}

// The same with the decoder's own text on a line below.
[[noreturn]] void RaiseDamaged(const String& logPath, const String& detail) {
  throw ELogFileError(Format(u"The content of \"%s\" is cut or damaged\r\n%s", {logPath, detail}));
}

[[noreturn]] void RaiseNoDatabase(const String& logPath) {
  throw ELogFileError(Format(u"\"%s\" does not hold an error-log database", {logPath}));
}

// The log file open for reading, or ELogFileError naming the reason (a missing file, no right to
// read, a directory, not a regular file). Only a regular file is opened: a FIFO planted under the
// log's name never holds the open, and a file another opener holds a lease on is waited for.
TFileDescriptor OpenLogFileForReading(const String& path) {
  TFileDescriptor fd = OpenRegularFile(Path8(path), O_RDONLY);
  if (!fd.Valid()) {
    if (errno == kNotRegularFile) throw ELogFileError(Format(u"Cannot read \"%s\": not a regular file", {path}));
    RaiseCannotRead(path, errno);
  }
  return fd;
}

// The log file as the decoder's source: read a piece at a time into one buffer (a "DEF" log is
// inflated as it is read, so the log is never held whole: no memory of its size to fault in), or
// whole for the other codecs. Reads to the end of the file as it is then; a read error raises
// ELogFileError "Cannot read".
class TLogFileSource final : public TCompressedSource {
 public:
  TLogFileSource(int fd, const String& path) : FFd(fd), FPath(path) {
    struct stat st {};
    FSize = sys::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  bool Next(const uint8_t*& data, size_t& length) override {
    if (!FBuffer) FBuffer.reset(new uint8_t[kPiece]);
    // After a rewind the first piece is still in the buffer when nothing was read past it (the
    // tag is read first, then the decode starts again at the first byte).
    if (FOffset == 0 && FFirstHeld > 0) {
      FOffset = static_cast<off_t>(FFirstHeld);
      data = FBuffer.get();
      length = FFirstHeld;
      return true;
    }
    for (;;) {
      const ssize_t n = sys::pread(FFd, FBuffer.get(), kPiece, FOffset);
      if (n < 0) {
        if (errno == EINTR) continue;
        RaiseCannotRead(FPath, errno);
      }
      if (n == 0) return false;
      FFirstHeld = FOffset == 0 ? static_cast<size_t>(n) : 0;
      FOffset += n;
      data = FBuffer.get();
      length = static_cast<size_t>(n);
      return true;
    }
  }
  void Rewind() override { FOffset = 0; }
  RawByteString ReadWhole() override {
    if (sys::lseek(FFd, 0, SEEK_SET) != 0) RaiseCannotRead(FPath, errno);
    try {
      return ReadAllFromDescriptor(FFd, Path8(FPath));
    } catch (const EOSError& e) {
      RaiseCannotRead(FPath, e.ErrorCode);
    }
  }
  int64_t Size() override { return FSize; }

 private:
  static constexpr size_t kPiece = 1u << 20;
  const int FFd;
  const String FPath;
  int64_t FSize = 0;
  off_t FOffset = 0;
  size_t FFirstHeld = 0;  // the buffer holds the file's first FFirstHeld bytes
  std::unique_ptr<uint8_t[]> FBuffer;
};

// The bytes the folder of `path` has free for an unprivileged writer (no bound when unknown).
int64_t FreeSpaceOfFolder(const std::string& path) {
  struct statvfs vfs {};
  if (sys::statvfs(FolderOfPath(path).c_str(), &vfs) != 0) return kNoSinkBudget;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  return bytes > static_cast<unsigned __int128>(kNoSinkBudget) ? kNoSinkBudget : static_cast<int64_t>(bytes);
}

// A path as an SQLite "file:" URI: every byte but the unreserved ones and "/" percent-encoded.
std::string FileURI(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

// What the engine said of a statement run on a file opened read-only: SQLITE_OK, or its error
// code and message.
struct TEngineRun {
  int Code = SQLITE_OK;
  String Message;
};

// Opens the file read-only in the engine and runs the statement on it; onRow, when given, is
// called with `rows` for each row.
TEngineRun ExecReadOnly(const std::string& path, const char* sql, int (*onRow)(void*, int, char**, char**) = nullptr,
                        void* rows = nullptr) {
  if (!LoadSQLiteEngine()) return {SQLITE_ERROR, u"the SQLite engine cannot be loaded"};
  sqlite3* db = nullptr;
  int rc = SQLite3.open_v2(FileURI(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const TScopeExit close{[db] {
    if (db) SQLite3.close(db);
  }};
  if (rc == SQLITE_OK) rc = SQLite3.exec(db, sql, onRow, rows, nullptr);
  if (rc == SQLITE_OK) return {};
  return {rc & 0xFF, db ? String(static_cast<const char16_t*>(SQLite3.errmsg16(db))) : String(u"out of memory")};
}

// Raises unless the engine opens the file read-only and reads its schema: bytes that are no
// database, or a damaged one, are the log's ("cut or damaged"); a file the engine could not read
// (an I/O error, no memory) is named as `name` (the copy it is made into) with the engine's reason.
void CheckSchemaReadable(const std::string& path, const String& name, const String& logPath) {
  const TEngineRun run = ExecReadOnly(path, "select count(*) from sqlite_master");
  switch (run.Code) {
    case SQLITE_OK:
      return;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw ELogFileError(Format(u"Cannot read \"%s\": %s", {name, run.Message}));
    default:
      RaiseDamaged(logPath);
  }
}

// True when the database has a LOG_VERSION table without a row. A database the engine cannot
// open, or one without the table, gives false: the open's own query reports those.
bool LogVersionHasNoRow(const std::string& path) {
  int rows = 0;
  auto count = [](void* rows, int, char**, char**) {
    ++*static_cast<int*>(rows);
    return 0;
  };
  return ExecReadOnly(path, "select 1 from LOG_VERSION limit 1", count, &rows).Code == SQLITE_OK && rows == 0;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// What a whole 100-byte database header says of the database's size: its page size (one SQLite
// allows, else "cut or damaged") and, when the header's page count holds, page size x count.
struct TDatabaseHeaderSize {
  int64_t PageSize = 0;
  int64_t Declared = 0;  // 0: the count does not hold, the file's size decides
};

TDatabaseHeaderSize ReadDatabaseHeaderSize(const uint8_t* header, const String& logPath) {
  // The page size: a power of two from 512 to 32768, or 1 for 65536.
  const uint32_t raw = (uint32_t{header[16]} << 8) | header[17];
  TDatabaseHeaderSize size;
  size.PageSize = raw == 1 ? 65536 : raw;
  if (size.PageSize < 512 || size.PageSize > 65536 || (size.PageSize & (size.PageSize - 1)) != 0) RaiseDamaged(logPath);
  // The page count in the header holds when it was written by the version that last changed the
  // file (bytes 92-95 equal the change counter, bytes 24-27) and is not 0; otherwise the engine
  // takes the file's size, which must then be made of whole pages.
  const uint32_t pageCount = BigEndian32(header + 28);
  if (pageCount != 0 && std::memcmp(header + 92, header + 24, 4) == 0) size.Declared = size.PageSize * pageCount;
  return size;
}

// Raised by TDatabaseBoundSink when decoded bytes come past the database's end: the decode stops
// there, and the bytes passed so far are the whole database.
struct TDatabaseComplete {};

// Passes the decoded bytes on to the copy's sink and reads the database header from the first 100
// of them, so that the header bounds the decode instead of the disk: bytes that are not an SQLite
// header, or not a valid one, stop it there, and with a valid page count exactly page size x count
// bytes go on. The engine reads no page past that count, so what follows is not the database's:
// spare pages (which the engine leaves with a chunk size set, or after a failed transaction) or
// the few bytes an LZMA container without end mark gives past its end. The first byte beyond ends
// the decode with TDatabaseComplete, so a payload that runs on past its database neither fills the
// copy's folder nor keeps the decoder busy.
class TDatabaseBoundSink final : public TDecompressSink {
 public:
  TDatabaseBoundSink(TDecompressSink& next, const String& logPath) : FNext(next), FLogPath(logPath) {}
  uint8_t* Room(size_t& length) override { return FRoom = FNext.Room(length); }
  void Commit(size_t length) override {
    const size_t n = Take(FRoom, length);
    FNext.Commit(n);
    if (n < length) throw TDatabaseComplete();
  }
  void Write(const uint8_t* data, size_t length) override {
    const size_t n = Take(data, length);
    if (n > 0) FNext.Write(data, n);
    if (n < length) throw TDatabaseComplete();
  }
  // The decoder's declared size counts what follows the database too: the copy's sink is told
  // only the part of it that the header leaves to come, once the header is read.
  void Expect(uint64_t length) override { FDeclared = length; }
  void Finish() override { FNext.Finish(); }
  // The bytes passed on: the database's, once TDatabaseComplete was raised.
  int64_t Passed() const { return static_cast<int64_t>(FPassed); }

 private:
  // How many of these bytes belong to the database.
  size_t Take(const uint8_t* data, size_t length) {
    if (FHeaderLength < kSQLiteHeaderSize) {
      const size_t n = std::min(length, kSQLiteHeaderSize - FHeaderLength);
      std::memcpy(FHeader + FHeaderLength, data, n);
      FHeaderLength += n;
      if (FHeaderLength == kSQLiteHeaderSize) {
        if (std::memcmp(FHeader, kSQLiteMagic, sizeof kSQLiteMagic) != 0) RaiseNoDatabase(FLogPath);
        const TDatabaseHeaderSize size = ReadDatabaseHeaderSize(FHeader, FLogPath);
        if (size.Declared > 0) FLimit = static_cast<uint64_t>(size.Declared);
        if (FDeclared != UINT64_MAX) FNext.Expect(std::min(FDeclared, FLimit) - FPassed);
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, FLimit - FPassed));
    FPassed += n;
    return n;
  }

  TDecompressSink& FNext;
  const String FLogPath;
  uint8_t* FRoom = nullptr;
  uint8_t FHeader[kSQLiteHeaderSize] = {};
  size_t FHeaderLength = 0;
  uint64_t FLimit = UINT64_MAX;     // the most bytes to pass on, once the header is read
  uint64_t FDeclared = UINT64_MAX;  // the size the decoder declared, if it did
  uint64_t FPassed = 0;
};

}  // namespace

// ---- Rules

void ParseLogVersion(const String& text, int32_t& major, int32_t& minor) {
  const size_t dot = text.find(u'.');
  int value = 0;
  major = TryStrToInt(text.substr(0, dot), value) ? value : 0;
  minor = dot != String::npos && TryStrToInt(text.substr(dot + 1), value) ? value : 0;
}

bool LogNewerThan10(int32_t major, int32_t minor) { return major > 1 || (major == 1 && minor >= 1); }

bool LogHasThreadID(int32_t major, int32_t minor) { return major > 1 || (major == 1 && minor >= 2); }

int64_t LogTimeToCellData(double logTime) {
  // nearbyint rounds in the current mode, which is to-nearest with halves to even unless someone
  // changed it; the mode is fixed here so the data never depends on that.
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double ms = std::nearbyint(logTime * 86400000.0);
  std::fesetround(saved);
  return static_cast<int64_t>(ms);
}

String TimeCellText(int64_t cellData) { return DateTimeToStr(static_cast<double>(cellData) / 86400000.0); }

String EntryCountText(int32_t count) {
  if (count == 0) return u"No matching entries";
  if (count == 1) return u"1 entry";
  if (count >= kMaxListedEntries) return u"More than " + IntToStr(kMaxListedEntries) + u" entries";
  return IntToStr(count) + u" entries";
}

String LogColumnName(const TLogColumn& column) { return LowerCase(column.Field); }

const std::vector<int32_t>& LogConditionColumns() {
  static const std::vector<int32_t> columns = ColumnsByStep(&TLogColumn::ConditionStep);
  return columns;
}

const std::vector<int32_t>& LogFillColumns() {
  static const std::vector<int32_t> columns = ColumnsByStep(&TLogColumn::FillStep);
  return columns;
}

const std::vector<int32_t>& LogIndexColumns() {
  static const std::vector<int32_t> columns = ColumnsByStep(&TLogColumn::IndexStep);
  return columns;
}

std::vector<String> FilterSQLLines(const TLogFilter& filter, int32_t major, int32_t minor) {
  String where = u"where 1=1";
  for (int i = 0; i < kLogFilterCount; ++i)
    if (filter.Values[i])
      where += u" and " + String(kLogColumns[LogConditionColumns()[i]].Condition) + u"=" + SQLQuotedStr(*filter.Values[i]);
  // A pattern ends at a NUL, as a quoted value does: the engine's SQL text would end there, in the
  // middle of the literal.
  const String summary = filter.Summary.substr(0, filter.Summary.find(u'\0'));
  if (!summary.empty()) where += u" and SUMMARY Like '%" + EscapeSQLLike(summary) + u"%' escape '/'";
  return {
      kListingColumns,
      LogNewerThan10(major, minor) ? u" , TSE_CLIENT_NAME, PROG_PID " : u" , null as TSE_CLIENT_NAME, null as PROG_PID ",
      LogHasThreadID(major, minor) ? u" , THREAD_ID " : u" , null as THREAD_ID ",
      u" from LOG " + where + u" order by LOG_TIME desc",
  };
}

// ---- The copy

String LogCopyPathOf(const String& fileName) { return ChangeFileExt(fileName, u".sql3"); }

void CheckLogDatabaseFile(const String& dbPath) {
  // Opened for reading, as the engine will open it, so that a file the user may not read is
  // refused here too, before the shown log is closed; without blocking on a pipe.
  OpenLogFileForReading(dbPath);
}

void CheckLogVersionRow(const String& dbPath, const String& logPath) {
  if (LogVersionHasNoRow(Path8(dbPath)))
    throw ELogFileError(Format(u"\"%s\" holds no format version: its LOG_VERSION table is empty", {logPath}));
}

int64_t CheckDecodedDatabaseHeader(const uint8_t* header, size_t headerLength, int64_t size, const String& logPath) {
  if (headerLength < kSQLiteHeaderSize || size < static_cast<int64_t>(kSQLiteHeaderSize)) RaiseDamaged(logPath);
  const TDatabaseHeaderSize bound = ReadDatabaseHeaderSize(header, logPath);
  if (bound.Declared > 0) {
    // The engine reads the header's page count and no further: bytes past it (spare pages, or
    // what an LZMA container without end mark gives past the end) are not the database's. A
    // shorter file is cut.
    if (size < bound.Declared) RaiseDamaged(logPath);
    return bound.Declared;
  }
  if (size < bound.PageSize || size % bound.PageSize != 0) RaiseDamaged(logPath);
  return size;
}

void DecodeLogCopy(const String& logPath, const String& copyPath, const TLogCopyEvents& events) {
  const TFileDescriptor logFile = OpenLogFileForReading(logPath);
  TLogFileSource log(logFile.Get(), logPath);
  CheckSaveTarget(copyPath);
  // The copy's folder bounds the decode by its free space; a folder that cannot be looked at
  // gives no bound (the replace's own walk to it reports why it cannot be written).
  int64_t budget = kNoSinkBudget;
  try {
    budget = FreeSpaceOfFolder(ResolveSaveTarget(copyPath));
  } catch (const EOSError&) {
  }
  TReplaceOptions options;
  // The copy is made again from its log at every open: it is moved into place whole, so that no
  // reader ever meets half of it, but not flushed to the disk first. Flushing waited for the disk
  // to take the whole database (hundreds of MB to GB) on every open, for a file that a crash can
  // only cost until the log is opened again.
  options.Flush = false;
  options.BeforeReplace = [&](const TSaveTarget&) {
    if (events.BeforeReplace) events.BeforeReplace();
    // Journal files beside the old copy belong to its bytes and would be replayed onto the new.
    for (const char16_t* suffix : {u"-wal", u"-shm", u"-journal"}) sys::unlink(Path8(copyPath + suffix).c_str());
  };
  auto write = [&](int fd, const std::string& tempPath) {
    int64_t size = 0;
    try {
      TFileDecompressSink sink(fd, copyPath, budget);
      TDatabaseBoundSink bounded(sink, logPath);
      try {
        size = DeCompressSourceToSink(log, bounded, kNoDecodedLimit, events.Progress);
      } catch (const TDatabaseComplete&) {
        size = bounded.Passed();
      }
      sink.Finish();
    } catch (const ELogFileError&) {
      throw;
    } catch (const EFileSave&) {
      throw;  // the copy's own: it cannot be written, or passes the folder's free space
    } catch (const EOutOfMemory&) {
      throw;
    } catch (const EAssertionFailed&) {
      throw;
    } catch (const Exception& e) {
      // Whatever the codec, a log cut short or damaged is named, with the decoder's text below.
      RaiseDamaged(logPath, e.Message);
    }
    uint8_t header[kSQLiteHeaderSize] = {};
    const ssize_t got = size > 0 ? sys::pread(fd, header, sizeof header, 0) : 0;
    // The temporary file is named as the copy it becomes (through a link, it stands beside the
    // link's target under a name the user never chose).
    if (got < 0) RaiseCannotRead(copyPath, errno);
    if (got < static_cast<ssize_t>(sizeof kSQLiteMagic) || std::memcmp(header, kSQLiteMagic, sizeof kSQLiteMagic) != 0)
      RaiseNoDatabase(logPath);
    // The bound sink passed no byte past the database, so what was written is the database: a
    // header whose page count the written bytes do not fill is refused here.
    CheckDecodedDatabaseHeader(header, static_cast<size_t>(got), size, logPath);
    CheckSchemaReadable(tempPath, copyPath, logPath);
    CheckLogVersionRow(UTF8Decode(tempPath), logPath);
  };
  try {
    ReplaceFileAtomically(copyPath, write, options);
  } catch (const ESaveTargetRefused& e) {
    // The replace's own walk refused what CheckSaveTarget passed above: the name changed since.
    throw EFileSave(e.Message);
  } catch (const EOSError& e) {
    RaiseCannotWrite(copyPath, e.ErrorCode);
  }
}

// ---- The open log

TAnalyzerLog::TAnalyzerLog(TXKRConnexion* connexion, TXKRQuery* query) : FConnexion(connexion), FQuery(query) {}

void TAnalyzerLog::Open(const String& dbPath) {
  FPath = dbPath;
  FConnexion->Close();
  FConnexion->Params()->SetValues(u"DB_NAME", dbPath);
  FConnexion->Open();
}

void TAnalyzerLog::Close() { FConnexion->Close(); }

void TAnalyzerLog::Prepare(const TLogOpenEvents& events) {
  FConnexion->StartTransaction(tmNormal);
  try {
    FQuery->LockOpen(u"select * from LOG_VERSION");
    // The query's close and unlock can raise (its row set's transaction or connection not given
    // back): never from a destructor, where an error in flight would end the program.
    RunThenAlways(
        [this] {
          // Without a row the field read raises the query's "no active record": a log without a
          // format version does not open (its columns could not be chosen).
          FQuery->Step();
          const String version = FQuery->FieldByIndex(0)->AsString();
          ParseLogVersion(version, FMajor, FMinor);
        },
        [this] { FQuery->CloseUnLock(); });
    // The index build reads the whole table eight times through the engine's own page reads: with
    // the copy mapped instead (PRAGMA mmap_size), the analyzer's eight indexes took 18-33% longer;
    // with the sorter's own worker threads (PRAGMA threads = 2) 9-23% longer at 1,000,000 and
    // 10,000,000 events; a larger cache for the sorter (PRAGMA cache_size, 16-256 MiB) made the
    // sqlite3 tool's builds longer too.
    std::fill(std::begin(FIndexed), std::end(FIndexed), false);
    for (int i = 1; i <= kLogIndexCount; ++i) {
      if (events.Progress) events.Progress(static_cast<float>(i * 90) / 8.0f);
      const int32_t c = LogIndexColumns()[i - 1];
      const String column = LogColumnName(kLogColumns[c]);
      FIndexed[c] = CreateLogIndex(kLogTable, column, events) && IndexServesSeeks(kLogTable, column);
    }
    FProgressCounter = 91;
    for (const int32_t c : LogFillColumns()) {
      if (kLogColumns[c].FromVersion11 && !LogNewerThan10(FMajor, FMinor)) {
        if (events.FilterUnavailable) events.FilterUnavailable(c);
        continue;
      }
      FillFilter(c, events);
    }
  } catch (Exception& e) {
    EndIndexTransaction();
    NameDatabase(e);
    throw;
  } catch (...) {
    EndIndexTransaction();
    throw;
  }
  EndIndexTransaction();
}

void TAnalyzerLog::NameDatabase(Exception& e) const {
  // The engine's messages say what failed, not on which file.
  if (!FPath.empty() && e.Message.find(FPath) == String::npos) e.Message += u" (database \"" + FPath + u"\")";
}

void TAnalyzerLog::EndIndexTransaction() {
  // The transaction holds nothing but the indexes, which only speed the listing up: a commit that
  // cannot be had (a reader elsewhere keeps the lock it needs past the time-out, a full disk) is
  // logged like a failing index, and the transaction rolled back so that no lock stays held.
  try {
    FConnexion->Commit();
  } catch (const Exception& e) {
    LogException(e);
    try {
      if (FConnexion->InTransaction()) FConnexion->Rollback();
    } catch (const Exception& again) {
      LogException(again);
    }
  }
}

bool TAnalyzerLog::CreateLogIndex(const String& table, const String& column, const TLogOpenEvents& events) {
  if (events.Text) events.Text(Format(u"Génerating index %s (%s)", {table, column}));
  try {
    FQuery->LockExecSQL(u"create index if not exists " + table + u"_" + column + u"_idx on " + table + u"(" + column + u")");
    return true;
  } catch (const Exception& e) {
    LogException(e);
    return false;
  }
}

bool TAnalyzerLog::IndexServesSeeks(const String& table, const String& column) {
  // An index of that name found in place ("if not exists") may be another's: on another column,
  // partial, or in another order; a seek would then scan the whole table for each value. Its
  // collation is not enough either: the seek compares with the column's own collation, and an
  // index of another one (a column declared "collate nocase" with an index "collate binary"), or
  // statistics stored in the log that steer the planner away, leaves each step a full scan. So the
  // engine's plan of one step must be a search in that index.
  const String index = table + u"_" + column + u"_idx";
  try {
    FQuery->LockOpen(u"select count(*) from pragma_index_list('" + table + u"') l, pragma_index_xinfo(l.name) i where l.name = '" +
                     index + u"' and l.partial = 0 and i.seqno = 0 and i.name = '" + column +
                     u"' collate nocase and i.coll = 'BINARY' and i.desc = 0");
    if (!RunThenAlways([this] { return FQuery->Step() && FQuery->FieldByIndex(0)->AsInteger() == 1; },
                       [this] { FQuery->CloseUnLock(); }))
      return false;
    FQuery->LockOpen(u"explain query plan select " + column + u" from " + table + u" where " + column + u" > '' order by " +
                     column + u" limit 1");
    return RunThenAlways(
        [&] {
          // One row per step of the plan (id, parent, notused, detail); the detail is the step's
          // text ("SEARCH log USING COVERING INDEX log_prog_name_idx (prog_name>?)"). Any other
          // step (a scan, a sort) means the seek is not a seek.
          bool searched = false;
          const String search = u"SEARCH " + UpperCase(table) + u" USING COVERING INDEX " + UpperCase(index) + u" (";
          while (FQuery->Step()) {
            TXKRField* detail = FQuery->FieldByIndex(3);
            if (UpperCase(detail->AsString()).rfind(search, 0) != 0) return false;
            searched = true;
          }
          return searched;
        },
        [this] { FQuery->CloseUnLock(); });
  } catch (const Exception& e) {
    LogException(e);
    return false;
  }
}

bool TAnalyzerLog::SeekDistinctValues(const String& column, std::vector<String>& values) {
  // The same rows as "select distinct <column> from log order by <column>": a null first when
  // there is one, then each value from the least up, every next one found by a seek in the
  // column's index past the one before (min and ">" skip the nulls and compare as the index
  // orders). A filter column holds a few values over millions of rows: a few seeks in place of a
  // pass over every entry of the index. One more row than allowed is asked for, to see the limit
  // passed.
  const String sql = u"with recursive v(x) as (select min(" + column + u") from " + kLogTable + u" union all select (select " +
                     column + u" from " + kLogTable + u" where " + column + u" > v.x order by " + column +
                     u" limit 1) from v where v.x is not null) select null where exists (select 1 from " + kLogTable +
                     u" where " + column + u" is null) union all select x from v where x is not null limit " +
                     IntToStr(kMostSeekedValues + 1);
  FQuery->LockOpen(sql);
  return RunThenAlways(
      [&] {
        while (FQuery->Step()) {
          if (values.size() == static_cast<size_t>(kMostSeekedValues)) return false;
          TXKRField* field = FQuery->FieldByIndex(0);
          values.push_back(field->IsNull() ? String() : field->AsString());
        }
        return true;
      },
      [this] { FQuery->CloseUnLock(); });
}

void TAnalyzerLog::FillFilter(int32_t c, const TLogOpenEvents& events) {
  const String column = LogColumnName(kLogColumns[c]);
  if (events.Text) events.Text(u"Preparing " + column + u" filter");
  if (events.Progress) events.Progress(static_cast<float>(FProgressCounter));
  ++FProgressCounter;
  if (events.FilterBegin) events.FilterBegin(c);
  try {
    std::vector<String> seeked;
    if (FIndexed[c] && SeekDistinctValues(column, seeked)) {
      for (const String& value : seeked)
        if (events.FilterValue) events.FilterValue(c, value);
      if (events.FilterEnd) events.FilterEnd(c, true);
      return;
    }
    FQuery->LockOpen(u"select distinct " + column + u" from log order by " + column);
    RunThenAlways(
        [&] {
          while (FQuery->Step()) {
            TXKRField* field = FQuery->FieldByIndex(0);
            const String value = field->IsNull() ? String() : field->AsString();
            if (events.FilterValue) events.FilterValue(c, value);
          }
        },
        [this] { FQuery->CloseUnLock(); });
  } catch (...) {
    if (events.FilterEnd) events.FilterEnd(c, false);
    throw;
  }
  if (events.FilterEnd) events.FilterEnd(c, true);
}

int32_t TAnalyzerLog::ListRows(const TLogFilter& filter, const std::function<void(const TLogRow& row)>& onRow) {
  const std::vector<String> sql = FilterSQLLines(filter, FMajor, FMinor);
  FQuery->Lock();
  return RunThenAlways(
      [&] {
        FQuery->SQL()->Clear();
        for (const String& line : sql) FQuery->SQL()->Add(line);
        ++FListingCount;
        try {
          return ListOpenRows(onRow);
        } catch (Exception& e) {
          NameDatabase(e);
          throw;
        }
      },
      [this] {
        // The unlock runs whatever the close raised (a refused allocation too), so the query is
        // never left locked.
        std::exception_ptr closeError;
        try {
          FQuery->Close();
        } catch (const Exception& e) {
          LogException(e);
        } catch (...) {
          closeError = std::current_exception();
        }
        FQuery->UnLock();
        if (closeError) std::rethrow_exception(closeError);
      });
}

const String& TAnalyzerLog::UnifiedText(TXKRField* field) {
  std::string_view utf8;
  if (!field->AsTextView(utf8)) return FUnifier.Unify(field->AsString());
  if (const auto known = FUnifiedByUTF8.find(utf8); known != FUnifiedByUTF8.end()) return *known->second;
  // The key is taken before AsString: a conversion to UTF-16 may free the bytes of the view.
  std::string key(utf8);
  const String& text = FUnifier.Unify(field->AsString());
  FUnifiedByUTF8.emplace(std::move(key), &text);
  return text;
}

int32_t TAnalyzerLog::ListOpenRows(const std::function<void(const TLogRow& row)>& onRow) {
  FQuery->Open();
  TLogRow row;
  String longText[kLogColumnCount];
  int32_t count = 0;
  // The row set's fields, looked up by name once: they stay the same from row to row.
  TXKRField* rowID = nullptr;
  TXKRField* fields[kLogColumnCount] = {};
  while (count < kMaxListedEntries && FQuery->Step()) {
    if (!rowID) {
      rowID = FQuery->FieldByName(u"ROWID");
      for (int32_t i = 0; i < kLogColumnCount; ++i) fields[i] = FQuery->FieldByName(kLogColumns[i].Field);
    }
    row.RowID = rowID->AsInt64();
    for (int32_t i = 0; i < kLogColumnCount; ++i) {
      switch (kLogColumns[i].Kind) {
        case TLogCellKind::Time:
          row.Data[i] = LogTimeToCellData(fields[i]->AsDateTime());
          break;
        case TLogCellKind::Integer:
          row.Data[i] = fields[i]->AsInt64();
          break;
        case TLogCellKind::Text:
          row.Text[i] = &UnifiedText(fields[i]);
          break;
        case TLogCellKind::LongText:
          longText[i] = fields[i]->AsString();
          row.Text[i] = &longText[i];
          break;
      }
    }
    onRow(row);
    ++count;
  }
  return count;
}

}  // namespace vt
