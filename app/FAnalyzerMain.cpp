#include "app/FAnalyzerMain.h"

#include <QCoreApplication>
#include <QMenuBar>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "Libraries/FProgressWait.h"
#include "Libraries/ToolBox.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UStdDlgs.h"
#include "Misc/USystemUtils.h"
#include "XKR/UDBTools.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileIO.h"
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

// The columns behind the eight indexes, in the order they are made.
const char16_t* const kIndexColumns[8] = {u"log_time",     u"client_ip",       u"client_name", u"prog_name",
                                          u"prog_version", u"tse_client_name", u"user_name",   u"machine_user"};

// The columns compared by the filter conditions, in the order of TLogFilter::Values.
const char16_t* const kConditionColumns[8] = {u"client_ip",    u"client_name",  u"tse_client_name", u"prog_name",
                                              u"prog_version", u"MACHINE_USER", u"USER_NAME",       u"ENTRY_CLASS"};

const char16_t kAllItem[] = u"*all*";
// The first line of the listing (its double blanks reach the SQL trace as they stand).
// clang-format off
const char16_t kListingColumns[] = u"select ROWID, LOG_TIME, CLIENT_IP, CLIENT_NAME,  MACHINE_USER, PROG_NAME, PROG_VERSION, USER_NAME,  ENTRY_CLASS, SUMMARY ";
// clang-format on
// The first bytes of every SQLite database file.
const char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::string Path8(const String& path) { return UTF8Encode(path); }

bool FileExists(const String& path) {
  struct stat st {};
  return ::stat(Path8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void RaiseCannotRead(const String& path, int error) {
  throw ELogFileError(Format(u"Cannot read \"%s\": %s", {path, SysErrorMessage(error)}));
}

// The whole file, or ELogFileError naming the reason (a missing file, no right to read, a
// directory, a read error); never an empty result for a file that could not be read.
RawByteString ReadLogFile(const String& path) {
  const int fd = ::open(Path8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseCannotRead(path, errno);
  struct FdCloser {
    int Fd;
    ~FdCloser() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseCannotRead(path, errno);
  if (S_ISDIR(st.st_mode)) RaiseCannotRead(path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw ELogFileError(Format(u"Cannot read \"%s\": not a regular file", {path}));
  RawByteString data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseCannotRead(path, errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

[[noreturn]] void RaiseCannotWrite(const String& path, int error) {
  throw EFileSave(Format(u"Couldn't save \"%s\": %s", {path, SysErrorMessage(error)}));
}

// Runs `f` when the scope ends, also on an exception.
template <class F>
struct TFinally {
  F Fn;
  ~TFinally() { Fn(); }
};
template <class F>
TFinally(F) -> TFinally<F>;

}  // namespace

void SetShowLogEntryProc(TShowLogEntryProc proc) { ShowLogEntryProc() = std::move(proc); }

// ---- Pure rules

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

std::vector<String> FilterSQLLines(const TLogFilter& filter, int32_t major, int32_t minor) {
  String where = u"where 1=1";
  for (int i = 0; i < 8; ++i)
    if (filter.Values[i]) where += u" and " + String(kConditionColumns[i]) + u"=" + SQLQuotedStr(*filter.Values[i]);
  if (!filter.Summary.empty()) where += u" and SUMMARY Like '%" + EscapeSQLLike(filter.Summary) + u"%' escape '/'";
  return {
      kListingColumns,
      LogNewerThan10(major, minor) ? u" , TSE_CLIENT_NAME, PROG_PID " : u" , null as TSE_CLIENT_NAME, null as PROG_PID ",
      LogHasThreadID(major, minor) ? u" , THREAD_ID " : u" , null as THREAD_ID ",
      u" from LOG " + where + u" order by LOG_TIME desc",
  };
}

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
  const struct {
    const char16_t* Caption;
    int32_t Width;  // 0: the column's default
    TAlignment Alignment;
    TITVSortKind Kind;
  } columns[12] = {
      {u"Time", 120, taCenter, iskData},
      {u"Client IP", 110, taCenter, iskSmartText},
      {u"Client Name", 125, taCenter, iskSmartText},
      {u"Client User", 0, taCenter, iskSmartText},
      {u"TSE Client Name", 125, taCenter, iskSmartText},
      {u"Prog PID", 70, taRightJustify, iskData},
      {u"Thread ID", 70, taRightJustify, iskData},
      {u"Prog Name", 95, taCenter, iskSmartText},
      {u"Prog Version", 80, taCenter, iskSmartText},
      {u"Prog User", 80, taCenter, iskSmartText},
      {u"Entry Class", 80, taCenter, iskSmartText},
      {u"Summary", 250, taLeftJustify, iskSmartText},
  };
  for (int i = 0; i < 12; ++i) {
    const auto& c = columns[i];
    TITVColumn* column = c.Width > 0 ? VGData->Columns()->Add(c.Caption, c.Width, c.Alignment, c.Kind)
                                     : VGData->Columns()->Add(c.Caption);
    column->SetAlignment(c.Alignment);
    column->SetSortKind(c.Kind);
    column->SetTextColor(clBlack);
    if (i < 4 || i > 6) column->SetMinWidth(5);
  }
  VGData->Column(0)->SetOnCellNeedText(
      [this](TIVirtualGrid* s, TIVirtualGridCell* cell, String& text) { VGDataColumn0CellNeedText(s, cell, text); });
  for (int i : {5, 6})
    VGData->Column(i)->SetOnCellNeedText(
        [this](TIVirtualGrid* s, TIVirtualGridCell* cell, String& text) { VGDataColumn5CellNeedText(s, cell, text); });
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
  TForm::Resize();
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

String TAnalyzerMain::CopyPathOf(const String& fileName) { return ChangeFileExt(fileName, u".sql3"); }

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
  TFinally done{[this] {
    FOpening = false;
    ACOpenLog->SetEnabled(true);
  }};
  String dbPath = fileName;
  if (LowerCase(ExtractFileExt(fileName)) == u".errlog") {
    dbPath = CopyPathOf(fileName);
    BeginHourGlass();
    TFinally hourGlass{[] { EndHourGlass(); }};
    WriteCopy(fileName, dbPath);
  }
  SetCaption(fileName);
  OpenLogDatabase(dbPath);
}

// Decodes the log into its copy without touching the shown log until the new copy is complete:
// read, decode and check everything first, write a temporary sibling, and only then close the
// database, drop the journal files SQLite may have left beside the old copy (they belong to the
// old bytes and would be replayed onto the new ones) and move the new copy into place.
void TAnalyzerMain::WriteCopy(const String& sourcePath, const String& copyPath) {
  const RawByteString database = DeCompressString(ReadLogFile(sourcePath), 0);
  if (database.size() < sizeof kSQLiteHeader || database.compare(0, sizeof kSQLiteHeader, kSQLiteHeader, sizeof kSQLiteHeader) != 0)
    throw ELogFileError(Format(u"\"%s\" does not hold an error-log database", {sourcePath}));
  CheckSaveTarget(copyPath);
  TReplaceOptions options;
  options.BeforeReplace = [this, &copyPath](const std::string&) {
    FLoaded = false;
    CloseLogDatabase();
    for (const char16_t* suffix : {u"-wal", u"-shm", u"-journal"}) ::unlink(Path8(copyPath + suffix).c_str());
  };
  try {
    ReplaceFileContent(copyPath, database, options);
  } catch (const ESaveTargetRefused&) {
    CheckSaveTarget(copyPath);
    throw;
  } catch (const EOSError& e) {
    RaiseCannotWrite(copyPath, e.ErrorCode);
  }
}

void TAnalyzerMain::CloseLogDatabase() {
  XKRConnexion->Close();
  VGData->Clear();
}

void TAnalyzerMain::WaitText(const String& text) {
  if (FWaitForm) FWaitForm->SetLibelle(text);
}

void TAnalyzerMain::WaitProgress(float percent) {
  if (FWaitForm) FWaitForm->Progress(percent);
  if (OnOpenProgress) OnOpenProgress(percent, FWaitForm ? FWaitForm->Libelle() : String());
}

void TAnalyzerMain::OpenLogDatabase(const String& dbPath) {
  FLoaded = false;
  CloseLogDatabase();
  FLastOpenedDBName = dbPath;
  XKRConnexion->Params()->SetValues(u"DB_NAME", dbPath);
  XKRConnexion->Open();

  BeginHourGlass();
  FWaitForm = new TProgressWaitForm(Application);
  TFinally wait{[this] {
    if (!FWaitForm) return;
    FWaitForm->Stop();
    EndHourGlass();
    delete FWaitForm;
    FWaitForm = nullptr;
  }};
  FWaitForm->Execute(u"Loading error log database", u"Checking version", false);
  FWaitForm->Start();

  XKRConnexion->StartTransaction(tmNormal);
  try {
    Query->LockOpen(u"select * from LOG_VERSION");
    {
      TFinally unlock{[this] { Query->CloseUnLock(); }};
      const String version = Query->Step() ? Query->FieldByIndex(0)->AsString() : String();
      ParseLogVersion(version, vMajeure, vMineure);
    }
    for (int i = 1; i <= 8; ++i) {
      WaitProgress(static_cast<float>(i * 90) / 8.0f);
      CreateLogIndex(u"log", kIndexColumns[i - 1]);
    }
    FProgressCounter = 91;
    FillFilterCombo(u"client_ip", CBClientIP);
    FillFilterCombo(u"client_name", CBClientName);
    FillFilterCombo(u"prog_name", CBProgName);
    FillFilterCombo(u"prog_version", CBProgVersion);
    if (LogNewerThan10(vMajeure, vMineure)) {
      CBTSEClientName->SetEnabled(true);
      FillFilterCombo(u"tse_client_name", CBTSEClientName);
    } else {
      // A choice left from a newer log must not filter on a column this log lacks.
      if (CBTSEClientName->Items()->Count() > 0) CBTSEClientName->SetItemIndex(0);
      CBTSEClientName->SetEnabled(false);
    }
    FillFilterCombo(u"user_name", CBProgUser);
    FillFilterCombo(u"machine_user", CBClientUser);
    FillFilterCombo(u"entry_class", CBClass);
  } catch (...) {
    try {
      XKRConnexion->Commit();
    } catch (const Exception& e) {
      LogException(e);
    }
    throw;
  }
  XKRConnexion->Commit();
  FWaitForm->Stop();
  EndHourGlass();
  delete FWaitForm;
  FWaitForm = nullptr;

  FLoaded = true;
  TIRefresh->SetEnabled(true);
}

void TAnalyzerMain::CreateLogIndex(const String& table, const String& column) {
  WaitText(Format(u"Génerating index %s (%s)", {table, column}));
  try {
    Query->LockExecSQL(u"create index if not exists " + table + u"_" + column + u"_idx on " + table + u"(" + column + u")");
  } catch (const Exception& e) {
    LogException(e);
  }
}

void TAnalyzerMain::FillFilterCombo(const String& column, TComboBox97* box) {
  WaitText(u"Preparing " + column + u" filter");
  WaitProgress(static_cast<float>(FProgressCounter));
  ++FProgressCounter;
  box->BeginUpdate();
  TFinally endUpdate{[box] { box->EndUpdate(); }};
  box->Items()->Clear();
  box->Items()->Add(kAllItem);
  Query->LockOpen(u"select distinct " + column + u" from log order by " + column);
  {
    TFinally unlock{[this] { Query->CloseUnLock(); }};
    while (Query->Step()) {
      TXKRField* field = Query->FieldByIndex(0);
      box->Items()->Add(field->IsNull() ? String() : field->AsString());
    }
  }
  box->SetItemIndex(0);
}

TLogFilter TAnalyzerMain::CurrentFilter() const {
  TLogFilter filter;
  TComboBox97* const boxes[8] = {CBClientIP,    CBClientName, CBTSEClientName, CBProgName,
                                 CBProgVersion, CBClientUser, CBProgUser,      CBClass};
  for (int i = 0; i < 8; ++i)
    if (boxes[i]->ItemIndex() > 0) filter.Values[i] = boxes[i]->Text();
  filter.Summary = EDSummary->Text();
  return filter;
}

String TAnalyzerMain::StatusText() const { return StatusBar->Panels(1)->Text(); }

void TAnalyzerMain::ApplyFilters() {
  if (!FLoaded) return;
  int32_t count = 0;
  {
    VGData->BeginUpdate();
    TFinally endUpdate{[this] {
      VGData->EndUpdate();
      FUnifier.Tidy();
    }};
    VGData->Lines()->Clear();
    const std::vector<String> sql = FilterSQLLines(CurrentFilter(), vMajeure, vMineure);
    Query->Lock();
    TFinally unlock{[this] {
      try {
        Query->Close();
      } catch (const Exception& e) {
        LogException(e);
      }
      Query->UnLock();
    }};
    Query->SQL()->Clear();
    for (const String& line : sql) Query->SQL()->Add(line);
    ++FListingCount;
    Query->Open();
    TIVirtualGridLines* lines = VGData->Lines();
    while (count < kMaxListedEntries && Query->Step()) {
      TIVirtualGridLine* line = lines->Add();
      line->SetTag(Query->GetInt64Field(u"ROWID"));
      line->SetCellData(0, LogTimeToCellData(Query->GetDateTimeField(u"LOG_TIME")));
      line->SetCellCaption(1, FUnifier.Unify(Query->GetStringField(u"CLIENT_IP")));
      line->SetCellCaption(2, FUnifier.Unify(Query->GetStringField(u"CLIENT_NAME")));
      line->SetCellCaption(3, FUnifier.Unify(Query->GetStringField(u"MACHINE_USER")));
      line->SetCellCaption(4, FUnifier.Unify(Query->GetStringField(u"TSE_CLIENT_NAME")));
      line->SetCellData(5, Query->GetInt64Field(u"PROG_PID"));
      line->SetCellData(6, Query->GetInt64Field(u"THREAD_ID"));
      line->SetCellCaption(7, FUnifier.Unify(Query->GetStringField(u"PROG_NAME")));
      line->SetCellCaption(8, FUnifier.Unify(Query->GetStringField(u"PROG_VERSION")));
      line->SetCellCaption(9, FUnifier.Unify(Query->GetStringField(u"USER_NAME")));
      line->SetCellCaption(10, FUnifier.Unify(Query->GetStringField(u"ENTRY_CLASS")));
      line->SetCellCaption(11, Query->GetStringField(u"SUMMARY"));
      ++count;
    }
  }
  StatusBar->Panels(1)->SetText(u"  " + EntryCountText(count));
}

}  // namespace vt
