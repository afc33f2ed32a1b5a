// The report preview window: the start page and the content-type rules of page requests, images
// from resources and from a loopback server, links, history, font limits, the save forms,
// printing to PDF with the footer read back by pdftotext, search, and the process-wide hooks.
#include <QBuffer>
#include <QImage>
#include <QTextBrowser>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "Libraries/ToolBox.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UHTMLReportPreview.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UStdDlgs.h"
#include "Misc/USystemUtils.h"
#include "XKR/UPolymorphicNamedObject.h"
#include "app/AppTestSupport.h"
#include "app/FHTMLReportPreview.h"
#include "platform/gui/Clipbrd.h"
#include "platform/rtl/Exceptions.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// The encoded size identifies the picture: callers ask for different dimensions, such as 9 by 4 or
// 33 by 21, and compare just the decoded size later.
RawByteString PNGBytes(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::green);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // PNG data contain zero bytes, so the length is passed; building the string from the pointer
  // alone would stop at the first zero.
  return RawByteString(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// One HTTP server thread on 127.0.0.1 answering every request with the same PNG; it keeps the
// request heads it saw.
class TImageServer {
 public:
  // The port is left at zero in the address, so the system picks a free one and getsockname reads
  // it back into FPort. Listening begins before the thread starts, so a client may connect as soon
  // as the constructor returns. The thread is started in the body, when the members declared after
  // FThread exist too.
  explicit TImageServer(RawByteString body) : FBody(std::move(body)) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    listen(FSocket, 8);
    FThread = std::thread([this] {
      for (;;) {
        const int c = accept(FSocket, nullptr, nullptr);
        // A failed accept or the stop flag ends the thread. A connection accepted after the flag
        // was set is closed without an answer.
        if (c < 0 || FStop) {
          if (c >= 0) close(c);
          return;
        }
        std::string head;
        char buf[1024];
        // A request head may arrive in several pieces, so reading goes on until the blank line
        // that ends it. When the peer closes or an error comes first, what was received is still
        // recorded and answered.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          // The head is stored before the reply goes out, so a test that has received the image
          // can count on finding its request in Heads().
          std::lock_guard<std::mutex> lock(FMutex);
          FHeads.push_back(head);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                  std::to_string(FBody.size()) + "\r\nConnection: close\r\n\r\n" + FBody;
        // MSG_NOSIGNAL turns a write to a client that has hung up into an error; the default
        // SIGPIPE would end the whole test process.
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  // The flag is set first, then shutdown wakes the thread blocked in accept, which then sees a
  // failure or the flag and returns. The join is required: destroying a std::thread that is still
  // joinable terminates the program.
  ~TImageServer() {
    FStop = true;
    shutdown(FSocket, SHUT_RDWR);
    close(FSocket);
    FThread.join();
  }
  int Port() const { return FPort; }
  // Returns a copy made under the lock, because the server thread may append a head while the
  // caller looks at the list.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FHeads;
  }

 private:
  RawByteString FBody;
  int FSocket = -1;
  int FPort = 0;
  // Written by the destroying thread and read by the server thread without the mutex, hence
  // atomic.
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FMutex;
  std::vector<std::string> FHeads;
};

// Prepares the preview window that GetHTMLReportPreview supplies and replaces the process-wide
// hooks for messages, dialogs and program starts. The window and the hooks outlive the test, so
// what the constructor or a test body installs has to be taken out again in the destructor.
struct PreviewFixture : ::testing::Test {
  PreviewFixture() {
    Form = GetHTMLReportPreview();
    test::CaptureMessages(true);
    SetSilentDialogs(true);
    // Nothing is started: the last argument, which is the file or address to open, is kept in
    // Opened, and true reports a successful start.
    SetShellSpawnProc([this](const std::vector<std::string>& argv) {
      Opened.push_back(argv.back());
      return true;
    });
  }
  ~PreviewFixture() override {
    // The session hooks hold references to locals of the test body, so they must not stay on a
    // window that later tests use.
    Form->OnShownModal = nullptr;
    Form->OnTextViewShown = nullptr;
    SetShellSpawnProc(nullptr);
    SetSilentDialogs(false);
    test::CaptureMessages(false);
    TOpenDialog::ExecuteHook() = nullptr;
    TPrintDialog::ExecuteHook() = nullptr;
    // Tests pass the address of a local vector here, so the pointer has to be dropped before
    // another test asks for printers.
    SetPrinterNamesForTest(nullptr);
  }
  // One session: body runs once the window is up; the window is cancelled afterwards if it is
  // still open.
  bool Run(const RawByteString& html, std::function<void()> body, TWebRessourceList* resources = nullptr,
           bool handleLinks = false, THMTLTextAndWebResRequestEvent handler = nullptr, const String& caption = u"Test") {
    Form->OnShownModal = [body](THTMLReportPreview* f) {
      body();
      // Cancelling only while no result is set keeps a result that the body itself caused, such as
      // a followed link ending the session, and Run then returns what Execute made of it. Without
      // the cancel, a session that the body leaves open would go on waiting.
      if (f->Modal() && f->ModalResult() == mrNone) f->SetModalResult(mrCancel);
    };
    return Form->Execute(caption, html, resources, nullptr, nullptr, handleLinks, std::move(handler));
  }
  QTextDocument* Document() { return Form->HTMLViewer->Browser()->document(); }
  // Asks the document for the image by its address, as its layout does. An image that is not there
  // gives a null QImage of size 0 by 0, so the result can be polled until the expected size
  // appears.
  QSize ImageSize(const String& src) {
    return Document()->resource(QTextDocument::ImageResource, QUrl(ToQString(src))).value<QImage>().size();
  }

  THTMLReportPreview* Form;
  std::vector<std::string> Opened;
};

TEST_F(PreviewFixture, PageContentFollowsItsContentTypeLine) {
  const RawByteString png = PNGBytes(9, 4);
  struct Case {
    RawByteString html;
    std::string expectedPart;  // in the page text shown
  } cases[] = {
      {"", "Page vide"},
      {"QXNoURL", "Page vide"},
      {"Content-Type: image/png\r\n" + png, "<img src=\"image.data\" />"},
      {"Content-Type: text/plain\r\n<a> & b\r\nline 2", "<pre>&lt;a&gt; & b<br>line 2</pre>"},
      {"Content-Type: text/css\r\nbody { }", "body { }"},
      {"Content-Type: text/html\r\n<p>plain</p>", "<p>plain</p>"},
      {"<p>caf\xC3\xA9</p>", "<p>caf\xC3\xA9</p>"},
  };
  for (const Case& c : cases) {
    // Cut to 30 bytes because the image row carries binary data after its header line.
    SCOPED_TRACE(c.html.substr(0, 30));
    Run(c.html, [&] {
      EXPECT_NE(Form->CurrentPageHTMLText().find(c.expectedPart), std::string::npos) << Form->CurrentPageHTMLText();
      if (c.expectedPart == "Page vide") {
        EXPECT_EQ(Form->HTMLViewer->DocumentTitle(), u"Page vide");
      }
      if (c.html.starts_with("Content-Type: image/")) {
        // Guards the index 0 used below. A failed ASSERT leaves just this lambda, so Run still
        // gets to cancel the window.
        ASSERT_EQ(Form->CurrentPageWebRes()->Count(), 1);
        EXPECT_EQ(Form->CurrentPageWebRes()->GetNames(0), u"image.data");
        EXPECT_EQ(Form->CurrentPageWebRes()->GetData(0), png);  // without the header line
        EXPECT_EQ(Form->CurrentPageWebRes()->GetMimeType(0), u"image/png");
        (void)Document()->size();
        // The size() call before this makes Qt lay out the document, so the image is looked up the
        // way a shown page would do it.
        EXPECT_EQ(ImageSize(u"image.data"), QSize(9, 4));
      }
      if (c.html.starts_with("<p>caf")) {
        // The two UTF-8 bytes C3 A9 must come out as the one character U+00E9, not as two.
        EXPECT_EQ(Form->HTMLViewer->DocumentText(), u"caf\u00e9");
      }
    });
  }
}

TEST_F(PreviewFixture, ADownloadIsSavedUnderItsBaseNameWithoutExecuteBitThenOpened) {
  test::TTempDir dir;
  const String target = dir.FileW("saved.zip");
  String proposed;
  // Stands in for the user: it notes the name the dialog proposes, then answers with the target in
  // the temporary folder.
  TOpenDialog::ExecuteHook() = [&](TOpenDialog* d, std::vector<String>& files) {
    proposed = d->FileName();
    files = {target};
    return true;
  };
  // The file exists already with execute bits: they go.
  test::WriteFileBytes(dir.File("saved.zip"), "old");
  // Mode 0755 has the three execute bits set, so the later test against 0111 can reach zero only
  // if the save clears them.
  chmod(dir.File("saved.zip").c_str(), 0755);
  // The literal is split after \x04 because a hex escape takes as many hex digits as follow: the
  // "da" of "data" would otherwise become part of it.
  const RawByteString page =
      "Content-Type: application/zip\r\nContent-Disposition: attachment; filename=\"../../evil.zip\"\r\nPK\x03\x04" "data";
  // The start page is itself the download, so the save and the opening are finished by the time
  // the body runs.
  Run(page, [&] {
    EXPECT_EQ(proposed, u"evil.zip");
    // Both header lines are gone from the file; just the bytes after them are written.
    EXPECT_EQ(test::ReadFileBytes(dir.File("saved.zip")), "PK\x03\x04" "data");
    struct stat st {};
    ASSERT_EQ(stat(dir.File("saved.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    ASSERT_EQ(Opened.size(), 1u);
    EXPECT_EQ(Opened[0], dir.File("saved.zip"));
    EXPECT_EQ(Form->CurrentPageHTMLText(), dir.File("saved.zip"));
    // The condition is never true, so the loop runs for its full limit and handles events already
    // posted before the window is cancelled.
    test::RunLoopUntil([] { return false; }, 50);  // the posted go-back finds no older page
  });

  // Without a disposition the proposal is the file name of the address asked for, and the viewer
  // goes back to the page of the link.
  auto handler = [](TObject*, const String& src, RawByteString& text, TWebRessourceList*) {
    // Only this address gets content; for another one the text stays as it was handed in.
    if (src == u"files/report.pdf") text = "Content-Type: application/pdf\r\n%PDF-1.4";
  };
  TOpenDialog::ExecuteHook() = [&](TOpenDialog* d, std::vector<String>&) {
    proposed = d->FileName();
    // False plays a user who cancels the dialog, after the proposed name has been noted.
    return false;
  };
  // The first session left one opened file and a proposed name. Both must be empty again, since
  // the wait below takes a non-empty proposal as its sign of progress.
  Opened.clear();
  proposed.clear();
  Run("<p>start</p>", [&] {
    Form->HTMLViewer->WidgetAnchorClicked(u"files/report.pdf");
    // Neither condition is enough alone: the viewer is at the start address before the click has
    // any effect, and the proposal is made before the viewer has gone back.
    EXPECT_TRUE(test::RunLoopUntil([&] { return !proposed.empty() && Form->HTMLViewer->CurrentURL() == u"QXNoURL"; }));
    EXPECT_EQ(proposed, u"report.pdf");
    EXPECT_TRUE(Opened.empty());  // not saved, not opened
  }, nullptr, true, handler);
}

TEST(HTMLReportPreviewContent, DownloadNamesAreBaseNamesFromTheDisposition) {
  struct Case {
    RawByteString disposition;
    // The fallback is used when the disposition names no file, and it is cut to its base name as
    // well: "dir/page.php" gives "page.php". Slash and backslash both separate folders, so
    // "..\win\a.exe" gives "a.exe". With both inputs empty the result is empty.
    String fallback, expected;
  } cases[] = {
      {"attachment; filename=\"r\xC3\xA9sum\xC3\xA9.pdf\"", u"x", u"r\u00e9sum\u00e9.pdf"},
      {"attachment; filename=../../etc/passwd", u"x", u"passwd"},
      {"attachment; filename=\"..\\win\\a.exe\"", u"x", u"a.exe"},
      {"inline", u"dir/page.php", u"page.php"},
      {"", u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReportDownloadFileName(c.disposition, c.fallback), c.expected) << c.disposition;
  EXPECT_EQ(SplitReportContent("Content-Type: Image/png\r\nx").Kind, rckDownload);  // case-sensitive
  // A parameter after the type does not turn a text page into a download.
  EXPECT_EQ(SplitReportContent("Content-Type: text/html; charset=utf-8\r\nx").Kind, rckOtherText);
}

TEST_F(PreviewFixture, LinksOpenTheDesktopOrSetLastHREFOrEndTheSession) {
  // The page contains the anchor that "#top" points to, so that row is a jump within the page:
  // nothing is opened and LastHREF stays empty.
  const RawByteString html = "<html><head><title>Start</title></head><body><a name=\"top\">x</a></body></html>";
  struct Case {
    String url;
    bool handleLinks;
    bool opened;
    String lastHREF;
    bool result;
  } cases[] = {
      {u"#top", false, false, u"", false},
      {u"mailto:someone@example.com", false, true, u"mailto:someone@example.com", false},
      {u"https://example.com/a b", false, true, u"https://example.com/a b", false},
      {u"HTTPS://example.com/", false, true, u"HTTPS://example.com/", false},  // a scheme in any case
      {u"MailTo:someone@example.com", false, true, u"MailTo:someone@example.com", false},
      {u"other.htm", false, false, u"other.htm", false},
      {u"other.htm", true, false, u"other.htm", true},  // nobody supplies it: the session ends "OK"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUTF8(c.url));
    // Opened collects over sessions, so it is emptied for the count of this row alone.
    Opened.clear();
    const bool result = Run(html, [&] {
      Form->HTMLViewer->WidgetAnchorClicked(c.url);
      // In the rows where the click does not end the session the wait runs to its limit, then Run
      // cancels and the result is false. In the last row the session ends by itself and the result
      // is true.
      test::RunLoopUntil([&] { return Form->ModalResult() != mrNone; }, 100);
    }, nullptr, c.handleLinks);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Form->LastHREF(), c.lastHREF);
    EXPECT_EQ(Opened.size(), c.opened ? 1u : 0u);
    if (c.opened) {
      EXPECT_EQ(Opened[0], ToUTF8(c.url));  // whole, as one argument
    }
  }
}

TEST_F(PreviewFixture, HandledLinksBuildAHistoryWithMenusAndCaptions) {
  // Title and body are both made from the address, so either one tells which page is showing.
  auto handler = [](TObject*, const String& src, RawByteString& text, TWebRessourceList*) {
    text = "<html><head><title>" + ToUTF8(src) + "</title></head><body>" + ToUTF8(src) + "</body></html>";
  };
  Run("<html><body>start</body></html>", [&] {
    EXPECT_TRUE(Form->TBBack->Visible());
    EXPECT_EQ(Form->Caption(), u"Caption");
    // The page has no title: the title bar stays for the caption, without text.
    EXPECT_TRUE(Form->GRTitle->Visible());
    EXPECT_EQ(Form->GRTitle->Caption(), u"");
    EXPECT_FALSE(Form->ACGoBack->Enabled());
    EXPECT_TRUE(Form->ACGoHome->Enabled());
    for (const char16_t* p : {u"p1", u"p2"}) {
      Form->HTMLViewer->WidgetAnchorClicked(p);
      // The page has to be in place before the next click; otherwise p2 could be requested while
      // the viewer is still on its way to p1.
      test::RunLoopUntil([&] { return Form->HTMLViewer->CurrentURL() == p; });
    }
    // The start page, p1 and p2.
    EXPECT_EQ(Form->HTMLViewer->HistoryCount(), 3);
    EXPECT_EQ(Form->GRTitle->Caption(), u"p2");
    EXPECT_TRUE(Form->ACGoBack->Enabled());
    EXPECT_FALSE(Form->ACGoForward->Enabled());
    // The current page p2 is not in the back menu; the nearest older page comes first, then the
    // start page.
    ASSERT_EQ(Form->PMBackHistory->Items()->Count(), 2);
    EXPECT_EQ(Form->PMBackHistory->Items()->Items(0)->Caption(), u"!p1");
    // The proposed file name comes from the session's caption, not from the title of the page
    // shown, which is p2 here.
    EXPECT_EQ(Form->SaveDialog->FileName(), u"Caption.htm");
    Form->ACGoHome->Execute();
    // Index 0 is the newest entry, so with three pages the oldest, the start page, has index 2.
    EXPECT_EQ(Form->HTMLViewer->HistoryIndex(), 2);
    EXPECT_EQ(Form->HTMLViewer->DocumentText(), u"start");
    ASSERT_EQ(Form->PMForwardHistory->Items()->Count(), 2);
    EXPECT_EQ(Form->PMForwardHistory->Items()->Items(0)->Caption(), u"!p1");  // the next newer first
    // The second entry is the farther page, so this jumps from the start page over p1 straight to
    // p2.
    Form->PMForwardHistory->Items()->Items(1)->Click();
    EXPECT_EQ(Form->HTMLViewer->CurrentURL(), u"p2");
    // The keys of the window and the viewer: each moves only where its action allows.
    struct Key {
      uint16_t key;
      String url;
    } keys[] = {{VK_RIGHT, u"p2"}, {VK_LEFT, u"p1"}, {VK_BACK, u"QXNoURL"}, {VK_BACK, u"QXNoURL"},
                {VK_RIGHT, u"p1"}, {VK_HOME, u"QXNoURL"}};
    for (const Key& k : keys) {
      uint16_t key = k.key;
      Form->FormKeyDown(Form->HTMLViewer, key, 0);
      EXPECT_EQ(Form->HTMLViewer->CurrentURL(), k.url) << k.key;
    }
    // The one window keeps its find dialog's text from session to session: emptied here, F3
    // has no text to search and does nothing.
    Form->FindDialog->SetFindText(String());
    uint16_t f3 = VK_F3;
    Form->FormKeyDown(Form, f3, 0);
    EXPECT_TRUE(test::Messages().empty());
    uint16_t escape = VK_ESCAPE;
    Form->FormKeyDown(Form, escape, 0);
    // Escape sets the result by itself, so the cancel in Run has nothing left to do.
    EXPECT_EQ(Form->ModalResult(), mrCancel);
  }, nullptr, true, handler, u"Caption");
  // Without caption nor title the title bar is hidden; links not handled hide the history buttons.
  Run("<p>x</p>", [&] {
    EXPECT_FALSE(Form->GRTitle->Visible());
    EXPECT_FALSE(Form->TBBack->Visible());
    // With neither caption nor title, a fixed name is proposed.
    EXPECT_EQ(Form->SaveDialog->FileName(), u"page.htm");
  }, nullptr, false, nullptr, u"");
}

TEST_F(PreviewFixture, FontSizeStepsByTwoWithinItsLimits) {
  Run("<p>x</p>", [&] {
    EXPECT_EQ(Form->FontSize(), 12);
    // Four steps of two lead from 12 to 20, the upper limit, where the action switches itself off.
    for (int i = 0; i < 4; ++i) Form->ACBigger->Execute();
    EXPECT_EQ(Form->FontSize(), 20);
    EXPECT_EQ(Form->HTMLViewer->DefFontSize(), 20);
    EXPECT_FALSE(Form->ACBigger->Enabled());
    Form->ACSmaller->Execute();
    EXPECT_EQ(Form->FontSize(), 18);
    EXPECT_TRUE(Form->ACBigger->Enabled());
    // Seven more steps down from 18 take off 14 and arrive at 4, the lower limit.
    for (int i = 0; i < 7; ++i) Form->ACSmaller->Execute();
    EXPECT_EQ(Form->FontSize(), 4);
    EXPECT_FALSE(Form->ACSmaller->Enabled());
  });
}

TEST_F(PreviewFixture, RemoteImagesLandLaterInTheViewerThatAskedAndLateOnesAreDropped) {
  // 33 by 21 here and 5 by 6 for the local picture: the sizes show which source an image came
  // from.
  TImageServer server(PNGBytes(33, 21));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/img/a.png";
  TWebRessourceList resources;
  resources.AddNamedRessource(u"local.png", "Content-Type: image/png\r\n" + PNGBytes(5, 6), "image/png");
  Run("<img src=\"local.png\"><img src=\"" + url + "\">", [&] {
    (void)Document()->size();
    EXPECT_EQ(ImageSize(u"local.png"), QSize(5, 6));  // from the resources, header line removed
    // The event loop has not run since the layout, so the download is asked for but cannot have
    // been delivered yet.
    EXPECT_TRUE(Form->HTMLViewer->WaitsForImage(UTF8Decode(url)));
    EXPECT_TRUE(test::RunLoopUntil([&] { return ImageSize(UTF8Decode(url)) == QSize(33, 21); }, 5000));
    // The wait above asks for the image again and again, yet the server saw one request: an
    // address being waited for is not fetched twice.
    ASSERT_EQ(server.Heads().size(), 1u);
    EXPECT_NE(server.Heads()[0].find("Referer: " + url + "\r\n"), std::string::npos);
  }, &resources);
  EXPECT_EQ(resources.Count(), 1);  // the caller's list is copied, never changed
  // A completion after the session finds no request.
  Form->InternetClientDownloadTerminatedEx(UTF8Decode(url), PNGBytes(2, 2), u"image/png", u"200", 1);
  // With the session over there is no current page, and so no resource list that the late image
  // could have been added to.
  EXPECT_EQ(Form->CurrentPageWebRes(), nullptr);
}

TEST_F(PreviewFixture, SaveFormsWriteThePageItsResourcesOrItsText) {
  test::TTempDir dir;
  const RawByteString html = "<html><body><p>A &amp; B</p><img src=\"pic.png\"></body></html>";
  TWebRessourceList resources;
  resources.AddNamedRessource(u"pic.png", "PNGDATA", "image/png");
  // A name that climbs out of the folder, to check that saving the resources does not follow it.
  resources.AddNamedRessource(u"../up.png", "UP", "image/png");
  // Captured by reference in the hook below, where it selects both the save form and the file
  // name.
  int index = 0;
  TOpenDialog::ExecuteHook() = [&](TOpenDialog* d, std::vector<String>& files) {
    d->SetFilterIndex(index);
    files = {dir.FileW("form" + std::to_string(index) + ".htm")};
    return true;
  };
  Run(html, [&] {
    EXPECT_EQ(Form->SaveDialog->FilterIndex(), 2);  // the page has resources
    // The loop runs on the outer variable on purpose: with a new one of its own, the hook would
    // see 0 for each save.
    for (index = 1; index <= 4; ++index) Form->ACSave->Execute();
  }, &resources);
  EXPECT_EQ(test::ReadFileBytes(dir.File("form1.htm")), html);
  EXPECT_EQ(test::ReadFileBytes(dir.File("form2.htm")), html);
  // Forms 1 to 3 write the page's bytes unchanged; form 4 writes the text that StripHTMLAnsi makes
  // of it.
  EXPECT_EQ(test::ReadFileBytes(dir.File("form3.htm")), html);
  EXPECT_EQ(test::ReadFileBytes(dir.File("form4.htm")), StripHTMLAnsi(html, false));
  EXPECT_EQ(test::ReadFileBytes(dir.File("pic.png")), "PNGDATA");
  // A resource name never leaves the folder.
  EXPECT_FALSE(test::FileExistsAt(dir.Path() + "/../up.png"));
}

TEST_F(PreviewFixture, PrintingNeedsAPrinterAndWritesTheFooter) {
  const std::vector<String> none;
  // An empty list means no printers, whereas the null pointer used by the fixture takes the
  // replacement list away. The vector is passed by address and must live as long as it is in use.
  SetPrinterNamesForTest(&none);
  // Without a printer nothing prints, the two orientations of the popup menu included.
  Run("<p>x</p>", [&] {
    for (TAction* a : {Form->ACPrint, Form->ACPrintPortrait, Form->ACPrintLandscape}) EXPECT_FALSE(a->Enabled());
  });

  const std::vector<String> one{u"PDF"};
  SetPrinterNamesForTest(&one);
  test::TTempDir dir;
  // Sends the print to a file that can be read back. The name stays on the viewer after the
  // session, so it is cleared below once the session is over.
  Form->HTMLViewer->SetPrintFileName(dir.FileW("out.pdf"));
  RawByteString html = "<html><head><title>Rapport mensuel</title></head><body>";
  // Sixty paragraphs are enough to spill onto a second page, which the page counts and the footers
  // below rely on.
  for (int i = 0; i < 60; ++i) html += "<p>Ligne " + std::to_string(i) + "</p>";
  html += "</body></html>";
  int maxPage = 0;
  TPrintDialog::ExecuteHook() = [&](TPrintDialog* d) {
    maxPage = d->MaxPage();
    // The dialog starts with a range that reaches the last page, so accepting it unchanged prints
    // the whole report.
    EXPECT_EQ(d->ToPage(), d->MaxPage());
    return true;
  };
  Run(html, [&] {
    for (TAction* a : {Form->ACPrint, Form->ACPrintPortrait, Form->ACPrintLandscape}) EXPECT_TRUE(a->Enabled());
    Form->ACPrint->Execute();
  });
  Form->HTMLViewer->SetPrintFileName(String());
  EXPECT_EQ(maxPage, 2);
  EXPECT_EQ(Form->PGCount(), 2);
  const std::string text = test::PDFText(dir.File("out.pdf"));
  // "Page" and the numbers in two columns each ("%2d/%2d"); pdftotext may merge the blanks.
  EXPECT_TRUE(std::regex_search(text, std::regex("Page +1/ 2"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("Page +2/ 2")));
  EXPECT_NE(text.find("Rapport mensuel"), std::string::npos);
  EXPECT_NE(text.find(ToUTF8(Form->DateTimeStamp())), std::string::npos);
  ASSERT_EQ(test::Messages().size(), 1u);
  EXPECT_NE(test::Messages()[0].find("Etat envoy\xC3\xA9 \xC3\xA0 l'imprimante."), std::string::npos);
}

// What a session's own steps raise reaches the caller with the wait cursor restored and nothing
// reported as done: a start page offered for download whose save fails ends the session with the
// save's error naming the file; a caller's print header that raises stops the print without the
// "sent to the printer" box, and so does a printer that refuses the job. The window then runs
// the next session as before.
TEST_F(PreviewFixture, ErrorsOfTheSessionReachTheCallerWithTheCursorRestored) {
  test::TTempDir dir;
  // The folder "gone" is not created, so writing the file must fail.
  const String target = dir.FileW("gone/saved.zip");
  TOpenDialog::ExecuteHook() = [&](TOpenDialog*, std::vector<String>& files) {
    files = {target};
    return true;
  };
  bool shown = false;
  // Sets the hook directly instead of going through Run, to record whether the window came up at
  // all; the save of the start page comes before that, so it must not.
  Form->OnShownModal = [&](THTMLReportPreview* f) {
    shown = true;
    f->SetModalResult(mrCancel);
  };
  try {
    Form->Execute(u"Test", "Content-Type: application/zip\r\nPK\x03\x04" "data", nullptr, nullptr, nullptr, false, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EFileSave& e) {
    EXPECT_NE(ToUTF8(e.Message).find(ToUTF8(target)), std::string::npos) << ToUTF8(e.Message);
  }
  EXPECT_FALSE(shown);
  // A depth of zero means that each wait cursor set during the session was taken back, although an
  // exception passed through.
  EXPECT_EQ(HourGlassDepth(), 0);
  EXPECT_TRUE(Opened.empty()) << "nothing saved, nothing opened";

  const std::vector<String> one{u"PDF"};
  SetPrinterNamesForTest(&one);
  Form->HTMLViewer->SetPrintFileName(dir.FileW("out.pdf"));
  TPrintDialog::ExecuteHook() = [](TPrintDialog*) { return true; };
  auto header = [](TObject*, TCanvas*, int32_t page, int32_t, int32_t, bool&) {
    // Raising on page 1 stops the job after the dialog was accepted, while printing is under way.
    if (page == 1) throw Exception(u"no header for page 1");
  };
  bool raised = false;
  Form->OnShownModal = [&](THTMLReportPreview* f) {
    try {
      f->ACPrint->Execute();
    } catch (const Exception& e) {
      raised = e.Message == u"no header for page 1";
    }
    EXPECT_EQ(HourGlassDepth(), 0);
    // This hook replaces the one from Run, so it has to end the session itself.
    f->SetModalResult(mrCancel);
  };
  Form->Execute(u"Test", "<p>x</p>", nullptr, header, nullptr, false, nullptr);
  EXPECT_TRUE(raised);
  // A printer that refuses the job (here: a file that cannot be made) is an error too, naming
  // it, not "sent to the printer".
  const String refused = dir.FileW("gone/out.pdf");
  Form->HTMLViewer->SetPrintFileName(refused);
  raised = false;
  Form->OnShownModal = [&](THTMLReportPreview* f) {
    try {
      f->ACPrint->Execute();
    } catch (const Exception& e) {
      raised = e.Message.find(refused) != String::npos;
    }
    EXPECT_EQ(HourGlassDepth(), 0);
    f->SetModalResult(mrCancel);
  };
  Form->Execute(u"Test", "<p>x</p>", nullptr, nullptr, nullptr, false, nullptr);
  // The fixture does not reset this name, so it would otherwise send later prints to the same
  // place.
  Form->HTMLViewer->SetPrintFileName(String());
  EXPECT_TRUE(raised);
  // The message after << is evaluated just when the check fails, that is when the list has a first
  // entry to show.
  EXPECT_TRUE(test::Messages().empty()) << test::Messages()[0];

  Run("<p>again</p>", [&] { EXPECT_NE(Form->CurrentPageHTMLText().find("again"), std::string::npos); });
}

TEST_F(PreviewFixture, FindTextViewAndCopy) {
  Run("<html><head><title>Titre</title></head><body><p>alpha beta alpha</p></body></html>", [&] {
    // The text holds the word twice, so the first two searches succeed quietly and the third
    // reports that there is nothing further.
    Form->FindDialog->SetFindText(u"alpha");
    Form->FindDialog->Find();
    Form->FindDialog->Find();
    EXPECT_TRUE(test::Messages().empty());
    Form->FindDialog->Find();
    ASSERT_EQ(test::Messages().size(), 1u);
    EXPECT_NE(test::Messages()[0].find("No further occurences of \"alpha\""), std::string::npos);
    Form->ACSelectAll->Execute();
    Form->ACCopy->Execute();
    EXPECT_EQ(Clipboard()->AsText(), u"alpha beta alpha");
    Form->ACCopyAsImage->Execute();
    TBitmap copied;
    EXPECT_TRUE(Clipboard()->GetBitmap(&copied));
    // The image is as wide as the viewer's visible area, not as the text in it.
    EXPECT_EQ(copied.Width(), Form->HTMLViewer->ClientWidth());
    String shown, caption;
    Form->OnTextViewShown = [&](TForm* view, TMemo97* memo) {
      shown = memo->Lines()->Text();
      caption = view->Caption();
      // The text view is modal too and would wait for the user without a result set here.
      view->SetModalResult(mrOk);
    };
    Form->ACViewAsText->Execute();
    // The view shows the HTML source, not the text as laid out.
    EXPECT_EQ(shown.substr(0, 6), u"<html>");
    // The page title takes precedence over the session's caption "Test".
    EXPECT_EQ(caption, u"Titre (texte)");
  }, nullptr, false, nullptr, u"Test");
}

TEST(HTMLReportPreviewHooks, StartUpRegistersThePreviewForTheHookAndTheHTMLAbleObjects) {
  // Registers the preview as the handler behind ShowHTMLReportPreview and DisplayAsHTML; the calls
  // below depend on it until the matching Fini call.
  InitFHTMLReportPreview();
  THTMLReportPreview* form = GetHTMLReportPreview();
  RawByteString seen;
  form->OnShownModal = [&](THTMLReportPreview* f) {
    seen = f->CurrentPageHTMLText();
    f->SetModalResult(mrCancel);
  };
  // False because the hook cancels the session; the page still has to have reached the window,
  // which the next check shows.
  EXPECT_FALSE(ShowHTMLReportPreview(u"Hook", "<p>\xC3\xA9t\xC3\xA9</p>", nullptr));
  EXPECT_EQ(seen, "<p>\xC3\xA9t\xC3\xA9</p>");
  THTMLAbleObject object;
  seen.clear();
  EXPECT_FALSE(object.DisplayAsHTML(u"Objet"));
  EXPECT_NE(seen.find("<html"), std::string::npos);
  EXPECT_EQ(form->Caption(), u"Objet");
  // The hook refers to the local string and there is no fixture here to clear it, so it is removed
  // by hand.
  form->OnShownModal = nullptr;
  FiniFHTMLReportPreview();
  // Once the handler is unregistered, a request to show a report raises instead of being silently
  // ignored.
  EXPECT_THROW(ShowHTMLReportPreview(u"Hook", "x", nullptr), EAssertionFailed);
}

}  // namespace
}  // namespace vt
