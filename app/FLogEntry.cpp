/*
 * Shows one log entry in a modal dialog: the entry and its attachment list are read by row id
 * through queries, put into the controls, and a local event loop then blocks the caller until the
 * form is hidden. One form, created on first request and kept until the final clean-up, is
 * refilled for successive entries. The queries get their connection from SetConnexion, which
 * belongs before Execute. Double-clicking an attachment opens its bytes in a hex viewer that
 * outlives the dialog, while long texts go to an editor callback registered from outside.
 */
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

// The function-local static is built on first use, so an editor can be registered even while other
// units are still initialising their globals.
TLogEntryTextEditor& TextEditor() {
  static TLogEntryTextEditor editor;
  return editor;
}

}  // namespace

// Works before or after the form exists: the constructor reads the same holder, and a form already
// built has its buttons updated here. An empty editor disables them.
void SetLogEntryTextEditor(TLogEntryTextEditor editor) {
  TextEditor() = std::move(editor);
  if (gLogEntryForm) {
    gLogEntryForm->BBViewSummary->SetEnabled(static_cast<bool>(TextEditor()));
    gLogEntryForm->BBViewDetails->SetEnabled(static_cast<bool>(TextEditor()));
  }
}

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
  // Paired values share the width of a single one with a gap of 4: 180 + 120 = 300, then 304 + 156
  // = 460, the right edge of the left half. The right half ends at 921 in the same way.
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
  // Takes the right edge, so the button lines up with the memo below it: 460 - 70 = 390 for the
  // summary.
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

// The queries are created without a connection, and all three must share the one given here.
void TLogEntry::SetConnexion(TXKRConnexion* v) {
  FConnexion = v;
  for (TXKRQuery* q : {XKRQuery1, XKRQuery2, XKRQuery3}) q->SetConnexion(v);
}

// The whole entry is read before the first control changes, so a read that throws leaves the
// earlier texts untouched.
void TLogEntry::FillEntry(int64_t rowid) {
  const TLogEntryFields f = ReadLogEntry(XKRQuery1, rowid);
  STEntryClass->SetCaption(f.EntryClass);
  STServerTimeStamp->SetCaption(f.ServerTimeStamp);
  STClientIP->SetCaption(f.ClientIP);
  STClientName->SetCaption(f.ClientName);
  STClientUser->SetCaption(f.ClientUser);
  STClientTimeStamp->SetCaption(f.ClientTimeStamp);
  STProgName->SetCaption(f.ProgName);
  STProgVersion->SetCaption(f.ProgVersion);
  STProgUserName->SetCaption(f.ProgUserName);
  STProgPID->SetCaption(f.ProgPID);
  STThreadID->SetCaption(f.ThreadID);
  MESummary->Lines()->SetText(f.Summary);
  MEDetails->Lines()->SetText(f.Details);
}

// Clearing comes before the read, so a failed read cannot leave another entry's attachments
// listed. Each line's tag keeps the attachment's row id, which the double-click handler needs to
// load the data.
void TLogEntry::FillAttachments(int64_t rowid) {
  VGAttachements->Clear();
  const std::vector<TLogAttachmentLine> list = ReadAttachmentList(XKRQuery2, rowid);
  VGAttachements->BeginUpdate();
  for (const TLogAttachmentLine& a : list) {
    TIVirtualGridLine* line = VGAttachements->Lines()->Add();
    line->SetTag(a.RowID);
    line->SetCellCaption(0, a.Name);
    line->SetCellCaption(1, a.SizeText);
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
  // Window modality blocks only the parent chain, hence the main window as parent. Passing the
  // flags keeps this a top-level window; setParent without them would embed it. Reparenting also
  // hides a widget, so it must precede Show.
  if (main && main != this && w->parentWidget() != main->Widget()) w->setParent(main->Widget(), w->windowFlags());
  w->setWindowModality(main && main != this ? Qt::WindowModal : Qt::ApplicationModal);
  QEventLoop loop;
  // Becomes null if the widget is destroyed while the loop runs; after that neither the widget nor
  // the form's members may be touched.
  QPointer<QWidget> alive(w);
  TNotifyEvent previousOnHide = OnHide;
  OnHide = [&loop](TObject*) { loop.quit(); };
  Show();
  if (OnShownModal) OnShownModal(this);
  // A quit sent before exec has no effect, so if the form was already hidden during Show or
  // OnShownModal, entering the loop would wait for a hide that has already happened.
  if (alive && w->isVisible()) loop.exec(QEventLoop::DialogExec);
  if (alive) {
    OnHide = previousOnHide;
    w->setWindowModality(Qt::NonModal);
    // Back to a window of its own: the main window must not take it along when it goes.
    if (w->parentWidget()) w->setParent(nullptr, w->windowFlags());
  }
}

// Hiding keeps the form for the next entry and fires OnHide, which ends the modal loop.
void TLogEntry::FormClose(TObject*, TCloseAction& action) { action = caHide; }

void TLogEntry::OpenEditor(const String& text, const String& title) {
  if (TextEditor()) TextEditor()(text, title);
}

void TLogEntry::BBViewSummaryClick(TObject*) { OpenEditor(MESummary->Lines()->Text(), u"Summary of " + IntToStr(FROWID)); }

void TLogEntry::BBViewDetailsClick(TObject*) { OpenEditor(MEDetails->Lines()->Text(), u"Details of " + IntToStr(FROWID)); }

void TLogEntry::VGAttachementsDblClick(TObject*) {
  TIVirtualGridLine* line = VGAttachements->SelectedLine();
  if (!line) return;
  // Only a missing result stops here; an attachment with zero bytes still opens a viewer.
  std::optional<RawByteString> data = ReadAttachmentData(XKRQuery3, line->Tag());
  if (!data) return;  // the attachment's row is gone
  auto* stream = new TReadOnlyStream(std::move(*data));
  THexView* view = nullptr;
  // Nothing else owns the stream until the viewer exists, so a throwing constructor must release
  // it here.
  try {
    view = new THexView(Application);
  } catch (...) {
    delete stream;
    throw;
  }
  try {
    // Both options are set (1 | 2 = 3), so closing the viewer frees window and stream. Execute
    // returns at once and owns the stream even when it throws; deleting it in the handler below
    // would free it twice.
    view->Execute(stream, HexViewOptionBit(hvoFreeFormOnClose) | HexViewOptionBit(hvoOwnsPassedDataStream));
  } catch (...) {
    // A viewer whose set-up failed is not left on screen half made: it goes now, with the stream
    // it was given (the error travels on to the caller).
    delete view;
    throw;
  }
}

// The form has no owner, so FiniFLogEntry must delete it.
TLogEntry* LogEntryForm() {
  if (!gLogEntryForm) gLogEntryForm = new TLogEntry(nullptr);
  return gLogEntryForm;
}

void FiniFLogEntry() {
  delete gLogEntryForm;
  // The reset lets a later request build a new form and keeps SetLogEntryTextEditor off the
  // deleted one.
  gLogEntryForm = nullptr;
}

}  // namespace vt
