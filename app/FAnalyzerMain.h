// FAnalyzerMain: the analyzer's main window. It opens an error-log file (an ".errlog" is decoded
// into a sibling ".sql3" copy first), opens that database through its `TXKRConnexion`, reads the
// log's format version, makes the eight filter and order indexes, fills the eight filter boxes
// with the distinct values of their columns, then lists the matching events newest first in the
// grid `VGData` (at most 50,000 lines) with their count in the status bar.
//
// The work itself is the log model's (AnalyzerLog: the decode, the copy's checks, the indexes, the
// filter values and the listing); the window binds its controls to it. The window holds one open
// log at a time; the connexion stays open until the next open or the end of the program.
// Everything runs on the main thread: the open steps, the refresh timer's ticks and the grid. The
// wait form shows from the start of an open and processes messages while it runs (the decode's
// progress too), so "Open Log..." is disabled and the refresh tick waits for its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Libraries/CIVirtualGrid.h"
#include "Libraries/CSIImageList.h"
#include "Libraries/UPellinComps.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLog.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"

namespace vt {

class TProgressWaitForm;

// What a double click on an event does with the event's ROWID: the log-entry window's unit sets
// it (none: nothing happens).
using TShowLogEntryProc = std::function<void(int64_t rowID)>;
void SetShowLogEntryProc(TShowLogEntryProc proc);

// ---- The window

class TAnalyzerMain : public TForm {
  VT_CLASS(TAnalyzerMain, TForm)
 public:
  explicit TAnalyzerMain(TComponent* owner);
  ~TAnalyzerMain() override;

  // The format version and state of the open log.
  int32_t vMajeure = 0;
  int32_t vMineure = 0;
  bool FLoaded = false;
  String FLastOpenedDBName;

  // The components, owned by the window.
  TPanel* Panel1 = nullptr;
  TComboBox97* CBClientIP = nullptr;
  TComboBox97* CBClientName = nullptr;
  TComboBox97* CBTSEClientName = nullptr;
  TComboBox97* CBClientUser = nullptr;
  TComboBox97* CBProgUser = nullptr;
  TComboBox97* CBProgName = nullptr;
  TComboBox97* CBProgVersion = nullptr;
  TComboBox97* CBClass = nullptr;
  TEdit97* EDSummary = nullptr;
  TLabel97* Label971 = nullptr;
  TLabel97* Label972 = nullptr;
  TLabel97* Label973 = nullptr;
  TLabel97* Label974 = nullptr;
  TBitBtn97* BitBtn971 = nullptr;
  TIVirtualGrid* VGData = nullptr;
  TStatusBar* StatusBar = nullptr;
  TMainMenu97* MainMenu = nullptr;
  TMenuItem* File1 = nullptr;
  TMenuItem* OpenLog1 = nullptr;
  TMenuItem* MIExit = nullptr;
  TMenuItem* Help1 = nullptr;
  TMenuItem* About1 = nullptr;
  TActionList97* ActionList = nullptr;
  TSIImageList* ImageList = nullptr;  // the actions' images (the menu shows them)
  TAction* ACOpenLog = nullptr;
  TAction* ACAbout = nullptr;
  TOpenDialog* OpenDialog = nullptr;
  TXKRConnexion* XKRConnexion = nullptr;
  TXKRQuery* Query = nullptr;
  TTimer* TIRefresh = nullptr;

  // Handlers.
  void FormCreate(TObject* sender);
  void FormShow(TObject* sender);
  void ACOpenLogExecute(TObject* sender);
  void ACAboutExecute(TObject* sender);
  void MIExitClick(TObject* sender);
  void BitBtn971Click(TObject* sender);
  void CBClientIPChange(TObject* sender);
  void VGDataDblClick(TObject* sender);
  void Panel1Click(TObject* sender);
  void TIRefreshTimer(TObject* sender);
  void VGDataColumn0CellNeedText(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, String& cellText);
  void VGDataColumn5CellNeedText(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, String& cellText);

  // Decodes (".errlog") and opens a log; raises on a file that cannot be read or decoded, on a
  // cut or damaged log, on a copy that cannot be written and on a database that is not a log. A
  // failure before the shown log is closed (the decode and the checks of the new copy, up to its
  // move over the old one) leaves the shown log (list, count, caption) and its copy as they were;
  // a failure after that shows no log, no count and the bare caption.
  void OpenLogFile(const String& fileName);
  // OpenLogFile with its errors reported through LogAndShowError (the window stays up); true when
  // the log was opened.
  bool OpenLogFileReporting(const String& fileName);
  void SetCaption(const String& fileName);
  void OpenLogDatabase(const String& dbPath);
  // Closes the connexion and shows nothing: no list, no count, the bare caption.
  void CloseLogDatabase();
  // Refills the grid and the status text from the filter boxes (nothing before a load).
  void ApplyFilters();
  // The filter the boxes stand for now.
  TLogFilter CurrentFilter() const;
  // The status bar's text panel.
  String StatusText() const;
  // The ".sql3" copy an ".errlog" is decoded into.
  static String CopyPathOf(const String& fileName);
  // How many listing queries ApplyFilters has run.
  int32_t ListingCount() const { return FLog->ListingCount(); }
  // The log model behind the window.
  TAnalyzerLog& Log() { return *FLog; }
  // True while OpenLogFile runs.
  bool Opening() const { return FOpening; }

  // The client area lies below the menu bar, which the window keeps as wide as itself.
  TRect ClientRect() const override;
  // Keeps the menu bar as wide as the window and the filter panel's controls within it
  // (LayoutFilterPanel).
  void Resize() override;

  // Test seam: called with each progress value and text the wait form is given during an open.
  std::function<void(float percent, const String& text)> OnOpenProgress;

 private:
  void CreateComponents();
  void WaitText(const String& text);
  void WaitProgress(float percent);
  void ShowWaitForm(const String& text);
  void FreeWaitForm();
  void WriteCopy(const String& sourcePath, const String& copyPath);
  // The filter box of a grid column, or null.
  TComboBox97* FilterBox(int32_t column) const { return FFilterBoxes[column]; }
  TComboBox97* MakeFilterBox(int32_t left, int32_t top);
  TLabel97* MakeLabel(const String& caption, int32_t left, int32_t top);
  // Places the filter panel's controls for the window's width. They stand in three groups: the
  // client and program boxes, the user boxes with the summary, the "ConsoleSQL..." button. A
  // window wide enough for all of them has them at their designed places in a panel 58 pixels
  // high; in a narrower one, a group that would pass the right edge starts a row of its own
  // below, its controls keeping their places relative to one another, and the panel grows by one
  // row of 53 pixels for each. The window is never narrower than the first group.
  void LayoutFilterPanel();

  // A control of the filter panel, its group (0 to 2, see LayoutFilterPanel) and its designed place.
  struct TPanelPlace {
    TControl* Control;
    int32_t Group;
    TRect Design;
  };
  std::vector<TPanelPlace> FPanelPlaces;
  TProgressWaitForm* FWaitForm = nullptr;
  TComboBox97* FFilterBoxes[kLogColumnCount] = {};
  std::unique_ptr<TAnalyzerLog> FLog;  // made once the connexion and the query are
  bool FOpening = false;
  bool FShownOnce = false;
};

extern TAnalyzerMain* AnalyzerMain;

}  // namespace vt
