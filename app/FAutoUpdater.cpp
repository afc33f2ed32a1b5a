#include "app/FAutoUpdater.h"

#include <QWidget>
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

#include "Libraries/UMultiLang.h"
#include "Libraries/UQVNCodeSign.h"
#include "Libraries/UStdDlgs.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TimerQueue.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TUpdateCheckThread, TThread)
VT_IMPLEMENT_CLASS(TAutoUpdaterForm, TForm)

namespace {

const char16_t* const kSection = u"AutoUpdater";
constexpr int32_t kCheckTimeOutMs = 5000;
constexpr int32_t kDownloadTimeOutMs = 300000;

using TVersionList = std::vector<TUpdateVersionEntry>;

// The unit's process-wide state. The lock guards every field; it is never held while a thread
// waits for the main thread or for the timer queue.
struct TUpdaterState {
  std::mutex Lock;
  std::condition_variable ThreadEnded;
  String URL;
  TUpdateCheckThread* Running = nullptr;  // the check without window that runs, if any
  std::set<TUpdateCheckThread*> Threads;  // every check thread that runs
  std::shared_ptr<const TVersionList> List;
  bool Stopping = false;
  String Executable;
  bool HasPublicKey = false;
  RawByteString PublicKey;
  uint32_t TimerInterval = 0;
};

TUpdaterState& State() {
  static TUpdaterState state;
  return state;
}

// The timer: its queue (one thread, made on first arming) and the armed one. Guarded by a lock
// of its own, taken after the state's lock when both are needed, and never held while a timer
// is deleted (deleting waits for a running callback).
struct TTimerState {
  std::mutex Lock;
  std::unique_ptr<TTimerQueue> Queue;
  std::unique_ptr<TAutoUpdateTimer> Armed;
  uint64_t NextGeneration = 1;
};

TTimerState& Timers() {
  static TTimerState timers;
  return timers;
}

TAutoUpdaterForm* gForm = nullptr;

String Setting(const String& key, const String& def) {
  try {
    return ReadSetting(kSection, key, def);
  } catch (...) {
    return def;
  }
}

TVersionNumber RunningVersion() {
  TVersionNumber v;
  GetProgramVersionNumber(v);
  return v;
}

RawByteString PublicKey() {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  return s.HasPublicKey ? s.PublicKey : SignatureMarkPublicKey();
}

bool Stopping() {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  return s.Stopping;
}

// The tick, on the main thread: only the timer that queued it counts (one cancelled or replaced
// in between is gone from the state).
void TimerTick(uint64_t generation) {
  std::unique_ptr<TAutoUpdateTimer> fired;
  {
    TTimerState& t = Timers();
    std::lock_guard<std::mutex> lock(t.Lock);
    if (!t.Armed || t.Armed->Generation() != generation) return;
    fired = std::move(t.Armed);
  }
  fired.reset();
  if (Stopping()) return;
  StartUpdateCheck(String(), false);
  ArmAutoUpdateTimer();
}

// Starts a check thread; the state's lock is held by the caller.
TUpdateCheckThread* StartThreadLocked(TUpdaterState& s, bool withGUI) {
  TUpdateCheckThread* thread = withGUI ? TUpdateCheckThread::CreateGUI() : new TUpdateCheckThread();
  s.Threads.insert(thread);
  if (!withGUI) s.Running = thread;
  thread->Start();
  return thread;
}

// Runs proc on the main thread and waits, unless the unit is shutting down by then.
void SynchronizeUnlessStopping(const std::function<void()>& proc) {
  TThread::Synchronize([proc] {
    if (!Stopping()) proc();
  });
}

}  // namespace

// ---- process-wide routines

void StartUpdateCheck(const String& url, bool force) {
  if (!force) {
    const bool allowed = UpdateCheckAllowed(GetDomainGuid(), Setting(u"MakerDomainGUID", String()),
                                            Setting(u"Key", String()), Setting(u"AccessKey", String()),
                                            Setting(u"Disable", u"N"));
    if (!allowed) return;
  }
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (s.Stopping) return;
  if (!url.empty()) s.URL = url;
  if (!s.URL.empty() && !s.Running) StartThreadLocked(s, false);
}

void CheckForUpdateWithGUI(const String& url) {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (s.Stopping) return;
  if (!url.empty()) s.URL = url;
  if (!s.URL.empty()) StartThreadLocked(s, true);
}

bool IsUpdateSourceSet() {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  return !s.URL.empty();
}

bool IsUpdateCheckRunning() {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  return !s.Threads.empty();
}

void SetAutoUpdateExecutable(const String& fileName) {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.Executable = fileName;
}

String AutoUpdateExecutable() {
  {
    TUpdaterState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    if (!s.Executable.empty()) return s.Executable;
  }
  // The path the program was started from, read once: after an install the system names the
  // running program by its new place in ".backup", and a second install in the same run must
  // still replace the program, not its backup.
  static const String running = GetExecutableFileName();
  return running;
}

void SetAutoUpdatePublicKey(const RawByteString& key) {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.HasPublicKey = true;
  s.PublicKey = key;
}

void SetAutoUpdateTimerInterval(uint32_t ms) {
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.TimerInterval = ms;
}

// ---- timer

TAutoUpdateTimer::TAutoUpdateTimer(uint32_t intervalMs, uint64_t generation) : FGeneration(generation) {
  TTimerState& t = Timers();
  if (!t.Queue) t.Queue = std::make_unique<TTimerQueue>();
  FHandle = t.Queue->CreateTimer([generation] { QueueToMainThread([generation] { TimerTick(generation); }); },
                                 intervalMs, 0);
}

TAutoUpdateTimer::~TAutoUpdateTimer() {
  // The queue lives until the unit shuts down, after the last timer is gone.
  if (TTimerQueue* queue = Timers().Queue.get()) queue->DeleteTimer(FHandle);
}

void ArmAutoUpdateTimer() {
  uint32_t interval;
  {
    TUpdaterState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    if (s.Stopping) return;
    interval = s.TimerInterval ? s.TimerInterval : TAutoUpdateTimer::kInterval;
  }
  std::unique_ptr<TAutoUpdateTimer> old;
  {
    TTimerState& t = Timers();
    std::lock_guard<std::mutex> lock(t.Lock);
    old = std::move(t.Armed);
    t.Armed = std::make_unique<TAutoUpdateTimer>(interval, t.NextGeneration++);
  }
}

void CancelAutoUpdateTimer() {
  std::unique_ptr<TAutoUpdateTimer> old;
  TTimerState& t = Timers();
  std::lock_guard<std::mutex> lock(t.Lock);
  old = std::move(t.Armed);
  // `old` goes after the lock: declared before it, destroyed after it is released.
}

bool IsAutoUpdateTimerArmed() {
  TTimerState& t = Timers();
  std::lock_guard<std::mutex> lock(t.Lock);
  return t.Armed != nullptr;
}

// ---- check thread

TUpdateCheckThread::TUpdateCheckThread() { SetFreeOnTerminate(true); }

TUpdateCheckThread* TUpdateCheckThread::CreateGUI() {
  auto* thread = new TUpdateCheckThread();
  thread->FWithGUI = true;
  return thread;
}

TUpdateCheckThread::~TUpdateCheckThread() = default;

void TUpdateCheckThread::ShowUpdater() { TAutoUpdaterForm::ShowUpdater(); }

void TUpdateCheckThread::ShowCheckUpdateError() {
  ShowErrorMessage(u"Impossible de contacter le serveur de mise à jour...");
}

void TUpdateCheckThread::Execute() {
  try {
    Check();
  } catch (...) {
    // A failure of the check itself (a message box that raised, say) ends it quietly.
  }
  // In every case the unit forgets this thread; shut-down waits for this.
  TUpdaterState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (s.Running == this) s.Running = nullptr;
  s.Threads.erase(this);
  s.ThreadEnded.notify_all();
}

void TUpdateCheckThread::Check() {
  CancelAutoUpdateTimer();
  String url;
  {
    TUpdaterState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.List.reset();
    url = s.URL;
  }
  url += u"&key=" + Setting(u"AccessKey", String());
  TInetDownloadResult result;
  try {
    result = DownloadWithTimeout(url, false, kCheckTimeOutMs);
  } catch (...) {
    result.StatusCode = 0;
  }
  url.clear();
  // Asked to stop: nothing more is touched.
  if (Terminated() || Stopping()) return;

  if (result.StatusCode != 200) {
    if (FWithGUI) SynchronizeUnlessStopping([this] { ShowCheckUpdateError(); });
    ArmAutoUpdateTimer();
    return;
  }
  std::shared_ptr<const TVersionList> list;
  try {
    list = std::make_shared<const TVersionList>(ParseUpdateVersionList(result.ContentData.Data));
  } catch (...) {
    return;  // a list that cannot be parsed: no window and no timer
  }
  {
    TUpdaterState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.List = list;
  }
  if (Terminated() || Stopping()) return;
  const String& latest = (*list)[0].Version;
  if (FWithGUI || (IsNewerUpdateVersion(latest, RunningVersion()) && latest != Setting(u"Ignore", String())))
    SynchronizeUnlessStopping([this] { ShowUpdater(); });
  else
    ArmAutoUpdateTimer();
}

// ---- window

TAutoUpdaterForm* AutoUpdaterForm() { return gForm; }

TAutoUpdaterForm::TAutoUpdaterForm(TComponent* owner) : TForm(owner) {
  FOldSilentDialogs = GetSilentDialogs();
  SetSilentDialogs(false);  // the updater's messages are always shown

  SetCaption(u"Software Update");
  SetBorderStyle(bsSizeable);
  SetPosition(poScreenCenter);
  Font()->SetName(u"Segoe UI");
  Font()->SetHeight(-12);
  SetBounds(Left(), Top(), 489, 430);

  auto label = [this](int32_t top, int32_t height) {
    auto* l = new TLabel97(this);
    l->SetParent(this);
    l->SetAutoSize(false);
    l->SetBounds(20, top, 449, height);
    return l;
  };
  LAStatus = label(14, 24);
  LAStatus->SetMultiLang(false);
  LAStatus->Font()->SetColor(clNavy);
  LAStatus->Font()->SetHeight(-16);
  LAWhichVersion = label(42, 18);
  LAWhichVersion->SetMultiLang(false);
  LASignature = label(62, 18);
  const String signer = GetSignatureMarkSigner(AutoUpdateExecutable(), PublicKey());
  LASignature->SetCaption(signer.empty() ? String(u"Exécutable NON SIGNE") : u"Exécutable signé par \"" + signer + u"\"");

  HtmlViewer = new THTMLViewer(this);
  HtmlViewer->SetParent(this);
  HtmlViewer->SetBorderStyle(htSingle);
  HtmlViewer->SetDefBackground(clWindow);
  HtmlViewer->SetDefFontName(u"Segoe UI");
  HtmlViewer->SetDefPreFontName(u"Courier New");
  HtmlViewer->SetHistoryMaxCount(0);
  HtmlViewer->SetNoSelect(false);
  // The notes are one page: a link in them leads nowhere from here.
  HtmlViewer->OnHotSpotTargetClick = [](TObject*, const String&, const String&, bool& handled) { handled = true; };

  BottomPanel = new TPanel(this);
  BottomPanel->SetParent(this);
  BottomPanel->SetBounds(0, 384, 489, 46);
  BottomPanel->SetAlign(alBottom);
  BottomPanel->SetBevelOuter(bvNone);
  auto button = [this](const String& caption) {
    auto* b = new TBitBtn97(this);
    b->SetParent(BottomPanel);
    b->SetBounds(0, 10, 120, 26);
    b->SetCaption(caption);
    return b;
  };
  BBInstall = button(u"Installer");
  BBInstall->OnClick = [this](TObject* s) { BBInstallClick(s); };
  BBLater = button(u"Plus tard");
  BBLater->OnClick = [this](TObject* s) { BBLaterClick(s); };
  BBIgnore = button(u"Ignorer");
  BBIgnore->OnClick = [this](TObject* s) { BBIgnoreClick(s); };
  // Shown only while a download runs, when "Plus tard" and "Ignorer" are hidden.
  DownloadProgress = new TProgressBar(this);
  DownloadProgress->SetParent(BottomPanel);
  DownloadProgress->SetVisible(false);

  // Never so small that the buttons meet: "Ignorer", then the two on the right with their gaps
  // and margins, over a viewer of a few lines.
  Widget()->setMinimumSize(20 + 3 * 120 + 2 * 8 + 20, 88 + 80 + 46);
  OnResize = [this](TObject* s) { FormResize(s); };
  FViewerFontSize = 9 * CurrentPPI() / 96;
  HtmlViewer->SetDefFontSize(FViewerFontSize);
  LayOut();
}

void TAutoUpdaterForm::LayOut() {
  // 20 pixels at the sides; the buttons from the right: "Installer", "Plus tard", the progress
  // bar (over the room of the two buttons left of "Installer"), "Ignorer".
  const int32_t width = ClientWidth();
  for (TLabel97* l : {LAStatus, LAWhichVersion, LASignature}) l->SetBounds(20, l->Top(), width - 40, l->Height());
  const int32_t viewerTop = 88;
  HtmlViewer->SetBounds(20, viewerTop, width - 40, std::max(0, BottomPanel->Top() - 4 - viewerTop));
  BBInstall->SetBounds(width - 20 - 120, 10, 120, 26);
  BBLater->SetBounds(width - 20 - 2 * 120 - 8, 10, 120, 26);
  BBIgnore->SetBounds(20, 10, 120, 26);
  DownloadProgress->SetBounds(20, 14, std::max(0, BBLater->Left() + 120 - 20), 18);
}

TAutoUpdaterForm::~TAutoUpdaterForm() {
  if (gForm == this) gForm = nullptr;
  SetSilentDialogs(FOldSilentDialogs);
}

void TAutoUpdaterForm::ShowUpdater() {
  if (Stopping()) return;
  CancelAutoUpdateTimer();
  std::shared_ptr<const TVersionList> list;
  {
    TUpdaterState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    list = s.List;
  }
  if (!list || list->empty()) return;
  if (!gForm) gForm = new TAutoUpdaterForm(Application);
  TAutoUpdaterForm* form = gForm;
  form->Fill(*list);
  if (form->Visible()) {
    form->Activate();
    return;
  }
  if (Application && Application->ModalLevel() > 0)
    form->ShowModal();
  else
    form->Show();
}

void TAutoUpdaterForm::Fill(const std::vector<TUpdateVersionEntry>& list) {
  FList = list;
  FLatestVersion = list[0].Version;
  FIgnore = Setting(u"Ignore", String());
  BBIgnore->SetCaption(FIgnore != FLatestVersion ? u"Ignorer" : u"Ne plus ignorer");
  const TVersionNumber running = RunningVersion();
  const bool newer = IsNewerUpdateVersion(FLatestVersion, running);
  if (!newer) {
    LAStatus->SetCaption(TranslateAppText(u"Vous êtes à jour"));
    LAWhichVersion->SetCaption(TranslatedFormatApp(u"La dernière disponible est la %0:s (vous avez la %1:s)",
                                                   {FLatestVersion, GetProgramVersion()}));
    BBInstall->SetCaption(u"Réinstaller");
  } else {
    LAStatus->SetCaption(TranslateAppText(u"Nouvelle mise à jour"));
    LAWhichVersion->SetCaption(TranslatedFormatApp(u"Une nouvelle version %0:s est disponible (vous avez la %1:s)",
                                                   {FLatestVersion, GetProgramVersion()}));
    BBInstall->SetCaption(u"Installer");
  }
  BBLater->SetVisible(newer);
  BBIgnore->SetVisible(newer);
  BBInstall->SetEnabled(true);
  DownloadProgress->SetVisible(false);
  FNotesHTML = UpdateNotesHTML(list, running);
  LoadNotes();
}

void TAutoUpdaterForm::LoadNotes() {
  HtmlViewer->SetDefFontSize(FViewerFontSize);
  HtmlViewer->LoadFromString(FNotesHTML);
}

void TAutoUpdaterForm::FormResize(TObject*) {
  LayOut();
  const int32_t size = 9 * CurrentPPI() / 96;
  if (size == FViewerFontSize) return;
  FViewerFontSize = size;
  LoadNotes();
}

void TAutoUpdaterForm::ShowStep(const String& text) {
  BBInstall->SetCaption(text);
  if (BBInstall->HandleAllocated()) BBInstall->Widget()->repaint();
}

void TAutoUpdaterForm::BBInstallClick(TObject*) {
  if (FList.empty()) return;
  InstallUpdate(FList[0].Url, FList[0].Hash, FList[0].Size);
}

void TAutoUpdaterForm::BBLaterClick(TObject*) {
  Close();
  ArmAutoUpdateTimer();
}

void TAutoUpdaterForm::BBIgnoreClick(TObject*) {
  if (FIgnore != FLatestVersion) {
    FIgnore = FLatestVersion;
    WriteSetting(kSection, u"Ignore", FIgnore);
    Close();
    ArmAutoUpdateTimer();
  } else {
    FIgnore.clear();
    WriteSetting(kSection, u"Ignore", String());
    BBIgnore->SetCaption(u"Ignorer");
  }
}

namespace {

// Raised from the progress report of a download that grows past the size the list announced.
struct EUpdateTooLarge {};

}  // namespace

void TAutoUpdaterForm::InstallUpdate(const String& url, const String& hash, int64_t size) {
  BBInstall->SetEnabled(false);
  ShowStep(u"Téléchargement...");
  BBLater->SetVisible(false);
  BBIgnore->SetVisible(false);
  const int64_t barMax = std::clamp<int64_t>(size, 0, std::numeric_limits<int32_t>::max());
  DownloadProgress->SetMin(0);
  DownloadProgress->SetMax(static_cast<int32_t>(barMax));
  DownloadProgress->SetPosition(0);
  DownloadProgress->SetVisible(true);
  // The download holds the main thread: paint the panel now, or the hidden buttons stay on screen
  // and the bar stays away until the first bytes arrive.
  if (BottomPanel->HandleAllocated()) BottomPanel->Widget()->repaint();
  FHash = UTF8Encode(hash);

  FDownloader = std::make_unique<TWinInetDownloader>();
  TWinInetDownloader* downloader = FDownloader.get();
  downloader->OnProgress = [this, downloader, size, barMax](TObject*) {
    const int64_t received = downloader->ProgressDataSize();
    DownloadProgress->SetPosition(static_cast<int32_t>(std::min(received, barMax)));
    if (DownloadProgress->HandleAllocated()) DownloadProgress->Widget()->repaint();
    if (size > 0 && received > size) throw EUpdateTooLarge();
  };
  int32_t status = 0;
  bool tooLarge = false;
  try {
    status = downloader->DownloadURL(url, kDownloadTimeOutMs);
  } catch (const EUpdateTooLarge&) {
    tooLarge = true;
  } catch (...) {
    status = 0;
  }
  DownloadProgress->SetVisible(false);
  if (tooLarge) {
    // More bytes than announced cannot have the announced digest.
    ShowErrorMessage(u"Invalid content downloaded, SHA-3 check failed.");
    Close();
    return;
  }
  if (status != 200) {
    ShowErrorMessageFmt(u"Error while downloading update (%d)", {status});
    Close();
    return;
  }

  const String executable = AutoUpdateExecutable();
  const TUpdateInstallResult result =
      InstallUpdateBytes(downloader->Data(), UTF8Decode(FHash), executable, PublicKey(), nullptr,
                         [this](const String& step) { ShowStep(step); });
  if (!result.Installed) {
    ShowErrorMessage(result.Error);
    if (result.Error == kUpdateUnsignedError) {
      // Nothing was written; the window stays as it was before the download.
      Fill(FList);
      return;
    }
    Close();
    return;
  }
  FIgnore.clear();
  WriteSetting(kSection, u"Ignore", String());
  ShowInformationFmt(u"Mise à jour effectuée vers une %s\r\n\r\nMerci de relancer %s.",
                     {result.SignatureText, ChangeFileExt(ExtractFileName(executable), u"")});
  Close();
}

// ---- shut-down

void FiniFAutoUpdater() {
  TUpdaterState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Stopping = true;
    for (TUpdateCheckThread* thread : s.Threads) thread->Terminate();
  }
  // A thread may be waiting for the main thread: keep running its queue until every one ended.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.Lock);
      if (s.Threads.empty()) break;
      s.ThreadEnded.wait_for(lock, std::chrono::milliseconds(5));
      if (s.Threads.empty()) break;
    }
    if (IsMainThread()) ProcessMainThreadQueue();
  }
  CancelAutoUpdateTimer();
  {
    TTimerState& t = Timers();
    std::unique_ptr<TTimerQueue> queue;
    {
      std::lock_guard<std::mutex> lock(t.Lock);
      queue = std::move(t.Queue);
    }
  }
  delete gForm;
  gForm = nullptr;
  std::lock_guard<std::mutex> lock(s.Lock);
  s.List.reset();
  s.URL.clear();
  s.Stopping = false;
}

}  // namespace vt
