/*
 * Implements a driver without a database: one process-wide control object sets the planned
 * failures and the row count, and counts what reaches the driver. Connection and query calls draw
 * lost connections from the same budget in MaybeLose, before they change any state or count. An
 * opened query hands its row index to its fields at each Next, and the fields compute their values
 * from that index. RegisterRowsMiddleware must run before a connexion can name the driver, and
 * ResetRowsControl puts the shared values back between tests.
 */
#include "xkr/RowsMiddleware.h"

#include <mutex>

#include "platform/rtl/SysUtils.h"

namespace vt::test {

VT_IMPLEMENT_CLASS(TRowsConnection, TFakeConnection)
VT_IMPLEMENT_CLASS(TRowsField, TXKRField)
VT_IMPLEMENT_CLASS(TRowsQuery, TCustomXKRQuery)

TRowsControl& RowsControl() {
  static TRowsControl control;
  return control;
}

void ResetRowsControl() {
  TRowsControl& c = RowsControl();
  c.RowCount = 3;
  c.LoseConnection = 0;
  c.Recreates = 0;
  c.Executes = 0;
  c.Opens = 0;
  c.FailExec = 0;
  c.FailClose = 0;
  c.DuringTableNames = nullptr;
}

void TRowsConnection::MaybeLose() {
  if (RowsControl().LoseConnection > 0) {
    --RowsControl().LoseConnection;
    throw StdXKR::EXKRLostConnexion(u"Rows connection lost");
  }
}

void TRowsConnection::RecreateBrokenConnexion(const String&) { ++RowsControl().Recreates; }

String TRowsConnection::TableNames(bool) {
  MaybeLose();
  if (RowsControl().DuringTableNames) RowsControl().DuringTableNames();
  return u"LOG,LOG_ATTACH";
}

void TRowsConnection::StartTransaction(TXKRTransactionMode mode) {
  MaybeLose();
  TFakeConnection::StartTransaction(mode);
}

String TRowsField::AsString() {
  DoCheckActiveRecord();
  return FType == XKRftString ? u"name" + IntToStr(Row + 1) : IntToStr(Row + 1);
}

int32_t TRowsField::AsInteger() {
  DoCheckActiveRecord();
  return Row + 1;
}

void TRowsQuery::SetSQL(const String& commaTextValue) {
  SQLCommaText = commaTextValue;
  ClearParams();
}

void TRowsQuery::PopulateParams() {
  TXStringList lines;
  lines.SetCommaText(SQLCommaText);
  const String sql = lines.Text();
  // A colon counts only when a word character follows it. In "ID = :id" the colon is at 5 and the
  // word ends at 8, so substr(6, 2) gives the parameter "id".
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != u':') continue;
    size_t j = i + 1;
    auto word = [](Char c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
    while (j < sql.size() && word(sql[j])) ++j;
    if (j > i + 1) AddParam(new TFakeParam(sql.substr(i + 1, j - i - 1)));
    i = j;
  }
  InitEmptyParams();
}

void TRowsQuery::Open(uint32_t& autoTxCount) {
  TRowsConnection::MaybeLose();
  ++RowsControl().Opens;
  ++autoTxCount;
  // New fields start with Row = 0, which matches FRow, so the first record reads ID 1 and NAME
  // "name1" before any Next.
  ClearFields();
  AddField(new TRowsField(u"ID", XKRftInteger));
  AddField(new TRowsField(u"NAME", XKRftString));
  FRow = 0;
  FActive = true;
}

void TRowsQuery::Close() {
  const bool wasActive = FActive;
  FActive = false;  // closed all the same, as a driver whose commit failed at the close
  // Closing a query that is not open uses up no planned failure.
  if (wasActive && RowsControl().FailClose > 0) {
    --RowsControl().FailClose;
    throw Exception(u"Rows close failed");
  }
}

void TRowsQuery::Next() {
  ++FRow;
  for (int32_t i = 0; i < FieldCount(); ++i) static_cast<TRowsField*>(FieldByIndex(i))->Row = FRow;
}

void TRowsQuery::ExecSQL(uint32_t& autoTxCount) {
  TRowsConnection::MaybeLose();
  // A planned failure is thrown before the counting, so Executes and autoTxCount cover only
  // statements that succeeded.
  if (RowsControl().FailExec > 0) {
    --RowsControl().FailExec;
    throw Exception(u"Rows exec failed");
  }
  ++RowsControl().Executes;
  ++autoTxCount;
}

void RegisterRowsMiddleware() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMiddleware(u"Rows", XKRConnectionClassOf<TRowsConnection>(), XKRQueryClassOf<TRowsQuery>());
  });
}

// The families stay locked during the sweep, so an exception must release the lock before it goes
// on to the caller; otherwise the lock would stay held.
void SweepUnusedFamilies() {
  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  try {
    families->CloseLongInactiveConnexions();
  } catch (...) {
    UnlockConnectionFamilies();
    throw;
  }
  UnlockConnectionFamilies();
}

}  // namespace vt::test
