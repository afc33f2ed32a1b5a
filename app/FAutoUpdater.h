// FAutoUpdater: keeps the program up to date from an update service. A background thread
// (TUpdateCheckThread) fetches the service's version list, a window (TAutoUpdaterForm) shows what
// is new, and on the user's request the new executable is downloaded, checked (its SHA3-256
// digest against the list, its signature mark against the configured public key) and put in
// place of the running executable, whose old copy stays in a ".backup" folder beside it. Checks
// repeat every hour. Nothing runs until a host gives the update service's URL.
//
// Settings, section "AutoUpdater": "Key" (must equal the access key for checks to start by
// themselves outside the maker's domain), "Disable" ("N": checks start by themselves inside the
// maker's domain), "Ignore" (the version the user chose to ignore), and the deployment's gate
// values "AccessKey" (8 letters or digits, also sent with every check) and "MakerDomainGUID".
// The access key never reaches the error log.
//
// Threads: the check runs on a thread of its own and reaches the window and the message boxes
// only through the main thread. The hourly timer is a one-shot timer of a timer queue whose
// callback only queues the tick to the main thread. Everything else is main-thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "Libraries/UAutoUpdateCore.h"
#include "Libraries/UPellinComps.h"
#include "Libraries/UWinInet.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/HTMLViewer.h"
#include "platform/rtl/Threads.h"

namespace vt {

// Starts a check without window. Unless force, only when the gate lets checks start by
// themselves (the domain GUID, "Key" and "Disable"). url, when not empty, becomes the update
// URL; a check starts when an update URL is set and no check thread without window runs.
void StartUpdateCheck(const String& url, bool force);
// url, when not empty, becomes the update URL; when one is set, starts a check that reports in
// the window (whatever the gate says).
void CheckForUpdateWithGUI(const String& url);
bool IsUpdateSourceSet();

class TUpdateCheckThread : public TThread {
  VT_CLASS(TUpdateCheckThread, TThread)
 public:
  // A check without window; it frees itself when it ends.
  TUpdateCheckThread();
  // A check that reports in the window.
  static TUpdateCheckThread* CreateGUI();
  ~TUpdateCheckThread() override;

  bool WithGUI() const { return FWithGUI; }
  // On the main thread: the window, filled from the last version list.
  void ShowUpdater();
  // On the main thread: the message of a service that cannot be reached.
  void ShowCheckUpdateError();

 protected:
  void Execute() override;

 private:
  void Check();
  bool FWithGUI = false;
};

// The one-shot timer of the hourly check: when its interval has passed, the timer thread queues
// the tick to the main thread, which starts a check (not forced) and arms a new timer. Made and
// freed by ArmAutoUpdateTimer / CancelAutoUpdateTimer only.
class TAutoUpdateTimer {
 public:
  static constexpr uint32_t kInterval = 3600000;  // one hour
  TAutoUpdateTimer(uint32_t intervalMs, uint64_t generation);
  // Deletes the queue's timer (waiting for a callback that runs).
  ~TAutoUpdateTimer();
  TAutoUpdateTimer(const TAutoUpdateTimer&) = delete;
  TAutoUpdateTimer& operator=(const TAutoUpdateTimer&) = delete;
  uint64_t Generation() const { return FGeneration; }

 private:
  NativeUInt FHandle = 0;
  uint64_t FGeneration;
};

// Arms the timer, replacing (and cancelling) the one armed before: at most one is armed. Any
// thread.
void ArmAutoUpdateTimer();
void CancelAutoUpdateTimer();
bool IsAutoUpdateTimerArmed();

class TAutoUpdaterForm : public TForm {
  VT_CLASS(TAutoUpdaterForm, TForm)
 public:
  explicit TAutoUpdaterForm(TComponent* owner);
  ~TAutoUpdaterForm() override;

  // Main thread: fills the window from the last version list and shows it (modally when a modal
  // window is active, else without waiting). Nothing without a list.
  static void ShowUpdater();

  // Downloads, checks and installs the executable (see the unit's comment); closes the window
  // unless the download was refused for want of a valid signature mark.
  void InstallUpdate(const String& url, const String& hash, int64_t size);

  void BBInstallClick(TObject* sender);
  void BBLaterClick(TObject* sender);
  void BBIgnoreClick(TObject* sender);
  void FormResize(TObject* sender);

  const String& LatestVersion() const { return FLatestVersion; }
  // The page the viewer shows.
  const String& NotesHTML() const { return FNotesHTML; }
  // The viewer's default font size (9 at 96 pixels per inch).
  int32_t ViewerFontSize() const { return FViewerFontSize; }

  TLabel97* LAStatus = nullptr;
  TLabel97* LAWhichVersion = nullptr;
  TLabel97* LASignature = nullptr;
  THTMLViewer* HtmlViewer = nullptr;
  TPanel* BottomPanel = nullptr;
  TBitBtn97* BBInstall = nullptr;
  TBitBtn97* BBLater = nullptr;
  TProgressBar* DownloadProgress = nullptr;
  TBitBtn97* BBIgnore = nullptr;

 private:
  void Fill(const std::vector<TUpdateVersionEntry>& list);
  void LoadNotes();
  // Places the viewer and the buttons in the client area.
  void LayOut();
  void ShowStep(const String& text);

  RawByteString FHash;
  std::unique_ptr<TWinInetDownloader> FDownloader;
  String FLatestVersion;
  bool FOldSilentDialogs = false;
  std::vector<TUpdateVersionEntry> FList;
  String FIgnore;  // the setting "Ignore" as last read or written here
  String FNotesHTML;
  int32_t FViewerFontSize = 9;
};

// The window, or null before the first ShowUpdater.
TAutoUpdaterForm* AutoUpdaterForm();

// ---- configuration and seams

// The executable that is replaced and whose signer the window names (empty: the running one, by
// the path it had when first asked for).
void SetAutoUpdateExecutable(const String& fileName);
String AutoUpdateExecutable();
// The public key marks are checked against (by default the build's; empty: nothing installs).
void SetAutoUpdatePublicKey(const RawByteString& key);
// The timer's interval (0: one hour).
void SetAutoUpdateTimerInterval(uint32_t ms);
// Whether a check thread of either kind runs.
bool IsUpdateCheckRunning();

// Unit shut-down: asks running check threads to stop and waits for them (running the main-thread
// queue meanwhile), drops the version list, clears the update URL, cancels the timer and frees
// the window.
void FiniFAutoUpdater();

}  // namespace vt
