#include "app/AnalyzerLogEntry.h"

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

namespace {

// Locks the query, binds the row id and opens it; on success the caller closes and unlocks it
// (CloseAndUnlock), on failure it is closed and unlocked here.
void LockBindOpen(TXKRQuery* query, int64_t rowid) {
  query->Lock();
  try {
    query->ParamByName(u"rowid")->SetAsInt64(rowid);
    query->Open();
  } catch (...) {
    try {
      query->Close();
    } catch (...) {
    }
    query->UnLock();
    throw;
  }
}

void CloseAndUnlock(TXKRQuery* query) {
  try {
    query->Close();
  } catch (...) {
  }
  query->UnLock();
}

String TextField(TXKRQuery* query, const String& name) {
  TXKRField* field = query->FieldByName(name);
  return field->IsNull() ? String() : field->AsString();
}

String TimeStampField(TXKRQuery* query, const String& name) {
  TXKRField* field = query->FieldByName(name);
  return field->IsNull() ? String() : FormatDateTime(kLogEntryTimeStampFormat, field->AsDateTime());
}

// The text of a column the row may not have (older log formats): empty without it.
String OptionalField(TXKRQuery* query, const String& name) {
  TXKRField* field = query->FindField(name);
  return !field || field->IsNull() ? String() : field->AsString();
}

}  // namespace

String AttachmentSizeText(int64_t length) { return Format(u"%.1f", {static_cast<double>(length) / 1024.0}); }

String LogEntrySQL() { return u"select * from LOG where ROWID=:rowid"; }

String LogAttachmentListSQL() {
  // The byte length also of DATA stored as text (length() of a text counts its characters).
  return u"select ROWID, LOG_ROWID, NAME, length(cast(DATA as blob)) as len\r\nfrom LOG_ATTACH\r\nwhere LOG_ROWID=:rowid";
}

String LogAttachmentDataSQL() { return u"select DATA from LOG_ATTACH where ROWID=:rowid"; }

TLogEntryFields ReadLogEntry(TXKRQuery* query, int64_t rowid) {
  LockBindOpen(query, rowid);
  const TScopeExit close{[query] { CloseAndUnlock(query); }};
  // A row id of no event: the reads fail with the query's own error.
  query->CheckActiveRecord();
  TLogEntryFields f;
  f.EntryClass = TextField(query, u"ENTRY_CLASS");
  f.ServerTimeStamp = TimeStampField(query, u"LOG_TIME");
  f.ClientIP = TextField(query, u"CLIENT_IP");
  f.ClientName = TextField(query, u"CLIENT_NAME");
  f.ClientUser = TextField(query, u"MACHINE_USER");
  f.ClientTimeStamp = TimeStampField(query, u"CLIENT_TIME");
  f.ProgName = TextField(query, u"PROG_NAME");
  f.ProgVersion = TextField(query, u"PROG_VERSION");
  f.ProgUserName = TextField(query, u"USER_NAME");
  f.ProgPID = OptionalField(query, u"PROG_PID");
  f.ThreadID = OptionalField(query, u"THREAD_ID");
  f.Summary = TextField(query, u"SUMMARY");
  f.Details = TextField(query, u"DETAILS");
  return f;
}

std::vector<TLogAttachmentLine> ReadAttachmentList(TXKRQuery* query, int64_t rowid) {
  LockBindOpen(query, rowid);
  const TScopeExit close{[query] { CloseAndUnlock(query); }};
  std::vector<TLogAttachmentLine> list;
  while (!query->Eof()) {
    TLogAttachmentLine a;
    a.RowID = query->GetInt64Field(u"ROWID");
    a.Name = TextField(query, u"NAME");
    TXKRField* len = query->FieldByName(u"len");
    a.SizeText = AttachmentSizeText(len->IsNull() ? 0 : len->AsInt64());
    list.push_back(std::move(a));
    query->Next();
  }
  return list;
}

std::optional<RawByteString> ReadAttachmentData(TXKRQuery* query, int64_t attachmentRowID) {
  LockBindOpen(query, attachmentRowID);
  const TScopeExit close{[query] { CloseAndUnlock(query); }};
  if (query->Eof()) return std::nullopt;  // the attachment's row is gone
  return query->GetBlobField(u"DATA");
}

}  // namespace vt
