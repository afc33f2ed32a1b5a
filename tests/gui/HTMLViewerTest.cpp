// The HTML viewer control: pages and images asked for by address (images by their SRC as
// written), images that land later, links, its own history, search, copy, painting into a
// bitmap and printing to PDF with header and footer.
#include <QBuffer>
#include <QTest>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QScreen>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "gui/GuiTestSupport.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/HTMLViewer.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

RawByteString PNGBytes(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return RawByteString(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A viewer on a shown form whose pages come from a table of address -> HTML.
struct ViewerFixture : ::testing::Test {
  ViewerFixture() {
    Form.SetBounds(0, 0, 500, 400);
    Viewer = new THTMLViewer(&Form);
    Viewer->SetParent(&Form);
    Viewer->SetAlign(alClient);
    Viewer->OnBufferRequest = [this](TObject*, const String& src, String& text) {
      Requests.push_back(src);
      auto it = Pages.find(src);
      if (it != Pages.end()) text = it->second;
    };
    Form.Show();
  }
  // Lays the page out, which is when the document asks for its images.
  void Layout() { (void)Viewer->Browser()->document()->size(); }
  QSize ImageSize(const String& src) {
    return Viewer->Browser()->document()->resource(QTextDocument::ImageResource, QUrl(ToQString(src))).value<QImage>().size();
  }

  TForm Form{nullptr};
  THTMLViewer* Viewer;
  std::map<String, String> Pages;
  std::vector<String> Requests;
};

TEST_F(ViewerFixture, ImagesAreAskedForBySrcAsWrittenAndLateOnesLandOnTheirPage) {
  TMemoryStream png;
  png.WriteRaw(PNGBytes(7, 5, Qt::red));
  std::vector<String> asked;
  Viewer->OnImageRequest = [&](TObject* sender, const String& src, TStream*& stream) {
    EXPECT_EQ(sender, Viewer);
    asked.push_back(src);
    if (src == u"sub dir/a.png") stream = &png;
    else if (src.starts_with(u"http")) stream = THTMLViewer::WaitStream();
  };
  Pages[u"p1"] = u"<html><head><title>One</title></head><body>"
                 u"<img src=\"sub dir/a.png\"><img src=\"http://h.example/x.png?s=1\"><img src=\"none.gif\"></body></html>";
  Viewer->LoadURL(u"p1");
  Layout();
  EXPECT_EQ(Requests, std::vector<String>{u"p1"});
  EXPECT_EQ(asked, (std::vector<String>{u"sub dir/a.png", u"http://h.example/x.png?s=1", u"none.gif"}));
  EXPECT_EQ(Viewer->DocumentTitle(), u"One");
  EXPECT_EQ(ImageSize(u"sub dir/a.png"), QSize(7, 5));
  EXPECT_TRUE(Viewer->WaitsForImage(u"http://h.example/x.png?s=1"));
  EXPECT_FALSE(Viewer->WaitsForImage(u"none.gif"));

  // Bytes that are no picture, and an image the page never asked for, are refused.
  TMemoryStream junk;
  junk.WriteRaw("not a picture");
  EXPECT_FALSE(Viewer->InsertImage(u"http://h.example/x.png?s=1", &junk));
  TMemoryStream late;
  late.WriteRaw(PNGBytes(40, 30, Qt::blue));
  EXPECT_FALSE(Viewer->InsertImage(u"http://h.example/other.png", &late));
  const double before = Viewer->Browser()->document()->size().height();
  EXPECT_TRUE(Viewer->InsertImage(u"http://h.example/x.png?s=1", &late));
  EXPECT_EQ(ImageSize(u"http://h.example/x.png?s=1"), QSize(40, 30));
  EXPECT_GE(Viewer->Browser()->document()->size().height(), before + 10);  // laid out again
  EXPECT_FALSE(Viewer->WaitsForImage(u"http://h.example/x.png?s=1"));
  EXPECT_EQ(asked.size(), 3u);  // the page does not ask again

  // A new page forgets what the old one waited for: a late completion finds nothing.
  Pages[u"p2"] = u"<img src=\"http://h.example/y.png\">";
  Viewer->LoadURL(u"p2");
  Layout();
  EXPECT_TRUE(Viewer->WaitsForImage(u"http://h.example/y.png"));
  Viewer->LoadURL(u"p1");
  EXPECT_FALSE(Viewer->InsertImage(u"http://h.example/y.png", &late));
}

// Qt reads an image's SRC as an address and rewrites it (escapes decoded or changed in case, the
// scheme and host in lower case, backslashes escaped); the image request still gets it as the page
// wrote it, also after a table's background, which the document asks for while it reads the page
// (and which keeps Qt's address text).
TEST_F(ViewerFixture, ImageRequestsGetTheSrcExactlyAsThePageWritesIt) {
  const std::vector<String> written{u"pic%41.png", u"HTTP://Host.Example/B.png", u"c:\\dir\\x.png",
                                    u"a%2fb.png?q=%7e", u"caf\u00e9 1.png", u"t&d.png", u"bgA.png"};
  std::vector<String> asked;
  Viewer->OnImageRequest = [&](TObject*, const String& src, TStream*&) { asked.push_back(src); };
  Viewer->LoadFromString(u"<table><tr><td background=\"bg%41.png\">x</td></tr></table>"
                         u"<img src=\"pic%41.png\"><img src=\"HTTP://Host.Example/B.png\"><img src=\"c:\\dir\\x.png\">"
                         u"<table><tr><td><img src=\"a%2fb.png?q=%7e\"></td></tr></table><img src=\"caf\u00e9 1.png\">"
                         u"<img src=\"t&amp;d.png\">");
  Layout();
  std::sort(asked.begin(), asked.end());
  std::vector<String> expected = written;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

TEST_F(ViewerFixture, LinksGoToTheHandlerAsWrittenAndUnhandledOnesAreFollowed) {
  Pages[u"start"] = u"<p><a href=\"rel/x y.htm?q=1\">LINK</a></p>";
  Pages[u"rel/x y.htm?q=1"] = u"<p>second</p>";
  Viewer->SetHistoryMaxCount(15);
  Viewer->LoadURL(u"start");
  std::vector<String> clicked;
  bool handle = true;
  Viewer->OnHotSpotTargetClick = [&](TObject*, const String&, const String& url, bool& handled) {
    clicked.push_back(url);
    handled = handle;
  };
  // A real click on the link.
  QTextBrowser* b = Viewer->Browser();
  QTextCursor c(b->document());
  c.setPosition(2);
  const QPoint at = b->cursorRect(c).center();
  QTest::mouseClick(b->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_EQ(clicked, std::vector<String>{u"rel/x y.htm?q=1"});
  EXPECT_EQ(Requests.size(), 1u);  // handled: not followed

  // Left to the viewer: a page address is loaded, "#name" only scrolls.
  handle = false;
  Viewer->WidgetAnchorClicked(u"rel/x y.htm?q=1");
  EXPECT_EQ(Requests.back(), u"rel/x y.htm?q=1");
  EXPECT_EQ(Viewer->DocumentText(), u"second");
  const size_t requests = Requests.size();
  Viewer->WidgetAnchorClicked(u"#top");
  EXPECT_EQ(Requests.size(), requests);
  EXPECT_EQ(Viewer->HistoryCount(), 2);
  // A page with an anchor: the part before '#' is asked for.
  Viewer->LoadURL(u"start#frag");
  EXPECT_EQ(Requests.back(), u"start");
  EXPECT_EQ(Viewer->CurrentURL(), u"start");
}

TEST_F(ViewerFixture, HistoryIsNewestFirstDropsNewerPagesAndKeepsItsLimit) {
  for (const char16_t* p : {u"A", u"B", u"C", u"D", u"E"})
    Pages[p] = String(u"<html><head><title>T") + p + u"</title></head><body>" + p + u"</body></html>";
  int changes = 0;
  Viewer->OnHistoryChange = [&](TObject*) { ++changes; };
  // No history by default: pages load, nothing is kept.
  Viewer->LoadURL(u"A");
  EXPECT_EQ(Viewer->HistoryCount(), 0);
  EXPECT_EQ(changes, 0);

  Viewer->SetHistoryMaxCount(3);
  for (const char16_t* p : {u"A", u"B", u"C"}) Viewer->LoadURL(p);
  EXPECT_EQ(changes, 3);
  ASSERT_EQ(Viewer->HistoryCount(), 3);
  EXPECT_EQ(Viewer->HistoryURL(0), u"C");
  EXPECT_EQ(Viewer->HistoryTitle(2), u"TA");
  Viewer->GoBack();
  EXPECT_EQ(Viewer->HistoryIndex(), 1);
  EXPECT_EQ(Requests.back(), u"B");  // asked for again
  EXPECT_EQ(Viewer->DocumentTitle(), u"TB");
  Viewer->GoBack();
  Viewer->GoBack();  // at the oldest: nothing
  EXPECT_EQ(Viewer->HistoryIndex(), 2);
  Viewer->GoForward();
  EXPECT_EQ(Viewer->HistoryIndex(), 1);
  EXPECT_EQ(changes, 6);

  // A new page while back in the history drops the newer ones (C).
  Viewer->LoadURL(u"D");
  ASSERT_EQ(Viewer->HistoryCount(), 3);
  EXPECT_EQ(Viewer->HistoryURL(0), u"D");
  EXPECT_EQ(Viewer->HistoryURL(1), u"B");
  EXPECT_EQ(Viewer->HistoryURL(2), u"A");
  // The limit cuts the oldest.
  Viewer->LoadURL(u"E");
  EXPECT_EQ(Viewer->HistoryURL(2), u"B");
  EXPECT_EQ(Viewer->HistoryIndex(), 0);
  Viewer->SetHistoryIndex(2);
  EXPECT_EQ(Viewer->DocumentText(), u"B");
  Viewer->ClearHistory();
  EXPECT_EQ(Viewer->HistoryCount(), 0);

  // Reload asks for the current page once more; a text given directly is shown again.
  Viewer->Reload();
  EXPECT_EQ(Requests.back(), u"B");
  const size_t requests = Requests.size();
  Viewer->LoadFromString(u"<p>direct</p>");
  Viewer->SetDefFontSize(14);
  Viewer->Reload();
  EXPECT_EQ(Requests.size(), requests);
  EXPECT_EQ(Viewer->DocumentText(), u"direct");
  EXPECT_EQ(Viewer->Browser()->document()->defaultFont().pointSize(), 14);
  // Without a page source a link is not followed (the page stays).
  Viewer->OnBufferRequest = nullptr;
  Viewer->WidgetAnchorClicked(u"elsewhere.htm");
  EXPECT_EQ(Viewer->DocumentText(), u"direct");
}

TEST_F(ViewerFixture, FindSelectCopyAndPaint) {
  Viewer->SetDefBackground(clRed);
  Viewer->LoadFromString(u"<p>Hello world, hello again</p>");
  EXPECT_TRUE(Viewer->FindEx(u"hello", true, false));
  EXPECT_EQ(Viewer->SelText(), u"hello");
  EXPECT_FALSE(Viewer->FindEx(u"hello", true, false));  // nothing further
  EXPECT_TRUE(Viewer->FindEx(u"HELLO", false, true));   // backwards, any case: the first
  EXPECT_EQ(Viewer->SelText(), u"Hello");
  EXPECT_FALSE(Viewer->FindEx(u"absent", false, false));
  EXPECT_FALSE(Viewer->FindEx(u"", false, false));

  Viewer->SelectAll();
  Viewer->CopyToClipboard();
  EXPECT_EQ(Clipboard()->AsText(), u"Hello world, hello again");

  QWidget* vp = Viewer->Browser()->viewport();
  TBitmap bitmap(vp->width(), vp->height());
  Viewer->PaintTo(&bitmap);
  EXPECT_EQ(bitmap.Width(), vp->width());
  EXPECT_EQ(bitmap.Image().pixelColor(vp->width() - 3, vp->height() - 3), QColor(Qt::red));
}

TEST_F(ViewerFixture, PrintsPagesToPDFWithHeaderAndFooterStrips) {
  String html = u"<html><head><title>Report</title></head><body>";
  for (int i = 0; i < 150; ++i) html += u"<p>Line " + FromQString(QString::number(i)) + u"</p>";
  html += u"</body></html>";
  Viewer->LoadFromString(html);
  test::TTempDir dir;
  Viewer->SetPrintFileName(dir.FileW("out.pdf"));
  Viewer->SetPrintMarginTop(2);
  Viewer->SetPrintMarginBottom(1);
  const int32_t pages = Viewer->NumPrinterPages();
  ASSERT_GT(pages, 2);
  std::vector<std::string> strips;
  Viewer->OnPrintHeader = [&](TObject*, TCanvas* canvas, int32_t page, int32_t w, int32_t h, bool&) {
    strips.push_back("h" + std::to_string(page) + " " + std::to_string(w) + "x" + std::to_string(h));
    canvas->TextOut(0, 0, u"HEAD");
  };
  Viewer->OnPrintFooter = [&](TObject*, TCanvas*, int32_t page, int32_t, int32_t h, bool& stop) {
    strips.push_back("f" + std::to_string(page) + " " + std::to_string(h));
    stop = page == 3;
  };
  // Pages out of range are clipped; the footer may stop the print.
  EXPECT_EQ(Viewer->Print(2, 999), 2);
  // A4 at 96 logical pixels to the inch: 793 wide; 2 cm = 75 px, 1 cm = 37 px.
  EXPECT_EQ(strips, (std::vector<std::string>{"h2 793x75", "f2 37", "h3 793x75", "f3 37"}));
  const std::string pdf = test::ReadFileBytes(dir.File("out.pdf"));
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  // The text poppler reads back: the header of both pages and the body's lines of page 2.
  const std::string text = test::PDFText(dir.File("out.pdf"));
  size_t heads = 0;
  for (size_t at = text.find("HEAD"); at != std::string::npos; at = text.find("HEAD", at + 1)) ++heads;
  EXPECT_EQ(heads, 2u);
  EXPECT_EQ(text.find("Line 0\n"), std::string::npos);
  EXPECT_NE(text.find("Line 40"), std::string::npos);

  strips.clear();
  Viewer->OnPrintFooter = nullptr;
  EXPECT_EQ(Viewer->Print(1, pages), pages);
  EXPECT_EQ(static_cast<int32_t>(strips.size()), pages);
  Viewer->SetPrintOrientation(poLandscape);
  EXPECT_GT(Viewer->NumPrinterPages(), pages);
}

// The printed pages show the page's pictures, also one that landed late, without asking the
// image handler again.
TEST_F(ViewerFixture, PrintedPagesShowThePagesPictures) {
  TMemoryStream red, blue;
  red.WriteRaw(PNGBytes(40, 30, Qt::red));
  blue.WriteRaw(PNGBytes(24, 16, Qt::blue));
  int asked = 0;
  Viewer->OnImageRequest = [&](TObject*, const String& src, TStream*& stream) {
    ++asked;
    stream = src == u"red.png" ? static_cast<TStream*>(&red) : THTMLViewer::WaitStream();
  };
  Viewer->LoadFromString(u"<p>Pictures</p><img src=\"red.png\"><img src=\"http://h.example/late.png\">");
  Layout();
  ASSERT_TRUE(Viewer->InsertImage(u"http://h.example/late.png", &blue));
  test::TTempDir dir;
  Viewer->SetPrintFileName(dir.FileW("pictures.pdf"));
  EXPECT_EQ(Viewer->Print(1, 1), 1);
  EXPECT_EQ(asked, 2);
  const std::string pdf = test::ReadFileBytes(dir.File("pictures.pdf"));
  size_t images = 0;
  for (size_t at = pdf.find("/Subtype /Image"); at != std::string::npos; at = pdf.find("/Subtype /Image", at + 1))
    ++images;
  EXPECT_EQ(images, 2u);
}

// The pixel size each heading's first run of text is laid out at, in document order.
std::vector<int> HeadingPixelSizes(THTMLViewer* viewer) {
  QTextDocument* doc = viewer->Browser()->document();
  (void)doc->size();
  std::vector<int> sizes;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
    if (b.blockFormat().headingLevel() > 0 && b.layout()->lineCount() > 0) {
      const QList<QGlyphRun> runs = b.layout()->lineAt(0).glyphRuns();
      sizes.push_back(runs.isEmpty() ? 0 : qRound(runs.first().rawFont().pixelSize()));
    }
  return sizes;
}

// A page's own font-size for a heading (in a <style> block, by a class, inline, in pt or px) is
// the size the heading is laid out at; a heading the page gives no size keeps the heading's own
// size, also when the body has one, and text inside a heading with its own size keeps it.
TEST_F(ViewerFixture, HeadingsTakeTheFontSizeOfThePagesStyle) {
  Viewer->SetDefFontName(u"DejaVu Sans");
  Viewer->LoadFromString(u"<h1>Plain</h1><h2>Plain</h2>");
  const std::vector<int> plain = HeadingPixelSizes(Viewer);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_GT(plain[0], 20);  // twice the 10 pt default font

  const int pt12 = qRound(12 * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72);
  const struct {
    const char16_t* Html;
    std::vector<int> Sizes;
  } cases[] = {
      {u"<html><head><style>h1 { font-size: 14px; color: #008; font-weight: normal; margin: 10px; padding: 0; }"
       u".older h1, .older { color: #777; }</style></head><body><div><h1>Version 2 <small>(1 KB)</small></h1></div>"
       u"<div class=\"older\"><h1>Version 1</h1></div></body></html>",
       {14, 14}},
      {u"<style>.older h2 { font-size: 12pt }</style><div class=\"older\"><h2>Old</h2></div><h2>New</h2>",
       {pt12, plain[1]}},
      {u"<style>body { font-size: 12px }</style><h1>Body</h1><h3 style=\"font-size: 11px\">Inline</h3>",
       {plain[0], 11}},
      {u"<style>h1 { font-size: 14px }</style><h1><span style=\"font-size: 20px\">Span</span></h1>", {20}},
  };
  for (const auto& c : cases) {
    Viewer->LoadFromString(c.Html);
    EXPECT_EQ(HeadingPixelSizes(Viewer), c.Sizes) << ToUTF8(c.Html);
  }
  // The size stays a page's: the next page without one has the heading's own size again.
  Viewer->LoadFromString(u"<h1>Plain</h1><h2>Plain</h2>");
  EXPECT_EQ(HeadingPixelSizes(Viewer), plain);
}

TEST(HTMLViewerPrinters, TestsCanPretendThereIsNoPrinter) {
  const std::vector<String> none;
  SetPrinterNamesForTest(&none);
  EXPECT_TRUE(PrinterNames().empty());
  const std::vector<String> one{u"Office"};
  SetPrinterNamesForTest(&one);
  EXPECT_EQ(PrinterNames(), one);
  SetPrinterNamesForTest(nullptr);
}

}  // namespace
}  // namespace vt
