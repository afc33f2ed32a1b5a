// AnalyzerLogEntry: the reads of the log-entry window without the window: the fields of one
// event, the list of its attachments and the bytes of one attachment, each through one of the
// window's queries on the main window's connexion. Reentrant; a query is used by one thread at a
// time.
#pragma once

#include <optional>
#include <vector>

#include "XKR/XKR.h"
#include "platform/rtl/Types.h"

namespace vt {

// The fields of one event as the log-entry window shows them (time stamps already as text).
struct TLogEntryFields {
  String EntryClass, ServerTimeStamp, ClientIP, ClientName, ClientUser, ClientTimeStamp, ProgName,
      ProgVersion, ProgUserName, ProgPID, ThreadID, Summary, Details;
};
struct TLogAttachmentLine {
  int64_t RowID = 0;  // the attachment row's own ROWID
  String Name;
  String SizeText;  // AttachmentSizeText of its length
};

// The format of both time stamps of the log-entry window.
constexpr const char16_t* kLogEntryTimeStampFormat = u"dddd dd/mm/yyyy hh:nn:ss.zzz";
// The size cell of an attachment: its length in bytes / 1024 with one decimal ("1.5", "0.0").
String AttachmentSizeText(int64_t length);
// The three queries' SQL (the attachment list's as its lines).
String LogEntrySQL();
String LogAttachmentListSQL();
String LogAttachmentDataSQL();
// Each read locks the query (whose SQL is the matching one above), binds the row id, reads and
// closes and unlocks it on every path. ReadLogEntry raises the query's "no active record" error
// for a row id of no event; ReadAttachmentData gives nothing for a row that is gone.
TLogEntryFields ReadLogEntry(TXKRQuery* query, int64_t rowid);
std::vector<TLogAttachmentLine> ReadAttachmentList(TXKRQuery* query, int64_t rowid);
std::optional<RawByteString> ReadAttachmentData(TXKRQuery* query, int64_t attachmentRowID);

}  // namespace vt
