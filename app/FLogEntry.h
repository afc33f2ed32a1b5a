// FLogEntry: the log-entry window, one event of the open log with its fields, its summary and
// details texts and the list of its attachments. The main window opens it with the event's
// ROWID; an attachment opens in a hex viewer of its own. The window only reads the database, through
// the reads of AnalyzerLogEntry on its three queries; it keeps the binding of its controls to them.
//
// One window serves the whole process: made without owner on first use (`LogEntryForm`) and kept
// until the end. It is modal to the main window only, so the hex viewers opened from it take
// input at once and stay open after it closes. Main thread only.
#pragma once

#include <functional>

#include "Libraries/CIVirtualGrid.h"
#include "Libraries/UPellinComps.h"
#include "app/AnalyzerLogEntry.h"
#include "XKR/XKR.h"
#include "platform/gui/Forms.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

// The text editor the View buttons open (the summary or the details text and the title "Summary
// of <rowid>" / "Details of <rowid>"); its result is not used. The buttons stay disabled while
// none is set.
using TLogEntryTextEditor = std::function<void(const String& text, const String& title)>;
void SetLogEntryTextEditor(TLogEntryTextEditor editor);

class TLogEntry : public TForm {
  VT_CLASS(TLogEntry, TForm)
 public:
  explicit TLogEntry(TComponent* owner);
  ~TLogEntry() override;

  // Fills the window for the event and shows it modally; returns when it is closed. A row id
  // that matches no event raises the query's "no active record" error before anything is shown.
  void Execute(int64_t rowid);
  void BBViewSummaryClick(TObject* sender);
  void BBViewDetailsClick(TObject* sender);
  // Opens the selected attachment in a new hex viewer (nothing when none is selected or its row
  // is gone).
  void VGAttachementsDblClick(TObject* sender);
  void FormClose(TObject* sender, TCloseAction& action);

  // The connexion the queries run on: the main window's.
  TXKRConnexion* Connexion() const { return FConnexion; }
  void SetConnexion(TXKRConnexion* v);
  int64_t ROWID() const { return FROWID; }
  // The three queries' SQL (the attachment list's as its lines).
  static String EntrySQL() { return LogEntrySQL(); }
  static String AttachmentListSQL() { return LogAttachmentListSQL(); }
  static String AttachmentDataSQL() { return LogAttachmentDataSQL(); }
  // The format of both time stamps.
  static constexpr const char16_t* kTimeStampFormat = kLogEntryTimeStampFormat;

  // Test seam: called once the window is shown modally (the test reads and closes it).
  std::function<void(TLogEntry* form)> OnShownModal;

  TLabel97* LAEntryClass = nullptr;
  TLabel97* LAServerTimeStamp = nullptr;
  TLabel97* LAClientMachine = nullptr;
  TLabel97* LAClientUser = nullptr;
  TLabel97* LAClientTimeStamp = nullptr;
  TLabel97* LAProgApplication = nullptr;
  TLabel97* LAProgUserName = nullptr;
  TLabel97* LAProgPID = nullptr;
  TLabel97* LASummary = nullptr;
  TLabel97* LADetails = nullptr;
  TLabel97* LAAttachedFiles = nullptr;
  TStaticText* STEntryClass = nullptr;
  TStaticText* STServerTimeStamp = nullptr;
  TStaticText* STClientIP = nullptr;
  TStaticText* STClientName = nullptr;
  TStaticText* STClientUser = nullptr;
  TStaticText* STClientTimeStamp = nullptr;
  TStaticText* STProgName = nullptr;
  TStaticText* STProgVersion = nullptr;
  TStaticText* STProgUserName = nullptr;
  TStaticText* STProgPID = nullptr;
  TStaticText* STThreadID = nullptr;
  TMemo97* MESummary = nullptr;
  TMemo97* MEDetails = nullptr;
  TIVirtualGrid* VGAttachements = nullptr;
  TBitBtn97* BBViewSummary = nullptr;
  TBitBtn97* BBViewDetails = nullptr;
  TXKRQuery* XKRQuery1 = nullptr;
  TXKRQuery* XKRQuery2 = nullptr;
  TXKRQuery* XKRQuery3 = nullptr;

 private:
  void FillEntry(int64_t rowid);
  void FillAttachments(int64_t rowid);
  void ShowModalToMainWindow();
  void OpenEditor(const String& text, const String& title);
  TStaticText* MakeValue(int32_t left, int32_t top, int32_t width);
  TLabel97* MakeCaption(const String& caption, int32_t left, int32_t top, int32_t width);

  int64_t FROWID = 0;
  TXKRConnexion* FConnexion = nullptr;
};

// The single window, made on first call (without owner) and kept until FiniFLogEntry.
TLogEntry* LogEntryForm();

// Unit shut-down: frees the window.
void FiniFLogEntry();

}  // namespace vt
