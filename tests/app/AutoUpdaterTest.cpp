// The updater against a stand-in update service (python3 on 127.0.0.1) with a fake executable in a
// temporary folder, marked with a key made here: the window's texts and buttons, the automatic
// checks and their gate, the install through the window, the hourly timer, the hex viewer's
// hidden item and the shut-down that waits for a running check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "Libraries/UStdDlgs.h"
#include "Libraries/UWinInet.h"
#include "Misc/USystemUtils.h"
#include "app/FAutoUpdater.h"
#include "app/FHexView.h"
#include "platform/gui/ActnList.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/MarkSigner.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::RunLoopUntil;

// The settings code gets its time from here, so a test can age the settings without waiting. It is
// atomic because update checks run on a thread of their own.
std::atomic<uint64_t> gTick{1};
uint64_t FakeTick() { return gTick.load(); }

const char16_t* const kAccessKey = u"Ab3dE6g8";

// Answers every message box that shows while it lives by closing it, keeping its text.
class TDialogCatcher {
 public:
  TDialogCatcher() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* dlg = dynamic_cast<TStdMessageDlg*>(TControl::FromWidget(QApplication::activeModalWidget()));
      // The timer fires every 10 ms, so the box handled last is remembered; otherwise one that is
      // still closing would be recorded twice. A box without buttons yet is left for a later tick.
      if (!dlg || dlg->ButtonControls().empty() || dlg == FLast) return;
      FLast = dlg;
      String text = dlg->MessageText;
      // A leading exclamation mark in MessageText is dropped, so the tests compare the words
      // alone.
      if (!text.empty() && text[0] == u'!') text.erase(0, 1);
      Texts.push_back(ToUTF8(text));
      dlg->Close();
    });
    FTimer.start();
  }
  std::vector<std::string> Texts;

 private:
  QTimer FTimer;
  TStdMessageDlg* FLast = nullptr;
};

// One service process serves the whole suite, while each test gets its own folder, signing key and
// fake executable. The updater's state is global, so SetUp puts every setting the tests depend on
// to a known value and TearDown ends the updater and undoes the overrides.
class AutoUpdater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sServer = new test::TScriptServer("update_service.py"); }
  static void TearDownTestSuite() {
    delete sServer;
    sServer = nullptr;
  }

  void SetUp() override {
    ASSERT_GT(sServer->Port(), 0);
    FExe = FDir.File("prog");
    FOld = FSigner.Mark("old program", "Maker");
    test::WriteFileBytes(FExe, FOld);
    ::chmod(FExe.c_str(), 0755);
    SetAutoUpdateExecutable(UTF8Decode(FExe));
    SetAutoUpdatePublicKey(FSigner.PublicKey);
    SetSettingsTickSource(&FakeTick);
    // The message boxes must really show, since TDialogCatcher finds them as the active modal
    // widget.
    SetSilentDialogs(false);
    // With Key empty an automatic check is refused; a test that wants one to pass stores the
    // access key there or forces the check.
    for (const char16_t* key : {u"Key", u"Ignore", u"MakerDomainGUID"}) Setting(key, String());
    Setting(u"Disable", u"N");
    Setting(u"AccessKey", kAccessKey);
    // Empties the service's record of requests, which outlives a single test.
    Requests();
    TVersionNumber running;
    GetProgramVersionNumber(running);
    FRunning = running;
    // Raising the major makes this newer whatever the running version is: from 3.7 it would be
    // 4.0.1.
    FNewer = IntToStr(running.Major + 1) + u".0.1";
  }
  void TearDown() override {
    // Ends running checks first, while the executable path, the settings and the tick source they
    // may use are still those of the test.
    FiniFAutoUpdater();
    SetAutoUpdateTimerInterval(0);
    SetAutoUpdateExecutable(String());
    for (const char16_t* key : {u"Key", u"Ignore", u"AccessKey"}) Setting(key, String());
    SetSettingsTickSource(nullptr);
  }

  static void Setting(const String& key, const String& value) {
    WriteSetting(u"AutoUpdater", key, value);
    gTick += 1000000;  // the next read reloads the file
  }
  static String ReadIgnore() { return ReadSetting(u"AutoUpdater", u"Ignore", String()); }
  static String URL(const std::string& target) {
    return UTF8Decode("http://127.0.0.1:" + std::to_string(sServer->Port()) + target);
  }
  // Stores the answer of GET <path>.
  static void Put(const std::string& path, const std::string& body, int delayMs = 0) {
    TWinInetDownloader d;
    d.AdditionnalHeaders()->Add(u"X-Delay: " + IntToStr(delayMs));
    TContentData data;
    data.Data = body;
    // A failed ASSERT in here leaves only this function; the test that called it goes on, already
    // marked as failed.
    ASSERT_EQ(d.DownloadURL(URL(path), 5000, data, u"PUT"), 204);
  }
  // The request targets the service got since the last call.
  static std::vector<std::string> Requests() {
    // Reading the record also clears it, so two calls in a row do not see the same request twice.
    // The tests rely on neither Put nor this call showing up in it.
    TWinInetDownloader d;
    // A made-up entry instead of an empty list keeps a dead service from passing for one that got
    // no requests.
    if (d.DownloadURL(URL("/_requests"), 5000) != 200) return {"no answer"};
    return nlohmann::json::parse(d.Data()).get<std::vector<std::string>>();
  }
  static std::string List(const String& version, const std::string& url, const std::string& hash, int64_t size) {
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"version", ToUTF8(version)}, {"url", url}, {"hash", hash}, {"size", size},
                    {"changes", "<ul><li>better</li></ul>"}});
    // An older second entry, so the code has to pick the latest version from a list and not just
    // take a single one.
    list.push_back({{"version", "0.9"}, {"size", 0}, {"changes", "first"}});
    return list.dump();
  }
  static bool WindowShown() { return AutoUpdaterForm() && AutoUpdaterForm()->Visible(); }
  // Waits for the checks to end and then runs the loop a little longer, because a check can be
  // over before the main thread has handled its result. Look at the window, the timer or the
  // requests only after this returned true.
  static bool ChecksEnded() {
    if (!RunLoopUntil([] { return !IsUpdateCheckRunning(); }, 8000)) return false;
    test::RunLoopUntil([] { return false; }, 50);  // what the thread queued last
    return true;
  }

  static test::TScriptServer* sServer;
  test::TTempDir FDir;
  std::string FExe, FOld;
  test::TTestSigner FSigner;
  TVersionNumber FRunning;
  String FNewer;
};

test::TScriptServer* AutoUpdater::sServer = nullptr;

TEST_F(AutoUpdater, WindowOfANewerVersion) {
  // The digest AB is a dummy: this test never starts the download, so nothing is compared with it.
  const std::string json = List(FNewer, "/prog", "AB", 2048);
  Put("/list", json);
  ArmAutoUpdateTimer();
  CheckForUpdateWithGUI(URL("/list?app=prog"));
  EXPECT_TRUE(IsUpdateSourceSet());
  ASSERT_TRUE(RunLoopUntil(&WindowShown, 8000));
  EXPECT_FALSE(IsAutoUpdateTimerArmed()) << "showing the window cancels the timer";
  // The access key is added to the query that the URL already has, hence "&key=" and not "?key=".
  // The service stores answers by path alone, so "/list" still answers it.
  EXPECT_EQ(Requests(), std::vector<std::string>{"/list?app=prog&key=Ab3dE6g8"});

  TAutoUpdaterForm* form = AutoUpdaterForm();
  EXPECT_EQ(ToUTF8(form->Caption()), "Software Update");
  EXPECT_EQ(form->ClientWidth(), 489);
  EXPECT_EQ(form->ClientHeight(), 430);
  EXPECT_EQ(ToUTF8(form->LAStatus->Caption()), "Nouvelle mise à jour");
  EXPECT_EQ(form->LAWhichVersion->Caption(),
            u"Une nouvelle version " + FNewer + u" est disponible (vous avez la " + GetProgramVersion() + u")");
  EXPECT_EQ(ToUTF8(form->LASignature->Caption()), "Exécutable signé par \"Maker\"");
  EXPECT_EQ(ToUTF8(form->BBInstall->Caption()), "Installer");
  EXPECT_TRUE(form->BBLater->Visible());
  EXPECT_EQ(ToUTF8(form->BBIgnore->Caption()), "Ignorer");
  EXPECT_FALSE(form->DownloadProgress->Visible());
  // The expected notes are built from the same JSON with the running version, so this checks what
  // the window passes on, not the HTML itself.
  EXPECT_EQ(form->NotesHTML(), UpdateNotesHTML(ParseUpdateVersionList(json), FRunning));
  const std::string shown = ToUTF8(form->HtmlViewer->DocumentText());
  EXPECT_NE(shown.find("Version " + ToUTF8(FNewer)), std::string::npos) << shown;
  EXPECT_NE(shown.find("better"), std::string::npos) << shown;
  EXPECT_EQ(form->HtmlViewer->DefFontSize(), 9);
  // 469 leaves 20 pixels to the right edge of the 489 wide window.
  EXPECT_EQ(form->HtmlViewer->Left() + form->HtmlViewer->Width(), 469);
  // The viewer's font follows the window's resolution.
  form->SetPPIOverride(192);
  form->FormResize(form);
  // 192 is twice the usual 96 pixels per inch, so the font size of 9 doubles to 18. The resize
  // call is what applies it.
  EXPECT_EQ(form->ViewerFontSize(), 18);
  EXPECT_EQ(form->HtmlViewer->DefFontSize(), 18);
  form->SetPPIOverride(0);
  form->FormResize(form);
  // Made small by the user, the window keeps its buttons apart.
  form->Widget()->resize(300, 250);
  // The resize only reaches the form's layout once its event is handled, so the bounds are read
  // after this.
  QCoreApplication::processEvents();
  const TRect ignore = form->BBIgnore->BoundsRect(), later = form->BBLater->BoundsRect(),
              install = form->BBInstall->BoundsRect();
  EXPECT_LE(ignore.Right, later.Left);
  EXPECT_LE(later.Right, install.Left);
  EXPECT_LE(install.Right, form->ClientWidth());
  form->Widget()->resize(489, 430);
  QCoreApplication::processEvents();

  form->BBLater->Click();
  EXPECT_FALSE(form->Visible());
  EXPECT_TRUE(IsAutoUpdateTimerArmed()) << "\"Plus tard\" arms the timer";
}

// A check that ends while another window is modal must show the updater modal as well, or the user
// could not reach it. The updater then runs a loop inside the outer window's loop, so the steps
// are driven by timers instead of plain statements.
TEST_F(AutoUpdater, WindowIsModalOverAModalWindow) {
  Put("/list", List(FNewer, "/prog", "AB", 10));
  TForm modal(nullptr);
  bool shown = false, updaterModal = false;
  // Closes the updater once it shows (its own loop runs inside the check's call to the main
  // thread), then the modal window.
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // First pass: the updater is up, so its Modal state is read before Close ends it. The outer
    // window is closed on a later tick, once the updater is hidden, so the loops end from the
    // inside out.
    if (!shown && WindowShown()) {
      shown = true;
      updaterModal = AutoUpdaterForm()->Modal();
      AutoUpdaterForm()->Close();
    } else if (shown && !WindowShown()) {
      modal.Close();
    }
  });
  // Both timers live on the window's widget: a timer left when the test ends must not fire into
  // a later test with `modal` gone.
  QTimer::singleShot(0, modal.Widget(), [&] {
    // Runs from the loop of the modal window, so that window is already open when the check
    // starts.
    CheckForUpdateWithGUI(URL("/list?m=1"));
    poll.start();
  });
  // The safety net goes with the window: a later test's loop must not hear it.
  QTimer::singleShot(8000, modal.Widget(), [&] { modal.Close(); });
  // Blocks until a timer closes the window; the results are looked at only afterwards.
  modal.ShowModal();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(updaterModal) << "shown from a modal window, the window is modal too";
  EXPECT_FALSE(WindowShown());
}

TEST_F(AutoUpdater, UpToDateAndIgnoredVersions) {
  TDialogCatcher dialogs;
  Put("/list", List(GetProgramVersion(), "/prog", "AB", 10));
  // The service offers the running version itself, which a check with window still shows, unlike
  // an automatic one.
  CheckForUpdateWithGUI(URL("/list?a=1"));
  ASSERT_TRUE(RunLoopUntil(&WindowShown, 8000));
  TAutoUpdaterForm* form = AutoUpdaterForm();
  EXPECT_EQ(ToUTF8(form->LAStatus->Caption()), "Vous êtes à jour");
  EXPECT_EQ(form->LAWhichVersion->Caption(), u"La dernière disponible est la " + GetProgramVersion() +
                                                 u" (vous avez la " + GetProgramVersion() + u")");
  EXPECT_EQ(ToUTF8(form->BBInstall->Caption()), "Réinstaller");
  EXPECT_FALSE(form->BBLater->Visible());
  EXPECT_FALSE(form->BBIgnore->Visible());
  form->Close();

  // An ignored version still shows in a check with window, with "Ne plus ignorer".
  Put("/list", List(FNewer, "/prog", "AB", 10));
  Setting(u"Ignore", FNewer);
  // The empty URL reuses the source set by the check above.
  CheckForUpdateWithGUI(String());
  ASSERT_TRUE(RunLoopUntil(&WindowShown, 8000));
  EXPECT_EQ(ToUTF8(form->BBIgnore->Caption()), "Ne plus ignorer");
  form->BBIgnore->Click();
  // The form wrote the setting itself, without the tick that Setting adds, so the clock is moved
  // here to make the next read reload the file.
  gTick += 1000000;
  EXPECT_EQ(ReadIgnore(), u"");
  EXPECT_EQ(ToUTF8(form->BBIgnore->Caption()), "Ignorer");
  EXPECT_TRUE(form->Visible()) << "\"Ne plus ignorer\" keeps the window open";
  EXPECT_FALSE(IsAutoUpdateTimerArmed());
  // The same button now works the other way: it stores the version, closes the window and arms the
  // timer.
  form->BBIgnore->Click();
  gTick += 1000000;
  EXPECT_EQ(ReadIgnore(), FNewer);
  EXPECT_FALSE(form->Visible());
  EXPECT_TRUE(IsAutoUpdateTimerArmed());
  EXPECT_EQ(dialogs.Texts, std::vector<std::string>{});
}

TEST_F(AutoUpdater, AutomaticChecks) {
  // The last three columns are the outcome: whether the service was asked, whether the window
  // shows and whether the timer is armed. A check that the key does not let through does nothing
  // at all, so it does not arm the timer either. Force skips the key, and a version that is
  // ignored or already running costs a request but shows no window.
  struct Case {
    const char* what;
    const char16_t* key;
    bool force;
    const char* path;  // "/none" is not served, "/bad" is no JSON
    bool ignoreLatest;
    bool sameVersion;
    bool requested, window, timer;
  } cases[] = {
      {"outside the domain without the key", u"", false, "/list", false, false, false, false, false},
      {"with a wrong key", u"Ab3dE6g9", false, "/list", false, false, false, false, false},
      {"forced without the key", u"", true, "/list", false, false, true, true, false},
      {"a newer version", kAccessKey, false, "/list", false, false, true, true, false},
      {"the ignored version", kAccessKey, false, "/list", true, false, true, false, true},
      {"the running version", kAccessKey, false, "/list", false, true, true, false, true},
      {"a service that answers 404", kAccessKey, false, "/none", false, false, true, false, true},
      {"a list that is no JSON", kAccessKey, false, "/bad", false, false, true, false, false},
  };
  Put("/bad", "<html>maintenance</html>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("/list", List(c.sameVersion ? GetProgramVersion() : FNewer, "/prog", "AB", 10));
    Setting(u"Key", c.key);
    Setting(u"Ignore", c.ignoreLatest ? FNewer : String());
    // The query only has to exist for the key to be added; the stored answer is found by its path.
    StartUpdateCheck(URL(std::string(c.path) + "?v=2"), c.force);
    ASSERT_TRUE(ChecksEnded());
    EXPECT_EQ(Requests().size(), c.requested ? 1u : 0u);
    EXPECT_EQ(WindowShown(), c.window);
    EXPECT_EQ(IsAutoUpdateTimerArmed(), c.timer);
    // Clears the window, the timer and the source, so that the next case does not inherit them.
    FiniFAutoUpdater();
  }
}

TEST_F(AutoUpdater, CheckWithWindowOfAnUnreachableService) {
  TDialogCatcher dialogs;
  CheckForUpdateWithGUI(u"http://127.0.0.1:1/list?x=1");
  // Both conditions are needed: the text is recorded while the box is still open, and the check
  // ends only after it has closed.
  ASSERT_TRUE(RunLoopUntil([&] { return !dialogs.Texts.empty() && !IsUpdateCheckRunning(); }, 8000));
  EXPECT_EQ(dialogs.Texts, std::vector<std::string>{"Impossible de contacter le serveur de mise à jour..."});
  EXPECT_FALSE(WindowShown());
  EXPECT_TRUE(IsAutoUpdateTimerArmed());
}

TEST_F(AutoUpdater, InstallThroughTheWindow) {
  const std::string signedProgram = FSigner.Mark("new program", "Maker");
  const auto digest = [](const std::string& bytes) { return ToUTF8(UpdateHexDigest(SHA3_256(bytes))); };
  // Made lower-case to show that the comparison with the computed digest ignores case; the other
  // digests below are passed as computed.
  std::string lower = digest(signedProgram);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Put("/list", List(FNewer, ToUTF8(URL("/prog")), lower, static_cast<int64_t>(signedProgram.size())));
  Put("/signed", signedProgram);
  Put("/unsigned", "new program");
  CheckForUpdateWithGUI(URL("/list?v=1"));
  ASSERT_TRUE(RunLoopUntil(&WindowShown, 8000));
  TAutoUpdaterForm* form = AutoUpdaterForm();
  const std::string digestError = "Invalid content downloaded, SHA-3 check failed.";

  // Each case breaks one step: the download, the digest, the announced size or the signature. The
  // size case has the right digest and is one byte short, and it must give the same message as a
  // wrong digest. Only the unsigned program leaves the window open.
  struct Case {
    const char* what;
    String url;
    std::string hash;
    int64_t size;
    const char* message;
    bool windowStays;
  } cases[] = {
      {"not found", URL("/missing"), lower, 11, "Error while downloading update (404)", false},
      {"no server", u"http://127.0.0.1:1/prog", lower, 11, "Error while downloading update (0)", false},
      {"another digest", URL("/signed"), digest("other"), 0, digestError.c_str(), false},
      {"more bytes than announced", URL("/signed"), lower, static_cast<int64_t>(signedProgram.size()) - 1,
       digestError.c_str(), false},
      {"unsigned", URL("/unsigned"), digest("new program"), 11, "Nouvelle version non signée, installation refusée.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed install of the previous case may have closed the window, so it is shown again; the
    // form object stays the same.
    TAutoUpdaterForm::ShowUpdater();
    ASSERT_TRUE(form->Visible());
    TDialogCatcher dialogs;
    form->InstallUpdate(c.url, UTF8Decode(c.hash), c.size);
    EXPECT_EQ(dialogs.Texts, std::vector<std::string>{c.message});
    EXPECT_EQ(form->Visible(), c.windowStays);
    // A refused update must leave the executable byte for byte as it was and make no backup
    // folder, so the checks have to come before the first change on disk.
    EXPECT_EQ(test::ReadFileBytes(FExe), FOld);
    EXPECT_FALSE(test::FileExistsAt(FDir.File(".backup")));
  }
  // The refused download left the window as it was: "Installer" usable again.
  EXPECT_TRUE(form->BBInstall->Enabled());
  EXPECT_EQ(ToUTF8(form->BBInstall->Caption()), "Installer");
  EXPECT_TRUE(form->BBLater->Visible());

  // Success, with the list's lower-case digest: the backup, the mode, "Ignore" emptied.
  Setting(u"Ignore", u"1.0");
  Put("/prog", signedProgram);
  TDialogCatcher dialogs;
  // This time the address, digest and size come from the list that the window was opened with, not
  // from the test.
  form->BBInstall->Click();
  EXPECT_EQ(dialogs.Texts, std::vector<std::string>{
                               "Mise à jour effectuée vers une version signée par \"Maker\".\r\n\r\nMerci de relancer prog."});
  EXPECT_FALSE(form->Visible());
  EXPECT_EQ(test::ReadFileBytes(FExe), signedProgram);
  EXPECT_EQ(test::ReadFileBytes(FDir.File(".backup/prog.bak")), FOld);
  struct stat st {};
  ::stat(FExe.c_str(), &st);
  // The mask keeps the permission bits and drops the file type. The new file must have the 0755
  // given to the old one, or it could not be started.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  gTick += 1000000;
  EXPECT_EQ(ReadIgnore(), u"");
  EXPECT_FALSE(IsAutoUpdateTimerArmed()) << "installing leaves the timer unarmed";
}

TEST_F(AutoUpdater, HourlyTimerCycle) {
  // The running version: every check ends without window and arms the timer again.
  Put("/list", List(GetProgramVersion(), "/prog", "AB", 10));
  Setting(u"Key", kAccessKey);
  // 40 ms stands in for the hour, so several rounds fit into the test.
  SetAutoUpdateTimerInterval(40);
  StartUpdateCheck(URL("/list?t=1"), false);
  size_t requests = 0;
  // Each call returns only what came since the last, so the counts are added up. Three requests
  // are the first check and at least two started by the timer.
  ASSERT_TRUE(RunLoopUntil([&] { return (requests += Requests().size()) >= 3; }, 8000));
  EXPECT_FALSE(WindowShown());

  // With the gate closed, a tick starts nothing but still arms the next timer.
  Setting(u"Key", String());
  // A check that passed the gate before the key was cleared may still be running, so it has to end
  // first.
  ASSERT_TRUE(ChecksEnded());
  test::RunLoopUntil([] { return false; }, 200);
  Requests();
  EXPECT_TRUE(IsAutoUpdateTimerArmed());
  CancelAutoUpdateTimer();
  test::RunLoopUntil([] { return false; }, 200);
  EXPECT_FALSE(IsAutoUpdateTimerArmed());
  EXPECT_EQ(Requests(), std::vector<std::string>{});

  // Arming replaces the armed timer: one is left, and cancelling it leaves none.
  SetAutoUpdateTimerInterval(0);
  // With the interval back at 0 the timer is far from firing, so only arming and cancelling change
  // its state here.
  ArmAutoUpdateTimer();
  ArmAutoUpdateTimer();
  EXPECT_TRUE(IsAutoUpdateTimerArmed());
  CancelAutoUpdateTimer();
  EXPECT_FALSE(IsAutoUpdateTimerArmed());
}

TEST_F(AutoUpdater, HexViewerItemFollowsTheUpdateSource) {
  // No source is set yet, as the tear-down of each test clears it, so the item and its separator
  // start hidden.
  auto* hidden = new THexView(nullptr);
  EXPECT_FALSE(hidden->ACSoftwareUpdate->Visible());
  EXPECT_FALSE(hidden->MISoftwareUpdateSeparator->Visible());
  delete hidden;

  Put("/list", List(FNewer, "/prog", "AB", 10));
  Setting(u"Ignore", FNewer);  // the automatic check below stays silent
  // Forced because SetUp left Key empty. The check is wanted only for the source it sets, which
  // the viewer created next picks up.
  StartUpdateCheck(URL("/list?h=1"), true);
  ASSERT_TRUE(ChecksEnded());
  ASSERT_FALSE(WindowShown());
  auto* view = new THexView(nullptr);
  EXPECT_TRUE(view->ACSoftwareUpdate->Visible());
  EXPECT_TRUE(view->MISoftwareUpdateSeparator->Visible());
  view->ACSoftwareUpdate->Execute();
  EXPECT_TRUE(RunLoopUntil(&WindowShown, 8000));
  delete view;
}

TEST_F(AutoUpdater, ShutDownWaitsForARunningCheck) {
  // The 800 ms delay keeps the answer back long enough for the shut-down to meet a check that is
  // still under way.
  Put("/slow", List(FNewer, "/prog", "AB", 10), 800);
  CheckForUpdateWithGUI(URL("/slow?s=1"));
  StartUpdateCheck(String(), true);
  ASSERT_TRUE(IsUpdateCheckRunning());
  // Must not return before the checks have ended, since their thread would go on using state that
  // is being torn down.
  FiniFAutoUpdater();
  EXPECT_FALSE(IsUpdateCheckRunning());
  EXPECT_FALSE(IsUpdateSourceSet());
  // Gives a call that a check had queued for the main thread time to run; it must not bring the
  // window back.
  test::RunLoopUntil([] { return false; }, 300);
  EXPECT_EQ(AutoUpdaterForm(), nullptr) << "a stopped check shows nothing";
  EXPECT_FALSE(IsAutoUpdateTimerArmed());
}

// The running program keeps the path it was started from once its file has moved (as an install
// moves it into ".backup"). Checked in a copy of this program that moves itself.
TEST(AutoUpdaterExecutable, KeepsThePathItStartedFrom) {
  // The test plays two parts. With the variable set it is the started copy, which asks for its
  // path, moves its own file and asks again; without it, it makes and starts that copy. The
  // variable also keeps the copy from starting another one.
  if (const char* moved = std::getenv("VT_UPDATER_MOVE_SELF")) {
    const String before = AutoUpdateExecutable();
    ASSERT_EQ(::rename(ToUTF8(before).c_str(), moved), 0);
    EXPECT_EQ(AutoUpdateExecutable(), before);
    return;
  }
  test::TTempDir dir;
  const std::string copy = dir.File("prog"), moved = dir.File("prog.moved");
  // On Linux /proc/self/exe gives the bytes of the running program, wherever it was started from.
  test::WriteFileBytes(copy, test::ReadFileBytes("/proc/self/exe"));
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const std::string command = "VT_UPDATER_MOVE_SELF='" + moved + "' '" + copy +
                              "' --gtest_filter=AutoUpdaterExecutable.KeepsThePathItStartedFrom >/dev/null 2>&1";
  // The copy's output is discarded, so its exit status is the only sign of a failed assertion in
  // it.
  EXPECT_EQ(std::system(command.c_str()), 0);
  // An exit status of 0 alone could also come from a copy that ran no test; the moved file shows
  // that it did its part.
  EXPECT_TRUE(test::FileExistsAt(moved));
}

}  // namespace
}  // namespace vt
