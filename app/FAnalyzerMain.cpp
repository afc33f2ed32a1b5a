#include "app/FAnalyzerMain.h"

#include <QMenuBar>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Libraries/FProgressWait.h"
#include "Libraries/ToolBox.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UStdDlgs.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TAnalyzerMain, TForm)

TAnalyzerMain* AnalyzerMain = nullptr;

namespace {

TShowLogEntryProc& ShowLogEntryProc() {
  static TShowLogEntryProc proc;
  return proc;
}

const char16_t kAllItem[] = u"*all*";

// The filter panel: its designed height, the height each further row of controls adds, the
// margin kept at the left of a row and before the window's right edge.
constexpr int32_t kPanelHeight = 58;
constexpr int32_t kPanelRowHeight = 53;
constexpr int32_t kPanelMargin = 8;

bool FileExists(const String& path) {
  struct stat st {};
  return sys::stat(UTF8Encode(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void SetShowLogEntryProc(TShowLogEntryProc proc) { ShowLogEntryProc() = std::move(proc); }

// ---- The window

TAnalyzerMain::TAnalyzerMain(TComponent* owner) : TForm(owner) {
  TForm::SetCaption(u"AnalyzerMain");
  Font()->SetName(u"Arial");
  Font()->SetHeight(-12);
  SetPosition(poScreenCenter);
  CreateComponents();
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
}

TAnalyzerMain::~TAnalyzerMain() {
  if (AnalyzerMain == this) AnalyzerMain = nullptr;
}

TComboBox97* TAnalyzerMain::MakeFilterBox(int32_t left, int32_t top) {
  auto* box = new TComboBox97(this);
  box->SetParent(Panel1);
  box->SetDuplicates(dupAccept);
  box->SetBounds(left, top, 150, box->Height() > 0 ? box->Height() : 21);
  box->OnChange = [this](TObject* s) { CBClientIPChange(s); };
  return box;
}

TLabel97* TAnalyzerMain::MakeLabel(const String& caption, int32_t left, int32_t top) {
  auto* label = new TLabel97(this);
  label->SetParent(Panel1);
  label->SetTransparent(false);
  label->SetBounds(left, top, 110, 16);
  label->SetCaption(caption);
  return label;
}

void TAnalyzerMain::CreateComponents() {
  // The menu bar lies over the top of the window; the client area starts below it.
  // Image 0 of "Open Log..." is the standard open icon.
  ImageList = new TSIImageList(this);
  ImageList->SetStandardImages(u"sb_std_open");
  ImageList->Loaded();
  ActionList = new TActionList97(this);
  ActionList->SetImages(ImageList);
  ACOpenLog = ActionList->AddAction(this, u"Open Log...", [this](TObject* s) { ACOpenLogExecute(s); }, String(), scNone, 0);
  ACAbout = ActionList->AddAction(this, u"About...", [this](TObject* s) { ACAboutExecute(s); });

  MainMenu = new TMainMenu97(this);
  MainMenu->SetImages(ImageList);
  File1 = new TMenuItem97(MainMenu);
  File1->SetCaption(u"File");
  MainMenu->Items()->Add(File1);
  OpenLog1 = new TMenuItem97(MainMenu);
  OpenLog1->SetAction(ACOpenLog);
  File1->Add(OpenLog1);
  auto* separator = new TMenuItem97(MainMenu);
  separator->SetCaption(u"-");
  File1->Add(separator);
  MIExit = new TMenuItem97(MainMenu);
  MIExit->SetCaption(u"Exit");
  MIExit->OnClick = [this](TObject* s) { MIExitClick(s); };
  File1->Add(MIExit);
  Help1 = new TMenuItem97(MainMenu);
  Help1->SetCaption(u"?");
  MainMenu->Items()->Add(Help1);
  About1 = new TMenuItem97(MainMenu);
  About1->SetAction(ACAbout);
  Help1->Add(About1);
  MainMenu->SetLoading(true);
  MainMenu->Loaded();
  MainMenu->AttachTo(this);
  const int32_t menuHeight = MainMenu->MenuBar() ? MainMenu->MenuBar()->height() : 0;
  SetBounds(0, 0, 1341, 599 + menuHeight);

  Panel1 = new TPanel(this);
  Panel1->SetParent(this);
  Panel1->SetHeight(58);
  Panel1->SetAlign(alTop);
  Panel1->SetBevelOuter(bvLowered);
  Panel1->SetCaption(u"");
  Panel1->OnClick = [this](TObject* s) { Panel1Click(s); };

  CBClientIP = MakeFilterBox(124, 5);
  CBClientName = MakeFilterBox(280, 5);
  CBTSEClientName = MakeFilterBox(436, 5);
  CBClientUser = MakeFilterBox(721, 5);
  CBProgUser = MakeFilterBox(877, 5);
  CBProgName = MakeFilterBox(124, 32);
  CBProgVersion = MakeFilterBox(280, 32);
  CBClass = MakeFilterBox(436, 31);
  // The binding of the boxes to the columns they filter.
  FFilterBoxes[lcClientIP] = CBClientIP;
  FFilterBoxes[lcClientName] = CBClientName;
  FFilterBoxes[lcTSEClientName] = CBTSEClientName;
  FFilterBoxes[lcClientUser] = CBClientUser;
  FFilterBoxes[lcProgUser] = CBProgUser;
  FFilterBoxes[lcProgName] = CBProgName;
  FFilterBoxes[lcProgVersion] = CBProgVersion;
  FFilterBoxes[lcEntryClass] = CBClass;
  EDSummary = new TEdit97(this);
  EDSummary->SetParent(Panel1);
  EDSummary->SetBounds(721, 32, 306, 21);
  EDSummary->OnChange = [this](TObject* s) { CBClientIPChange(s); };
  Label971 = MakeLabel(u"Restrict to Client", 8, 8);
  Label972 = MakeLabel(u"Restrict to Prog", 8, 35);
  Label973 = MakeLabel(u"Restrict to User", 605, 8);
  Label974 = MakeLabel(u"Summary", 605, 35);
  BitBtn971 = new TBitBtn97(this);
  BitBtn971->SetParent(Panel1);
  BitBtn971->SetBounds(1033, 1, 120, 25);
  BitBtn971->SetCaption(u"ConsoleSQL...");
  BitBtn971->OnClick = [this](TObject* s) { BitBtn971Click(s); };
  // The panel's controls by group (LayoutFilterPanel), at their designed places.
  const std::pair<TControl*, int32_t> groups[] = {
      {Label971, 0}, {Label972, 0}, {CBClientIP, 0}, {CBClientName, 0}, {CBTSEClientName, 0}, {CBProgName, 0},
      {CBProgVersion, 0}, {CBClass, 0},
      {Label973, 1}, {Label974, 1}, {CBClientUser, 1}, {CBProgUser, 1}, {EDSummary, 1},
      {BitBtn971, 2},
  };
  for (const auto& [control, group] : groups) FPanelPlaces.push_back({control, group, control->BoundsRect()});
  // The first group always fits: the window is at least as wide as it.
  TSizeConstraints limits = Constraints();
  limits.MinWidth = CBTSEClientName->BoundsRect().Right + kPanelMargin;
  SetConstraints(limits);

  StatusBar = new TStatusBar(this);
  StatusBar->SetParent(this);
  TStatusPanel* clock = StatusBar->AddPanel();
  clock->SetStyle(psDateTime);
  clock->SetWidth(140);
  clock->SetAlignment(taCenter);
  StatusBar->AddPanel()->SetWidth(50);

  VGData = new TIVirtualGrid(this);
  VGData->SetParent(this);
  VGData->SetAlign(alClient);
  VGData->SetHeaderHeight(20);
  VGData->SetRowHeight(19);
  VGData->SetGridRowShading(true);
  VGData->Font()->SetName(u"Arial");
  VGData->Font()->SetHeight(-12);
  for (int32_t i = 0; i < kLogColumnCount; ++i) {
    const TLogColumn& c = kLogColumns[i];
    const TAlignment alignment = c.Alignment == TLogAlignment::Left    ? taLeftJustify
                                 : c.Alignment == TLogAlignment::Right ? taRightJustify
                                                                       : taCenter;
    // Caption columns sort by text, data columns by data: both are total orders.
    const TITVSortKind sortKind = IsDataColumn(c) ? iskData : iskText;
    TITVColumn* column = c.Width > 0 ? VGData->Columns()->Add(c.Caption, c.Width, alignment, sortKind)
                                     : VGData->Columns()->Add(c.Caption);
    column->SetAlignment(alignment);
    column->SetSortKind(sortKind);
    column->SetTextColor(clBlack);
    if (c.MinWidth) column->SetMinWidth(5);
    if (c.Kind == TLogCellKind::Time)
      VGData->Column(i)->SetOnCellNeedText(
          [this](TIVirtualGrid* s, TIVirtualGridCell* cell, String& text) { VGDataColumn0CellNeedText(s, cell, text); });
    else if (c.Kind == TLogCellKind::Integer)
      VGData->Column(i)->SetOnCellNeedText(
          [this](TIVirtualGrid* s, TIVirtualGridCell* cell, String& text) { VGDataColumn5CellNeedText(s, cell, text); });
  }
  VGData->OnDblClick = [this](TObject* s) { VGDataDblClick(s); };

  OpenDialog = new TOpenDialog(this);
  OpenDialog->SetFilter(u"Log files (*.errlog)|*.errlog|All Files (*.*)|*.*");

  XKRConnexion = new TXKRConnexion(this);
  XKRConnexion->SetMiddleware(u"SQLite3");
  XKRConnexion->Params()->Clear();
  XKRConnexion->Params()->Add(u"DB_NAME=");
  XKRConnexion->SetMaxConcurrent(-1);
  XKRConnexion->SetMaxWaitingTime(5000);
  Query = new TXKRQuery(this);
  Query->SetConnexion(XKRConnexion);
  FLog = std::make_unique<TAnalyzerLog>(XKRConnexion, Query);

  TIRefresh = new TTimer(this);
  TIRefresh->SetEnabled(false);
  TIRefresh->SetInterval(50);
  TIRefresh->OnTimer = [this](TObject* s) { TIRefreshTimer(s); };
}

TRect TAnalyzerMain::ClientRect() const {
  TRect r = TForm::ClientRect();
  if (MainMenu && MainMenu->MenuBar()) r.Top += MainMenu->MenuBar()->height();
  return r;
}

void TAnalyzerMain::Resize() {
  if (MainMenu && MainMenu->MenuBar()) MainMenu->MenuBar()->resize(Width(), MainMenu->MenuBar()->height());
  LayoutFilterPanel();
  TForm::Resize();
}

void TAnalyzerMain::LayoutFilterPanel() {
  if (FPanelPlaces.empty()) return;
  struct TGroup {
    int32_t Left = INT32_MAX, Right = 0;
  } groups[3];
  for (const TPanelPlace& p : FPanelPlaces) {
    groups[p.Group].Left = std::min(groups[p.Group].Left, p.Design.Left);
    groups[p.Group].Right = std::max(groups[p.Group].Right, p.Design.Right);
  }
  // A group goes on the current row, shifted as the group before it, while it ends before the
  // right margin; else it starts a new row at the left margin.
  const int32_t width = ClientWidth();
  int32_t row[3] = {}, shift[3] = {};
  for (int g = 1; g < 3; ++g) {
    row[g] = row[g - 1];
    shift[g] = shift[g - 1];
    if (groups[g].Right + shift[g] > width - kPanelMargin) {
      ++row[g];
      shift[g] = kPanelMargin - groups[g].Left;
    }
  }
  for (const TPanelPlace& p : FPanelPlaces)
    p.Control->SetBounds(p.Design.Left + shift[p.Group], p.Design.Top + row[p.Group] * kPanelRowHeight, p.Design.Width(),
                         p.Design.Height());
  const int32_t height = kPanelHeight + row[2] * kPanelRowHeight;
  if (Panel1->Height() != height) Panel1->SetHeight(height);
}

void TAnalyzerMain::FormCreate(TObject*) {
  if (IsWinVistaOrLater()) Font()->SetName(u"Segoe UI");
  SetCaption(String());
}

void TAnalyzerMain::FormShow(TObject*) {
  // Only the first real show opens the command line's file (a restore shows the window again).
  if (FShownOnce) return;
  FShownOnce = true;
  if (ParamCount() >= 1 && FileExists(ParamStr(1))) OpenLogFileReporting(ParamStr(1));
}

void TAnalyzerMain::ACOpenLogExecute(TObject*) {
  if (FOpening) return;
  if (OpenDialog->Execute()) OpenLogFileReporting(OpenDialog->FileName());
}

void TAnalyzerMain::ACAboutExecute(TObject*) {
  ShowInformation(u"Vantrel " + IntToStr(VT_VERSION_MAJOR) + u"." + IntToStr(VT_VERSION_MINOR) + u"." +
                  IntToStr(VT_VERSION_PATCH) + u" - error-log analyzer");
}

void TAnalyzerMain::MIExitClick(TObject*) { Close(); }

void TAnalyzerMain::BitBtn971Click(TObject*) {
  // The path goes to the desktop whole, as one argument, blanks and dots included. When nothing
  // opens it (no program registered for ".sql3"), the user is told instead of seeing nothing.
  if (FLastOpenedDBName.empty()) return;
  const String name = ExtractFileName(FLastOpenedDBName);
  ShellOpenPath(FLastOpenedDBName, [name] { ShowErrorMessageFmt(u"No program could open \"%s\".", {TVarRec(name)}); });
}

void TAnalyzerMain::CBClientIPChange(TObject*) { TIRefresh->SetEnabled(true); }

void TAnalyzerMain::VGDataDblClick(TObject*) {
  TIVirtualGridLine* line = VGData->SelectedLine();
  if (line && ShowLogEntryProc()) ShowLogEntryProc()(line->Tag());
}

void TAnalyzerMain::Panel1Click(TObject*) {}

void TAnalyzerMain::TIRefreshTimer(TObject*) {
  // A tick that comes while an open processes messages waits for its end (the timer stays on).
  if (FOpening) return;
  // Off before the query: a failing listing is reported once, and the next change tries again.
  TIRefresh->SetEnabled(false);
  ApplyFilters();
}

void TAnalyzerMain::VGDataColumn0CellNeedText(TIVirtualGrid*, TIVirtualGridCell* gridCell, String& cellText) {
  cellText = TimeCellText(gridCell->Data());
}

void TAnalyzerMain::VGDataColumn5CellNeedText(TIVirtualGrid*, TIVirtualGridCell* gridCell, String& cellText) {
  cellText = IntToStr(gridCell->Data());
}

void TAnalyzerMain::SetCaption(const String& fileName) {
  TForm::SetCaption(fileName.empty() ? String(u"Analyzer") : u"Analyzer - " + ExtractFileName(fileName));
}

String TAnalyzerMain::CopyPathOf(const String& fileName) { return LogCopyPathOf(fileName); }

bool TAnalyzerMain::OpenLogFileReporting(const String& fileName) {
  try {
    OpenLogFile(fileName);
    return true;
  } catch (const Exception& e) {
    LogAndShowError(e.ClassName(), e.Message);
    return false;
  }
}

void TAnalyzerMain::OpenLogFile(const String& fileName) {
  if (FOpening) return;
  FOpening = true;
  ACOpenLog->SetEnabled(false);
  const TScopeExit done{[this] {
    FreeWaitForm();
    FOpening = false;
    ACOpenLog->SetEnabled(true);
  }};
  String dbPath = fileName;
  if (LowerCase(ExtractFileExt(fileName)) == u".errlog") {
    dbPath = CopyPathOf(fileName);
    BeginHourGlass();
    const TScopeExit hourGlass{[] { EndHourGlass(); }};
    // The wait form is up (and painted) before the decode starts.
    ShowWaitForm(u"Decompressing error log");
    WriteCopy(fileName, dbPath);
  }
  OpenLogDatabase(dbPath);
  // The caption names the new log once it is open.
  SetCaption(fileName);
}

// Decodes the log into its copy without touching the shown log until the new copy is complete
// and checked; only then is the shown database closed and the copy moved into place.
void TAnalyzerMain::WriteCopy(const String& sourcePath, const String& copyPath) {
  TLogCopyEvents events;
  events.Progress = [this](int64_t consumed, int64_t size) {
    if (FWaitForm && size > 0) FWaitForm->Progress(static_cast<float>(static_cast<double>(consumed) * 100.0 / static_cast<double>(size)));
  };
  events.BeforeReplace = [this] {
    FLoaded = false;
    CloseLogDatabase();
  };
  DecodeLogCopy(sourcePath, copyPath, events);
}

void TAnalyzerMain::CloseLogDatabase() {
  FLog->Close();
  VGData->Clear();
  StatusBar->Panels(1)->SetText(String());
  // Nothing is shown any more, whatever step of an open comes next or fails: the caption names a
  // log again only once one is open.
  SetCaption(String());
}

void TAnalyzerMain::ShowWaitForm(const String& text) {
  if (!FWaitForm) FWaitForm = new TProgressWaitForm(Application);
  FWaitForm->Execute(u"Loading error log database", text, false);
  FWaitForm->Start();
}

void TAnalyzerMain::FreeWaitForm() {
  if (!FWaitForm) return;
  FWaitForm->Stop();
  delete FWaitForm;
  FWaitForm = nullptr;
}

void TAnalyzerMain::WaitText(const String& text) {
  if (FWaitForm) FWaitForm->SetLibelle(text);
}

void TAnalyzerMain::WaitProgress(float percent) {
  if (FWaitForm) FWaitForm->Progress(percent);
  if (OnOpenProgress) OnOpenProgress(percent, FWaitForm ? FWaitForm->Libelle() : String());
}

void TAnalyzerMain::OpenLogDatabase(const String& dbPath) {
  // A file that is not there (a name typed in the open dialog), and a log without a format
  // version, are refused while the shown log is still open and listed.
  CheckLogDatabaseFile(dbPath);
  CheckLogVersionRow(dbPath, dbPath);
  FLoaded = false;
  CloseLogDatabase();
  FLastOpenedDBName = dbPath;
  FLog->Open(dbPath);

  BeginHourGlass();
  const TScopeExit hourGlass{[] { EndHourGlass(); }};
  const TScopeExit wait{[this] { FreeWaitForm(); }};
  ShowWaitForm(u"Checking version");

  TLogOpenEvents events;
  events.Progress = [this](float percent) { WaitProgress(percent); };
  events.Text = [this](const String& text) { WaitText(text); };
  events.FilterBegin = [this](int32_t column) {
    TComboBox97* box = FilterBox(column);
    box->SetEnabled(true);
    box->BeginUpdate();
    box->Items()->Clear();
    box->Items()->Add(kAllItem);
  };
  events.FilterValue = [this](int32_t column, const String& value) { FilterBox(column)->Items()->Add(value); };
  events.FilterEnd = [this](int32_t column, bool complete) {
    TComboBox97* box = FilterBox(column);
    if (complete) box->SetItemIndex(0);
    box->EndUpdate();
  };
  events.FilterUnavailable = [this](int32_t column) {
    // A choice left from a newer log must not filter on a column this log lacks.
    TComboBox97* box = FilterBox(column);
    if (box->Items()->Count() > 0) box->SetItemIndex(0);
    box->SetEnabled(false);
  };
  FLog->Prepare(events);
  vMajeure = FLog->Major();
  vMineure = FLog->Minor();
  FreeWaitForm();

  FLoaded = true;
  TIRefresh->SetEnabled(true);
}

TLogFilter TAnalyzerMain::CurrentFilter() const {
  TLogFilter filter;
  const std::vector<int32_t>& columns = LogConditionColumns();
  for (size_t i = 0; i < columns.size(); ++i) {
    TComboBox97* box = FilterBox(columns[i]);
    if (box->ItemIndex() > 0) filter.Values[i] = box->Text();
  }
  filter.Summary = EDSummary->Text();
  return filter;
}

String TAnalyzerMain::StatusText() const { return StatusBar->Panels(1)->Text(); }

void TAnalyzerMain::ApplyFilters() {
  if (!FLoaded) return;
  int32_t count = 0;
  {
    VGData->BeginUpdate();
    const TScopeExit endUpdate{[this] {
      VGData->EndUpdate();
      FLog->Tidy();
    }};
    VGData->Lines()->Clear();
    TIVirtualGridLines* lines = VGData->Lines();
    try {
      count = FLog->ListRows(CurrentFilter(), [lines](const TLogRow& row) {
        TIVirtualGridLine* line = lines->Add();
        line->SetTag(row.RowID);
        for (int32_t i = 0; i < kLogColumnCount; ++i)
          if (IsDataColumn(kLogColumns[i]))
            line->SetCellData(i, row.Data[i]);
          else
            line->SetCellCaption(i, *row.Text[i]);
      });
    } catch (...) {
      // The count of an earlier listing would pass for this one's: a failed listing shows none.
      StatusBar->Panels(1)->SetText(String());
      throw;
    }
  }
  // The rows come newest first; a sort the user chose (its arrow still shown) is kept, the stable
  // sort leaving equal values newest first.
  VGData->Resort();
  StatusBar->Panels(1)->SetText(u"  " + EntryCountText(count));
}

}  // namespace vt
