#include "app/FLogEntry.h"

#include <QEventLoop>
#include <QPointer>
#include <QWidget>

#include "Libraries/UStreams.h"
#include "Misc/USystemUtils.h"
#include "app/FHexView.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TLogEntry, TForm)

namespace {

TLogEntry* gLogEntryForm = nullptr;

TLogEntryTextEditor& TextEditor() {
  static TLogEntryTextEditor editor;
  return editor;
}

// Closes and unlocks a query on every path out of a scope.
class TQueryCloser {
 public:
  explicit TQueryCloser(TXKRQuery* query) : FQuery(query) {}
  ~TQueryCloser() {
    try {
      FQuery->Close();
    } catch (...) {
    }
    FQuery->UnLock();
  }
  TQueryCloser(const TQueryCloser&) = delete;
  TQueryCloser& operator=(const TQueryCloser&) = delete;

 private:
  TXKRQuery* FQuery;
};

// Locks the query, binds the row id and opens it; the closer undoes all of it.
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

String TextField(TXKRQuery* query, const String& name) {
  TXKRField* field = query->FieldByName(name);
  return field->IsNull() ? String() : field->AsString();
}

String TimeStampField(TXKRQuery* query, const String& name) {
  TXKRField* field = query->FieldByName(name);
  return field->IsNull() ? String() : FormatDateTime(TLogEntry::kTimeStampFormat, field->AsDateTime());
}

// The text of a column the row may not have (older log formats): empty without it.
String OptionalField(TXKRQuery* query, const String& name) {
  TXKRField* field = query->FindField(name);
  return !field || field->IsNull() ? String() : field->AsString();
}

}  // namespace

void SetLogEntryTextEditor(TLogEntryTextEditor editor) {
  TextEditor() = std::move(editor);
  if (gLogEntryForm) {
    gLogEntryForm->BBViewSummary->SetEnabled(static_cast<bool>(TextEditor()));
    gLogEntryForm->BBViewDetails->SetEnabled(static_cast<bool>(TextEditor()));
  }
}

String AttachmentSizeText(int64_t length) { return Format(u"%.1f", {static_cast<double>(length) / 1024.0}); }

String TLogEntry::EntrySQL() { return u"select * from LOG where ROWID=:rowid"; }

String TLogEntry::AttachmentListSQL() {
  // The byte length also of DATA stored as text (length() of a text counts its characters).
  return u"select ROWID, LOG_ROWID, NAME, length(cast(DATA as blob)) as len\r\nfrom LOG_ATTACH\r\nwhere LOG_ROWID=:rowid";
}

String TLogEntry::AttachmentDataSQL() { return u"select DATA from LOG_ATTACH where ROWID=:rowid"; }

TLogEntry::TLogEntry(TComponent* owner) : TForm(owner) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  Font()->SetName(u"Arial");
  Font()->SetHeight(-12);
  SetBounds(Left(), Top(), 929, 497);

  // The field table: captions on the left of each half, the values in sunken centred texts.
  LAEntryClass = MakeCaption(u"Entry Class :", 8, 10, 170);
  STEntryClass = MakeValue(180, 8, 280);
  STEntryClass->Font()->SetStyle(fsBold);
  LAServerTimeStamp = MakeCaption(u"Entry Server TimeStamp :", 470, 10, 170);
  STServerTimeStamp = MakeValue(642, 8, 279);
  LAClientMachine = MakeCaption(u"Client Machine :", 8, 36, 170);
  STClientIP = MakeValue(180, 34, 120);
  STClientName = MakeValue(304, 34, 156);
  LAClientUser = MakeCaption(u"Client Machine User :", 470, 36, 170);
  STClientUser = MakeValue(642, 34, 279);
  LAClientTimeStamp = MakeCaption(u"Client Machine TimeStamp :", 8, 62, 170);
  STClientTimeStamp = MakeValue(180, 60, 280);
  LAProgApplication = MakeCaption(u"Prog Application :", 470, 62, 170);
  STProgName = MakeValue(642, 60, 175);
  STProgVersion = MakeValue(821, 60, 100);
  LAProgUserName = MakeCaption(u"Prog Application User Name :", 8, 88, 170);
  STProgUserName = MakeValue(180, 86, 280);
  LAProgPID = MakeCaption(u"Prog PID / Thread ID", 470, 88, 170);
  STProgPID = MakeValue(642, 86, 137);
  STThreadID = MakeValue(783, 86, 138);

  LASummary = MakeCaption(u"Summary :", 8, 120, 120);
  LADetails = MakeCaption(u"Details :", 470, 120, 120);
  auto memo = [this](int32_t left, int32_t top, int32_t width, int32_t height) {
    auto* m = new TMemo97(this);
    m->SetParent(this);
    m->SetBounds(left, top, width, height);
    m->SetScrollBars(ssVertical);
    m->SetReadOnly(true);
    return m;
  };
  MESummary = memo(8, 140, 452, 196);
  MEDetails = memo(470, 140, 451, 349);
  auto viewButton = [this](int32_t right, int32_t top) {
    auto* b = new TBitBtn97(this);
    b->SetParent(this);
    b->SetBounds(right - 70, top, 70, 22);
    b->SetCaption(u"View");
    b->SetGlyphStandard(u"Sb_Std_Edit");
    // The editor comes with its own unit; until one is set the buttons do nothing.
    b->SetEnabled(static_cast<bool>(TextEditor()));
    return b;
  };
  BBViewSummary = viewButton(460, 116);
  BBViewSummary->OnClick = [this](TObject* s) { BBViewSummaryClick(s); };
  BBViewDetails = viewButton(921, 116);
  BBViewDetails->OnClick = [this](TObject* s) { BBViewDetailsClick(s); };

  LAAttachedFiles = MakeCaption(u"Attached files", 8, 342, 200);
  VGAttachements = new TIVirtualGrid(this);
  VGAttachements->SetParent(this);
  VGAttachements->SetBounds(8, 360, 452, 129);
  VGAttachements->SetRowSelect(true);
  VGAttachements->Columns()->Add(u"Name", 210);
  VGAttachements->Columns()->Add(u"Size (kiB)", 100, taRightJustify, iskNumeric);
  VGAttachements->OnDblClick = [this](TObject* s) { VGAttachementsDblClick(s); };

  auto query = [this](const String& sql) {
    auto* q = new TXKRQuery(this);
    q->SetSQLText(sql);
    return q;
  };
  XKRQuery1 = query(EntrySQL());
  XKRQuery2 = query(AttachmentListSQL());
  XKRQuery3 = query(AttachmentDataSQL());

  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
}

TLogEntry::~TLogEntry() = default;

TLabel97* TLogEntry::MakeCaption(const String& caption, int32_t left, int32_t top, int32_t width) {
  auto* l = new TLabel97(this);
  l->SetParent(this);
  l->SetAutoSize(false);
  l->SetBounds(left, top, width, 17);
  l->SetCaption(caption);
  return l;
}

TStaticText* TLogEntry::MakeValue(int32_t left, int32_t top, int32_t width) {
  auto* t = new TStaticText(this);
  t->SetParent(this);
  t->SetBounds(left, top, width, 21);
  t->SetAlignment(taCenter);
  t->SetBorderStyle(sbsSunken);
  return t;
}

void TLogEntry::SetConnexion(TXKRConnexion* v) {
  FConnexion = v;
  for (TXKRQuery* q : {XKRQuery1, XKRQuery2, XKRQuery3}) q->SetConnexion(v);
}

void TLogEntry::FillEntry(int64_t rowid) {
  LockBindOpen(XKRQuery1, rowid);
  TQueryCloser closer(XKRQuery1);
  // A row id of no event: the reads fail with the query's own error.
  XKRQuery1->CheckActiveRecord();
  STEntryClass->SetCaption(TextField(XKRQuery1, u"ENTRY_CLASS"));
  STServerTimeStamp->SetCaption(TimeStampField(XKRQuery1, u"LOG_TIME"));
  STClientIP->SetCaption(TextField(XKRQuery1, u"CLIENT_IP"));
  STClientName->SetCaption(TextField(XKRQuery1, u"CLIENT_NAME"));
  STClientUser->SetCaption(TextField(XKRQuery1, u"MACHINE_USER"));
  STClientTimeStamp->SetCaption(TimeStampField(XKRQuery1, u"CLIENT_TIME"));
  STProgName->SetCaption(TextField(XKRQuery1, u"PROG_NAME"));
  STProgVersion->SetCaption(TextField(XKRQuery1, u"PROG_VERSION"));
  STProgUserName->SetCaption(TextField(XKRQuery1, u"USER_NAME"));
  STProgPID->SetCaption(OptionalField(XKRQuery1, u"PROG_PID"));
  STThreadID->SetCaption(OptionalField(XKRQuery1, u"THREAD_ID"));
  MESummary->Lines()->SetText(TextField(XKRQuery1, u"SUMMARY"));
  MEDetails->Lines()->SetText(TextField(XKRQuery1, u"DETAILS"));
}

void TLogEntry::FillAttachments(int64_t rowid) {
  VGAttachements->Clear();
  LockBindOpen(XKRQuery2, rowid);
  TQueryCloser closer(XKRQuery2);
  VGAttachements->BeginUpdate();
  try {
    while (!XKRQuery2->Eof()) {
      TIVirtualGridLine* line = VGAttachements->Lines()->Add();
      line->SetTag(XKRQuery2->GetInt64Field(u"ROWID"));
      line->SetCellCaption(0, TextField(XKRQuery2, u"NAME"));
      TXKRField* len = XKRQuery2->FieldByName(u"len");
      line->SetCellCaption(1, AttachmentSizeText(len->IsNull() ? 0 : len->AsInt64()));
      XKRQuery2->Next();
    }
  } catch (...) {
    VGAttachements->EndUpdate();
    throw;
  }
  VGAttachements->EndUpdate();
}

void TLogEntry::Execute(int64_t rowid) {
  SetCaption(u"Log entry " + IntToStr(rowid));
  FROWID = rowid;
  if (IsWinVistaOrLater()) Font()->SetName(u"Segoe UI");
  FillEntry(rowid);
  FillAttachments(rowid);
  ShowModalToMainWindow();
  VGAttachements->Clear();
}

void TLogEntry::ShowModalToMainWindow() {
  // Modal to the main window only: the hex viewers opened from here are windows of their own and
  // take input while this one is up.
  QWidget* w = Widget();
  TCustomForm* main = Application ? Application->MainForm() : nullptr;
  if (main && main != this && w->parentWidget() != main->Widget()) w->setParent(main->Widget(), w->windowFlags());
  w->setWindowModality(main && main != this ? Qt::WindowModal : Qt::ApplicationModal);
  QEventLoop loop;
  QPointer<QWidget> alive(w);
  TNotifyEvent previousOnHide = OnHide;
  OnHide = [&loop](TObject*) { loop.quit(); };
  Show();
  if (OnShownModal) OnShownModal(this);
  if (alive && w->isVisible()) loop.exec(QEventLoop::DialogExec);
  if (alive) {
    OnHide = previousOnHide;
    w->setWindowModality(Qt::NonModal);
    // Back to a window of its own: the main window must not take it along when it goes.
    if (w->parentWidget()) w->setParent(nullptr, w->windowFlags());
  }
}

void TLogEntry::FormClose(TObject*, TCloseAction& action) { action = caHide; }

void TLogEntry::OpenEditor(const String& text, const String& title) {
  if (TextEditor()) TextEditor()(text, title);
}

void TLogEntry::BBViewSummaryClick(TObject*) { OpenEditor(MESummary->Lines()->Text(), u"Summary of " + IntToStr(FROWID)); }

void TLogEntry::BBViewDetailsClick(TObject*) { OpenEditor(MEDetails->Lines()->Text(), u"Details of " + IntToStr(FROWID)); }

void TLogEntry::VGAttachementsDblClick(TObject*) {
  TIVirtualGridLine* line = VGAttachements->SelectedLine();
  if (!line) return;
  LockBindOpen(XKRQuery3, line->Tag());
  TQueryCloser closer(XKRQuery3);
  if (XKRQuery3->Eof()) return;  // the attachment's row is gone
  auto* stream = new TReadOnlyStream(XKRQuery3->GetBlobField(u"DATA"));
  THexView* view = nullptr;
  try {
    view = new THexView(Application);
  } catch (...) {
    delete stream;
    throw;
  }
  view->Execute(stream, HexViewOptionBit(hvoFreeFormOnClose) | HexViewOptionBit(hvoOwnsPassedDataStream));
}

TLogEntry* LogEntryForm() {
  if (!gLogEntryForm) gLogEntryForm = new TLogEntry(nullptr);
  return gLogEntryForm;
}

void FiniFLogEntry() {
  delete gLogEntryForm;
  gLogEntryForm = nullptr;
}

}  // namespace vt
