// HTMLViewer: the HTML viewer control over a QTextBrowser.
//
// The viewer asks its owner for everything it shows. A page address (LoadURL, a followed link, a
// step in the history) goes to OnBufferRequest, which answers the page's HTML; an image goes to
// OnImageRequest with its SRC exactly as the page writes it. An image handler may answer
// WaitStream(): the image follows later through InsertImage (a background download), and the
// page is laid out again when it lands. Links are hot spots: OnHotSpotTargetClick sees the URL as
// written and may take it; a link it leaves is followed by the viewer ("#name" scrolls to the
// anchor, anything else is loaded as a page, when there is an OnBufferRequest to ask). Pages are
// set on the document by the control itself, so the document has no base address and every
// image reaches the image request with its SRC unchanged (a background image with the address
// text Qt makes of it).
//
// The history is the viewer's own: index 0 is the newest page, HistoryIndex the page shown; a
// new page while back in the history drops the newer pages, then the list is cut to
// HistoryMaxCount (0: no history). OnHistoryChange tells every change of the list or the index.
//
// Printing lays the document out on the printer's page within the print margins (centimetres),
// at the screen's scale times PrintScale: 96 logical pixels to the inch whatever the printer's
// resolution, so the header and footer handlers draw on a canvas of the same units as a
// window's. The header handler gets the strip above the body (width × top margin), the footer
// handler the strip below it. Main thread only.
#pragma once

#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/gui/Controls.h"

class QTextBrowser;
class QTextDocument;
class QPrinter;

namespace vt {

class TStream;
class TBitmap;

// The print header and footer event: the canvas of the strip, the page number (from 1), the
// strip's width and height; setting stopPrinting ends the print after this page.
using TPagePrinted = std::function<void(TObject* sender, TCanvas* canvas, int32_t numPage, int32_t width,
                                        int32_t height, bool& stopPrinting)>;
using THotSpotTargetClickEvent =
    std::function<void(TObject* sender, const String& target, const String& url, bool& handled)>;
// The image for src: the handler sets stream (not owned by the viewer; read at once), leaves it
// null for no image, or sets THTMLViewer::WaitStream() for an image that follows.
using TGetImageEvent = std::function<void(TObject* sender, const String& src, TStream*& stream)>;
// The HTML of a page address.
using TBufferRequestEvent = std::function<void(TObject* sender, const String& src, String& text)>;

enum THTMLBorderStyle { htNone, htSingle };
enum TPrintOrientation { poPortrait, poLandscape };

class THTMLViewer : public TWinControl {
  VT_CLASS(THTMLViewer, TWinControl)
 public:
  explicit THTMLViewer(TComponent* owner);
  ~THTMLViewer() override;

  // ---- appearance
  TColor DefBackground() const { return FDefBackground; }
  void SetDefBackground(TColor c);
  const String& DefFontName() const { return FDefFontName; }
  void SetDefFontName(const String& v);
  // In points.
  int32_t DefFontSize() const { return FDefFontSize; }
  void SetDefFontSize(int32_t v);
  TColor DefFontColor() const { return FDefFontColor; }
  void SetDefFontColor(TColor c);
  // The font of <pre>, <code> and <tt>.
  const String& DefPreFontName() const { return FDefPreFontName; }
  void SetDefPreFontName(const String& v);
  THTMLBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(THTMLBorderStyle v);
  // Whether the text can be selected with the mouse.
  bool NoSelect() const { return FNoSelect; }
  void SetNoSelect(bool v);

  // ---- content
  // Shows an HTML text without a page address (not a history step); Reload shows it again.
  void LoadFromString(const String& html);
  // Asks OnBufferRequest for the page (its part before '#') and shows it as a new history page,
  // scrolled to the anchor after '#'; "#name" alone only scrolls.
  void LoadURL(const String& url);
  // Shows the current page again (asked for again when it has an address), keeping the scroll
  // position: the fonts set since then apply.
  void Reload();
  const String& CurrentURL() const { return FCurrentURL; }
  // The document's <title>, empty without one.
  String DocumentTitle() const;
  // The document as plain text.
  String DocumentText() const;
  // Puts an image that the page waits for (WaitStream) in place and lays the page out again;
  // false when the page does not wait for src (any more) or the data is no picture.
  bool InsertImage(const String& src, TStream* stream);
  // The marker an image handler answers for an image that follows later.
  static TStream* WaitStream();
  // Whether the shown page still waits for src.
  bool WaitsForImage(const String& src) const;
  void ScrollToAnchor(const String& name);
  int32_t VScrollBarPosition() const;
  void SetVScrollBarPosition(int32_t v);

  // ---- history
  int32_t HistoryMaxCount() const { return FHistoryMaxCount; }
  void SetHistoryMaxCount(int32_t v);
  int32_t HistoryCount() const { return static_cast<int32_t>(FHistory.size()); }
  int32_t HistoryIndex() const { return FHistoryIndex; }
  // Shows the history page i (asked for again), keeping the list.
  void SetHistoryIndex(int32_t i);
  const String& HistoryURL(int32_t i) const { return FHistory.at(static_cast<size_t>(i)).URL; }
  const String& HistoryTitle(int32_t i) const { return FHistory.at(static_cast<size_t>(i)).Title; }
  void ClearHistory();
  // One page older / newer; nothing at the end of the list.
  void GoBack();
  void GoForward();

  // ---- text
  // Searches from the caret (or the selection's end) and selects the match; false when there
  // is none further.
  bool FindEx(const String& text, bool matchCase, bool reverse);
  void SelectAll();
  String SelText() const;
  void CopyToClipboard();
  // Paints the visible part of the page into bitmap at (0, 0) (the bitmap keeps its size).
  void PaintTo(TBitmap* bitmap);

  // ---- printing
  double PrintMarginTop() const { return FPrintMargins[0]; }
  double PrintMarginBottom() const { return FPrintMargins[1]; }
  double PrintMarginLeft() const { return FPrintMargins[2]; }
  double PrintMarginRight() const { return FPrintMargins[3]; }
  void SetPrintMarginTop(double cm) { FPrintMargins[0] = cm; }
  void SetPrintMarginBottom(double cm) { FPrintMargins[1] = cm; }
  void SetPrintMarginLeft(double cm) { FPrintMargins[2] = cm; }
  void SetPrintMarginRight(double cm) { FPrintMargins[3] = cm; }
  double PrintScale() const { return FPrintScale; }
  void SetPrintScale(double v) { FPrintScale = v > 0 ? v : 1; }
  TPrintOrientation PrintOrientation() const { return FPrintOrientation; }
  void SetPrintOrientation(TPrintOrientation v) { FPrintOrientation = v; }
  // The printer to print on (empty: the system's default).
  const String& PrinterName() const { return FPrinterName; }
  void SetPrinterName(const String& v) { FPrinterName = v; }
  // Printing to a PDF file instead of a printer (empty: the printer).
  const String& PrintFileName() const { return FPrintFileName; }
  void SetPrintFileName(const String& v) { FPrintFileName = v; }
  // The number of pages the document takes on the printer.
  int32_t NumPrinterPages();
  // Prints pages fromPage to toPage (clipped to the document's pages); the number printed.
  int32_t Print(int32_t fromPage, int32_t toPage);

  // ---- events
  TBufferRequestEvent OnBufferRequest;
  TGetImageEvent OnImageRequest;
  THotSpotTargetClickEvent OnHotSpotTargetClick;
  TNotifyEvent OnHistoryChange;
  TPagePrinted OnPrintHeader;
  TPagePrinted OnPrintFooter;

  // Platform layer: called by the widget.
  QVariant WidgetLoadImage(const QUrl& name);
  void WidgetAnchorClicked(const String& href);
  QTextBrowser* Browser() const;

 protected:
  QWidget* CreateWidget() override;

 private:
  struct THistoryItem {
    String URL;
    String Title;
    int32_t Position = 0;
  };
  void ShowHTML(const String& html);
  void ApplyFonts();
  // Asks for src (the part before any '#') and shows it.
  void RequestPage(const String& src);
  void HistoryChanged();
  // The SRC the page writes for the address the document asks an image by.
  String WrittenImageName(const QUrl& name);
  // The printer set up for this viewer's print settings.
  std::unique_ptr<QPrinter> MakePrinter() const;
  struct TPrintLayout;
  TPrintLayout Layout(QPrinter& printer, QTextDocument& doc) const;

  TColor FDefBackground = clWindow;
  String FDefFontName = u"Segoe UI";
  int32_t FDefFontSize = 10;
  TColor FDefFontColor = clWindowText;
  String FDefPreFontName = u"Courier New";
  THTMLBorderStyle FBorderStyle = htSingle;
  bool FNoSelect = false;
  String FCurrentURL;
  String FLoadedText;  // the text of LoadFromString while it is shown
  bool FFromString = false;
  std::vector<THistoryItem> FHistory;
  int32_t FHistoryIndex = 0;
  int32_t FHistoryMaxCount = 0;
  // Images the page waits for: SRC -> the URL the document asked with.
  std::unordered_map<String, QUrl> FWaiting;
  // The shown page's image SRCs as written, by the address text the document asks with; read from
  // the document at an image request that finds no name, when the document grew since the last
  // reading (-1: not read).
  std::unordered_map<String, String> FWrittenImageNames;
  int FWrittenImageNamesRead = -1;
  double FPrintMargins[4] = {2, 2, 2, 2};
  double FPrintScale = 1;
  TPrintOrientation FPrintOrientation = poPortrait;
  String FPrinterName;
  String FPrintFileName;
};

// The frame viewer (pages that may hold frames) is the same control here: the text browser
// shows no frames.
using TFrameViewer = THTMLViewer;

// The names of the printers the system knows; a test may pretend with SetPrinterNamesForTest
// (null: the system's own again).
std::vector<String> PrinterNames();
void SetPrinterNamesForTest(const std::vector<String>* names);

}  // namespace vt
