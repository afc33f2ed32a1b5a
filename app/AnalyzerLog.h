// AnalyzerLog: the analyzer's open log without its window. It decodes an ".errlog" into the
// ".sql3" copy beside it (checked before it replaces anything), opens the copy through the
// window's connexion and query, reads the format version, makes the eight indexes, gives the
// distinct values of the filter columns and the listed rows for a filter. One table, kLogColumns,
// says for each of the grid's twelve columns which field fills it, how the grid shows and sorts it
// and which filter box, condition and index it has; the window, the SQL and the grid all read it.
//
// No widgets: the main window binds its controls to this model and drives the wait form from the
// model's progress events. A TAnalyzerLog is used by one thread at a time (the main window's:
// the main thread); the free functions are reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "XKR/XKR.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringUnifier.h"
#include "platform/rtl/Types.h"

namespace vt {

// An error of the file the user asked to open: it cannot be read, or its content is not an
// error-log database (or is a cut or damaged one).
VT_EXCEPTION(ELogFileError, Exception);

// ---- Rules of the log format and of the listing

// The format version of a LOG_VERSION text: the text before the first "." as the major number,
// the text after it as the minor number, each 0 when it is not a number; a text without "."
// gives the whole text as major and 0 as minor.
void ParseLogVersion(const String& text, int32_t& major, int32_t& minor);
// A log is newer than 1.0 from 1.1 on (and for any major above 1); it has thread ids from 1.2 on.
bool LogNewerThan10(int32_t major, int32_t minor);
bool LogHasThreadID(int32_t major, int32_t minor);
// LOG_TIME (days since 30/12/1899) as the "Time" cell's data: milliseconds, rounded to the nearest
// integer with halves to even.
int64_t LogTimeToCellData(double logTime);
// The text of a "Time" cell: the date and the time of the cell data, the date alone at midnight.
String TimeCellText(int64_t cellData);
// The status text for a number of listed lines ("No matching entries", "1 entry", "n entries",
// "More than 50000 entries" once the cap is reached).
String EntryCountText(int32_t count);

// At most this many lines are listed.
constexpr int32_t kMaxListedEntries = 50000;
// A filter box of an indexed column is filled by seeking from value to value in its index while
// the column has at most this many distinct values; past them, by one pass over the index.
constexpr int32_t kMostSeekedValues = 4096;

// ---- The column table

enum class TLogCellKind : uint8_t {
  Time,     // data: LOG_TIME as milliseconds (LogTimeToCellData), text from TimeCellText
  Integer,  // data: a 64-bit integer (a null reads as 0), text in decimal
  Text,     // caption: a text that repeats over many lines, interned
  LongText, // caption: a text stored as read
};
enum class TLogAlignment : uint8_t { Left, Centre, Right };

struct TLogColumn {
  const char16_t* Caption;
  int32_t Width;  // 0: the grid's default width
  TLogAlignment Alignment;
  TLogCellKind Kind;
  const char16_t* Field;  // the listing's field behind the cell, as the listing's SQL names it
  bool MinWidth;          // the column keeps the minimum width of 5
  // The filter on the column, or -1 / null without one: the place of its condition in
  // TLogFilter::Values and the column the condition compares (as written in the SQL), the place
  // of its box in the fill order, and whether the box is filled only for a log newer than 1.0.
  int8_t ConditionStep;
  const char16_t* Condition;
  int8_t FillStep;
  bool FromVersion11;
  // The place of the column's index in the order the indexes are made, or -1.
  int8_t IndexStep;
};

// The grid's columns, by number.
enum : int32_t {
  lcTime,
  lcClientIP,
  lcClientName,
  lcClientUser,
  lcTSEClientName,
  lcProgPID,
  lcThreadID,
  lcProgName,
  lcProgVersion,
  lcProgUser,
  lcEntryClass,
  lcSummary,
  kLogColumnCount
};
extern const TLogColumn kLogColumns[kLogColumnCount];
// There are eight filter boxes and eight indexes.
constexpr int32_t kLogFilterCount = 8;
constexpr int32_t kLogIndexCount = 8;

// True for the columns whose cells hold data (the grid sorts them by it and makes their text
// when painted); false for the caption columns.
inline bool IsDataColumn(const TLogColumn& column) {
  return column.Kind == TLogCellKind::Time || column.Kind == TLogCellKind::Integer;
}
// The lower-case column name of the indexes and of the distinct-value fills ("client_ip").
String LogColumnName(const TLogColumn& column);
// The column numbers in the order of the filter conditions, of the box fills and of the indexes.
const std::vector<int32_t>& LogConditionColumns();
const std::vector<int32_t>& LogFillColumns();
const std::vector<int32_t>& LogIndexColumns();

// The filter choices of ApplyFilters: the selected texts of the eight boxes in the order of the
// conditions (empty optional for "*all*") and the summary text.
struct TLogFilter {
  // client_ip, client_name, tse_client_name, prog_name, prog_version, MACHINE_USER, USER_NAME,
  // ENTRY_CLASS.
  std::optional<String> Values[kLogFilterCount];
  String Summary;
};
// The four SQL lines of the listing for a filter and a log format.
std::vector<String> FilterSQLLines(const TLogFilter& filter, int32_t major, int32_t minor);

// ---- The copy

// The ".sql3" copy an ".errlog" is decoded into.
String LogCopyPathOf(const String& fileName);

// The size of the decoded database `size` bytes long whose first bytes are `header`: raises
// ELogFileError "The content of "<log>" is cut or damaged" unless the 100-byte header is whole,
// the page size is one SQLite allows and the size agrees with the header: page size x the
// header's page count when that count is valid (bytes 92-95 equal bytes 24-27, count not 0; the
// engine reads no further, so bytes past it are no part of the database and a shorter file is
// cut), else whole pages, at least one.
// `logPath` names the log.
int64_t CheckDecodedDatabaseHeader(const uint8_t* header, size_t headerLength, int64_t size, const String& logPath);

// Raises ELogFileError "Cannot read "<dbPath>": <reason>" unless dbPath names a regular file that
// can be opened for reading: the engine would make an empty database in place of a missing file,
// and fail without a reason on one it may not read.
void CheckLogDatabaseFile(const String& dbPath);

// Raises ELogFileError naming logPath when the database at dbPath has a LOG_VERSION table
// without a row: such a log has no format version to choose its columns by. Checked before
// anything shown is closed or replaced; a database without the table passes (the open's query
// reports it).
void CheckLogVersionRow(const String& dbPath, const String& logPath);

struct TLogCopyEvents {
  // Told the bytes of the log consumed so far and the log's size, as decoding goes.
  std::function<void(int64_t consumed, int64_t size)> Progress;
  // Runs once the new copy is complete and checked, just before it replaces the old one (the
  // owner of a connection on the old copy closes it here).
  std::function<void()> BeforeReplace;
};

// Decodes the log straight into a temporary file beside `copyPath` (never holding the decoded
// database in memory; a "DEF" log is read a piece at a time as it is inflated, the others whole
// first), checks it (an SQLite database whose size agrees with its header, whose schema can be
// read and whose LOG_VERSION, when there is one, has a row) and moves it over `copyPath`; journal
// files left beside the old copy are removed just before. The decode is bounded by the free space
// of the copy's folder and by the database's own header: first 100 decoded bytes that are not a
// valid SQLite header stop it there, and with a valid page count it writes page size x count and
// stops at the first byte past them (spare pages, which the engine never reads). Raises
// ELogFileError (a log that cannot be read, holds no database, or a cut or damaged one: every
// decoder error is "The content of "<log>" is cut or damaged" with the decoder's text on the line
// below), EOutOfMemory, and EFileSave (the copy cannot be written); on every error the old copy
// stays byte for byte as it was and no temporary file is left.
void DecodeLogCopy(const String& logPath, const String& copyPath, const TLogCopyEvents& events = {});

// ---- The open log

struct TLogOpenEvents {
  // The wait form's progress (percent) and text, in the order the steps give them.
  std::function<void(float percent)> Progress;
  std::function<void(const String& text)> Text;
  // The distinct values of a filter column in the database's order (a null as an empty text), box
  // by box in the fill order: FilterBegin, FilterValue per value, then FilterEnd (also when the
  // read fails; `complete` tells).
  std::function<void(int32_t column)> FilterBegin;
  std::function<void(int32_t column, const String& value)> FilterValue;
  std::function<void(int32_t column, bool complete)> FilterEnd;
  // A box whose column this log's format lacks (the TSE client name before 1.1): not filled.
  std::function<void(int32_t column)> FilterUnavailable;
};

// One listed event: its ROWID and, per column, the cell's data (data columns) or caption (the
// others; valid until the next row, or for interned texts until Tidy).
struct TLogRow {
  int64_t RowID = 0;
  int64_t Data[kLogColumnCount] = {};
  const String* Text[kLogColumnCount] = {};
};

class TAnalyzerLog {
 public:
  // The connexion and query belong to the caller (the main window) and outlive the model.
  TAnalyzerLog(TXKRConnexion* connexion, TXKRQuery* query);

  // Points the connexion at the database and opens it (closing what it had open).
  void Open(const String& dbPath);
  void Close();
  // In one transaction, committed also when a step fails: reads the version, makes the indexes
  // (a failing one, or a failing commit of them, is only logged) and gives the filter columns'
  // distinct values. Raises the query's error on a database that is not a log.
  void Prepare(const TLogOpenEvents& events);
  int32_t Major() const { return FMajor; }
  int32_t Minor() const { return FMinor; }

  // Runs the listing for the filter and gives each row, newest first, at most kMaxListedEntries;
  // returns the number of rows given. The query is locked from its SQL to its close.
  int32_t ListRows(const TLogFilter& filter, const std::function<void(const TLogRow& row)>& onRow);
  // Forgets the interned texts of the last listing (once the grid holds its own).
  void Tidy() {
    FUnifiedByUTF8.clear();
    FUnifier.Tidy();
  }
  // How many listings have run.
  int32_t ListingCount() const { return FListingCount; }

 private:
  // True when the index exists once the statement has run.
  bool CreateLogIndex(const String& table, const String& column, const TLogOpenEvents& events);
  // Commits the open's transaction (the indexes); a failure is only logged, and the transaction
  // then rolled back.
  void EndIndexTransaction();
  // Opens the listing's query (its SQL set) and gives its rows.
  int32_t ListOpenRows(const std::function<void(const TLogRow& row)>& onRow);
  // Adds the database's path to an error's text that does not name it.
  void NameDatabase(Exception& e) const;
  // True when the index of that name is the plain ascending one on the column.
  bool IndexServesSeeks(const String& table, const String& column);
  void FillFilter(int32_t column, const TLogOpenEvents& events);
  // The distinct values of an indexed column read by seeking from one value to the next in its
  // index, into `values`; false (and `values` left to be dropped) once the column has more than
  // kMostSeekedValues of them, where one pass over the index costs less.
  bool SeekDistinctValues(const String& column, std::vector<String>& values);
  // The field's text, interned: found by the UTF-8 bytes the driver keeps (AsTextView) when it has
  // met them before, so that the few texts a column repeats are not converted row after row.
  const String& UnifiedText(TXKRField* field);

  TXKRConnexion* FConnexion;
  TXKRQuery* FQuery;
  String FPath;  // the database last opened
  int32_t FMajor = 0;
  int32_t FMinor = 0;
  int32_t FListingCount = 0;
  int32_t FProgressCounter = 0;
  // The columns whose index the last Prepare made or found, and can seek in (IndexServesSeeks).
  bool FIndexed[kLogColumnCount] = {};
  TStringUnifier FUnifier;
  struct TBytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>()(bytes); }
  };
  // The unifier's texts by the bytes that gave them; emptied with it.
  std::unordered_map<std::string, const String*, TBytesHash, std::equal_to<>> FUnifiedByUTF8;
};

}  // namespace vt
