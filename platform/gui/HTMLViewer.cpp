#include "platform/gui/HTMLViewer.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

#include "platform/gui/Clipbrd.h"
#include "platform/gui/Graphics.h"

namespace vt {

VT_IMPLEMENT_CLASS(THTMLViewer, TWinControl)

namespace {

THTMLViewer* ViewerOf(const QWidget* w) { return dynamic_cast<THTMLViewer*>(TControl::FromWidget(w)); }

// The browser widget: resources come from the control, links go to it with their href as the
// page writes it (taken from the anchor under the mouse; a link activated by key comes as Qt
// resolved it, which with no base address is the same text).
class TVTTextBrowser : public QTextBrowser {
 public:
  TVTTextBrowser() {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    QObject::connect(this, &QTextBrowser::anchorClicked, [this](const QUrl& url) {
      const QString href = FPressedAnchor.isEmpty() ? url.toString() : FPressedAnchor;
      FPressedAnchor.clear();
      if (THTMLViewer* v = ViewerOf(this)) v->WidgetAnchorClicked(FromQString(href));
    });
  }
  QVariant loadResource(int type, const QUrl& name) override {
    if (type == QTextDocument::ImageResource)
      if (THTMLViewer* v = ViewerOf(this)) return v->WidgetLoadImage(name);
    // Pages never come through here: the control sets every page's text itself.
    return {};
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    FPressedAnchor = anchorAt(e->position().toPoint());
    QTextBrowser::mouseReleaseEvent(e);
    FPressedAnchor.clear();
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    if (THTMLViewer* v = ViewerOf(this)) {
      bool handled = false;
      v->DoContextPopup({e->globalPos().x(), e->globalPos().y()}, handled);
      if (handled || v->PopupMenu()) return;
    }
    QTextBrowser::contextMenuEvent(e);
  }

 private:
  QString FPressedAnchor;
};

TStream* WaitStreamMarker() {
  // Never read: only its address marks "the image follows later".
  static TMemoryStream marker;
  return &marker;
}

// The picture in a stream's bytes (read from its start); a null image when they are none.
QImage ImageFromStream(TStream* stream) {
  stream->SetPosition(0);
  const RawByteString bytes = stream->ReadRaw(stream->Size());
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return image;
}

// What stands for an image that is missing or not there yet: one transparent pixel, stretched
// to the box the page gives the image.
QImage EmptyImage() {
  QImage image(1, 1, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

// Qt's rich text gives every heading a size adjustment (h1 twice the default font, h2 one and a
// half, ...) that wins over any size the page's CSS sets on it or inside it. So the viewer's own
// style sheet gives each heading a marker size that any rule of the page outranks, and after
// loading: text that still has the marker got no size from the page and goes back to the heading's
// own size; heading text with a size of the page's (in pt or px) drops the heading's adjustment,
// so that size shows. An adjustment of its own (<small>, <font size>, "font-size: large") stays.
constexpr int kNoPageSizePx = 7777;

// The format with the rules above; false when nothing changes. headingAdjustment is the heading
// block's own (invalid outside headings).
bool ApplyPageSize(QTextCharFormat& f, const QVariant& headingAdjustment) {
  if (f.intProperty(QTextFormat::FontPixelSize) == kNoPageSizePx) {
    f.clearProperty(QTextFormat::FontPixelSize);
    return true;
  }
  const bool pageSize = f.hasProperty(QTextFormat::FontPixelSize) || f.hasProperty(QTextFormat::FontPointSize);
  if (pageSize && headingAdjustment.isValid() && f.property(QTextFormat::FontSizeAdjustment) == headingAdjustment) {
    f.clearProperty(QTextFormat::FontSizeAdjustment);
    return true;
  }
  return false;
}

void ApplyPageHeadingSizes(QTextDocument* doc) {
  struct TEdit {
    int Start, End;
    QTextCharFormat Format;
    bool Block;
  };
  std::vector<TEdit> edits;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    QTextCharFormat blockFormat = b.charFormat();
    const QVariant adjustment =
        b.blockFormat().headingLevel() > 0 ? blockFormat.property(QTextFormat::FontSizeAdjustment) : QVariant();
    if (ApplyPageSize(blockFormat, adjustment)) edits.push_back({b.position(), b.position(), blockFormat, true});
    for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      QTextCharFormat f = fragment.charFormat();
      if (ApplyPageSize(f, adjustment))
        edits.push_back({fragment.position(), fragment.position() + fragment.length(), f, false});
    }
  }
  if (edits.empty()) return;
  // Formats only: the positions stay, and the page is no edit to undo.
  const bool undo = doc->isUndoRedoEnabled(), modified = doc->isModified();
  doc->setUndoRedoEnabled(false);
  QTextCursor c(doc);
  c.beginEditBlock();
  for (const TEdit& e : edits) {
    c.setPosition(e.Start);
    if (e.Block) {
      c.setBlockCharFormat(e.Format);
    } else {
      c.setPosition(e.End, QTextCursor::KeepAnchor);
      c.setCharFormat(e.Format);
    }
  }
  c.endEditBlock();
  doc->setUndoRedoEnabled(undo);
  doc->setModified(modified);
}

std::vector<String>*& PrinterNamesOverride() {
  static std::vector<String>* names = nullptr;
  return names;
}

}  // namespace

std::vector<String> PrinterNames() {
  if (PrinterNamesOverride()) return *PrinterNamesOverride();
  std::vector<String> names;
  for (const QString& n : QPrinterInfo::availablePrinterNames()) names.push_back(FromQString(n));
  return names;
}

void SetPrinterNamesForTest(const std::vector<String>* names) {
  static std::vector<String> copy;
  if (names) {
    copy = *names;
    PrinterNamesOverride() = &copy;
  } else {
    PrinterNamesOverride() = nullptr;
  }
}

THTMLViewer::THTMLViewer(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetColor(clWindow);
  SetBounds(0, 0, 300, 200);
}

THTMLViewer::~THTMLViewer() = default;

QWidget* THTMLViewer::CreateWidget() {
  auto* b = new TVTTextBrowser();
  b->setFrameShape(FBorderStyle == htNone ? QFrame::NoFrame : QFrame::StyledPanel);
  return b;
}

QTextBrowser* THTMLViewer::Browser() const { return static_cast<QTextBrowser*>(Widget()); }

TStream* THTMLViewer::WaitStream() { return WaitStreamMarker(); }

// ---- appearance

void THTMLViewer::SetDefBackground(TColor c) {
  FDefBackground = c;
  ApplyFonts();
}

void THTMLViewer::SetDefFontName(const String& v) {
  FDefFontName = v;
  ApplyFonts();
}

void THTMLViewer::SetDefFontSize(int32_t v) {
  FDefFontSize = v;
  ApplyFonts();
}

void THTMLViewer::SetDefFontColor(TColor c) {
  FDefFontColor = c;
  ApplyFonts();
}

void THTMLViewer::SetDefPreFontName(const String& v) {
  FDefPreFontName = v;
  ApplyFonts();
}

void THTMLViewer::SetBorderStyle(THTMLBorderStyle v) {
  FBorderStyle = v;
  Browser()->setFrameShape(v == htNone ? QFrame::NoFrame : QFrame::StyledPanel);
}

void THTMLViewer::SetNoSelect(bool v) {
  FNoSelect = v;
  Browser()->setTextInteractionFlags(v ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard
                                       : Qt::TextBrowserInteraction);
}

// The default font, colours and the preformatted font reach the document of the next page; the
// page shown keeps what it was laid out with until it is loaded again.
void THTMLViewer::ApplyFonts() {
  QTextBrowser* b = Browser();
  QFont f(ToQString(FDefFontName));
  f.setPointSize(std::max(1, FDefFontSize));
  b->document()->setDefaultFont(f);
  QPalette pal = b->palette();
  pal.setColor(QPalette::Base, ToQColor(FDefBackground));
  pal.setColor(QPalette::Text, ToQColor(FDefFontColor));
  b->setPalette(pal);
  b->document()->setDefaultStyleSheet(QStringLiteral("pre, code, tt, kbd, samp { font-family: \"%1\"; }"
                                                    "h1, h2, h3, h4, h5, h6 { font-size: %2px; }")
                                         .arg(ToQString(FDefPreFontName))
                                         .arg(kNoPageSizePx));
}

// ---- content

void THTMLViewer::ShowHTML(const String& html) {
  QTextBrowser* b = Browser();
  FWaiting.clear();
  FWrittenImageNames.clear();
  FWrittenImageNamesRead = -1;
  // A new document each page: no resource of the previous page answers for this one.
  b->document()->clear();
  ApplyFonts();
  b->setHtml(ToQString(html));
  ApplyPageHeadingSizes(b->document());
}

void THTMLViewer::LoadFromString(const String& html) {
  FCurrentURL.clear();
  FLoadedText = html;
  FFromString = true;
  ShowHTML(html);
}

void THTMLViewer::RequestPage(const String& src) {
  String text;
  if (OnBufferRequest) OnBufferRequest(this, src, text);
  FCurrentURL = src;
  FFromString = false;
  FLoadedText.clear();
  ShowHTML(text);
}

void THTMLViewer::LoadURL(const String& url) {
  const size_t hash = url.find(u'#');
  if (hash == 0) {
    ScrollToAnchor(url.substr(1));
    return;
  }
  const String page = hash == String::npos ? url : url.substr(0, hash);
  if (FHistoryMaxCount > 0 && !FHistory.empty())
    FHistory[static_cast<size_t>(FHistoryIndex)].Position = VScrollBarPosition();
  RequestPage(page);
  if (hash != String::npos) ScrollToAnchor(url.substr(hash + 1));
  if (FHistoryMaxCount > 0) {
    if (!FHistory.empty() && FHistoryIndex > 0)
      FHistory.erase(FHistory.begin(), FHistory.begin() + FHistoryIndex);
    FHistory.insert(FHistory.begin(), THistoryItem{page, DocumentTitle(), 0});
    if (FHistory.size() > static_cast<size_t>(FHistoryMaxCount)) FHistory.resize(static_cast<size_t>(FHistoryMaxCount));
    FHistoryIndex = 0;
    HistoryChanged();
  }
}

void THTMLViewer::Reload() {
  const int32_t position = VScrollBarPosition();
  if (FFromString) ShowHTML(FLoadedText);
  else RequestPage(FCurrentURL);
  SetVScrollBarPosition(position);
}

String THTMLViewer::DocumentTitle() const {
  return FromQString(Browser()->document()->metaInformation(QTextDocument::DocumentTitle));
}

String THTMLViewer::DocumentText() const { return FromQString(Browser()->document()->toPlainText()); }

// The document asks for an image by the address Qt makes of its SRC, which may differ from the
// text (escapes decoded, the scheme and host in lower case, backslashes escaped); the text itself
// is the name of the image's format. The document asks for most images once the page is read in,
// but for some (a table's background) while it reads the page, so a name not found is looked for
// again when the document has grown. A background image keeps the address text.
String THTMLViewer::WrittenImageName(const QUrl& name) {
  const String asked = FromQString(name.toString());
  auto it = FWrittenImageNames.find(asked);
  if (it != FWrittenImageNames.end()) return it->second;
  QTextDocument* doc = Browser()->document();
  if (FWrittenImageNamesRead == doc->characterCount()) return asked;
  FWrittenImageNamesRead = doc->characterCount();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
    for (QTextBlock::iterator f = b.begin(); !f.atEnd(); ++f) {
      const QTextCharFormat format = f.fragment().charFormat();
      if (!format.isImageFormat()) continue;
      const QString written = format.toImageFormat().name();
      // Qt's image handler reads ":/..." as a Qt resource.
      const QUrl url(written.startsWith(QLatin1String(":/")) ? QLatin1String("qrc") + written : written);
      FWrittenImageNames.emplace(FromQString(url.toString()), FromQString(written));
    }
  it = FWrittenImageNames.find(asked);
  return it != FWrittenImageNames.end() ? it->second : asked;
}

QVariant THTMLViewer::WidgetLoadImage(const QUrl& name) {
  const String src = WrittenImageName(name);
  TStream* stream = nullptr;
  if (OnImageRequest) OnImageRequest(this, src, stream);
  QImage image;
  if (stream == WaitStream()) FWaiting[src] = name;
  else if (stream) image = ImageFromStream(stream);
  if (image.isNull()) image = EmptyImage();
  // Kept by the document, so the page does not ask again while it is shown.
  Browser()->document()->addResource(QTextDocument::ImageResource, name, image);
  return image;
}

bool THTMLViewer::WaitsForImage(const String& src) const { return FWaiting.count(src) != 0; }

bool THTMLViewer::InsertImage(const String& src, TStream* stream) {
  auto it = FWaiting.find(src);
  if (it == FWaiting.end() || !stream) return false;
  const QImage image = ImageFromStream(stream);
  if (image.isNull()) return false;
  QTextDocument* doc = Browser()->document();
  doc->addResource(QTextDocument::ImageResource, it->second, image);
  FWaiting.erase(it);
  const int32_t position = VScrollBarPosition();
  doc->markContentsDirty(0, doc->characterCount());
  SetVScrollBarPosition(position);
  Browser()->viewport()->update();
  return true;
}

void THTMLViewer::ScrollToAnchor(const String& name) { Browser()->scrollToAnchor(ToQString(name)); }

int32_t THTMLViewer::VScrollBarPosition() const { return Browser()->verticalScrollBar()->value(); }

void THTMLViewer::SetVScrollBarPosition(int32_t v) { Browser()->verticalScrollBar()->setValue(v); }

void THTMLViewer::WidgetAnchorClicked(const String& href) {
  bool handled = false;
  if (OnHotSpotTargetClick) OnHotSpotTargetClick(this, String(), href, handled);
  if (handled) return;
  // Without a page source only anchors of the page itself can be followed.
  if (OnBufferRequest || (!href.empty() && href[0] == u'#')) LoadURL(href);
}

// ---- history

void THTMLViewer::SetHistoryMaxCount(int32_t v) {
  FHistoryMaxCount = std::max(0, v);
  if (FHistory.size() > static_cast<size_t>(FHistoryMaxCount)) {
    FHistory.resize(static_cast<size_t>(FHistoryMaxCount));
    FHistoryIndex = std::min(FHistoryIndex, std::max(0, HistoryCount() - 1));
    HistoryChanged();
  }
}

void THTMLViewer::SetHistoryIndex(int32_t i) {
  if (i < 0 || i >= HistoryCount() || i == FHistoryIndex) return;
  FHistory[static_cast<size_t>(FHistoryIndex)].Position = VScrollBarPosition();
  FHistoryIndex = i;
  THistoryItem& item = FHistory[static_cast<size_t>(i)];
  RequestPage(item.URL);
  item.Title = DocumentTitle();
  SetVScrollBarPosition(item.Position);
  HistoryChanged();
}

void THTMLViewer::ClearHistory() {
  const bool had = !FHistory.empty();
  FHistory.clear();
  FHistoryIndex = 0;
  if (had) HistoryChanged();
}

void THTMLViewer::GoBack() { SetHistoryIndex(FHistoryIndex + 1); }

void THTMLViewer::GoForward() { SetHistoryIndex(FHistoryIndex - 1); }

void THTMLViewer::HistoryChanged() {
  if (OnHistoryChange) OnHistoryChange(this);
}

// ---- text

bool THTMLViewer::FindEx(const String& text, bool matchCase, bool reverse) {
  if (text.empty()) return false;
  QTextDocument::FindFlags flags;
  if (matchCase) flags |= QTextDocument::FindCaseSensitively;
  if (reverse) flags |= QTextDocument::FindBackward;
  return Browser()->find(ToQString(text), flags);
}

void THTMLViewer::SelectAll() { Browser()->selectAll(); }

String THTMLViewer::SelText() const {
  QString s = Browser()->textCursor().selectedText();
  s.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  s.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return FromQString(s);
}

void THTMLViewer::CopyToClipboard() {
  const String text = SelText();
  if (!text.empty()) Clipboard()->SetAsText(text);
}

void THTMLViewer::PaintTo(TBitmap* bitmap) {
  QWidget* viewport = Browser()->viewport();
  QImage image = bitmap->Image().convertToFormat(QImage::Format_ARGB32);
  {
    QPainter p(&image);
    viewport->render(&p, QPoint(0, 0), QRegion(0, 0, image.width(), image.height()), QWidget::DrawChildren);
  }
  bitmap->SetImage(image);
}

// ---- printing

struct THTMLViewer::TPrintLayout {
  double Scale = 1;         // device pixels per logical pixel
  double PageWidth = 0;     // logical pixels
  double PageHeight = 0;
  double Margins[4] = {};   // top, bottom, left, right in logical pixels
  double BodyWidth() const { return PageWidth - Margins[2] - Margins[3]; }
  double BodyHeight() const { return PageHeight - Margins[0] - Margins[1]; }
};

std::unique_ptr<QPrinter> THTMLViewer::MakePrinter() const {
  auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  if (!FPrintFileName.empty()) {
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(ToQString(FPrintFileName));
  } else if (!FPrinterName.empty()) {
    printer->setPrinterName(ToQString(FPrinterName));
  }
  printer->setFullPage(true);
  printer->setPageOrientation(FPrintOrientation == poLandscape ? QPageLayout::Landscape : QPageLayout::Portrait);
  return printer;
}

// The page in logical pixels (96 to the inch, times the print scale) and the body's size set
// on the document, which then gives the page count.
THTMLViewer::TPrintLayout THTMLViewer::Layout(QPrinter& printer, QTextDocument& doc) const {
  TPrintLayout l;
  const double dpi = printer.resolution();
  l.Scale = dpi / 96.0 * FPrintScale;
  const QRectF paper = printer.paperRect(QPrinter::DevicePixel);
  l.PageWidth = paper.width() / l.Scale;
  l.PageHeight = paper.height() / l.Scale;
  for (int i = 0; i < 4; ++i) l.Margins[i] = std::max(0.0, FPrintMargins[i]) / 2.54 * dpi / l.Scale;
  doc.setPageSize(QSizeF(std::max(1.0, l.BodyWidth()), std::max(1.0, l.BodyHeight())));
  return l;
}

int32_t THTMLViewer::NumPrinterPages() {
  std::unique_ptr<QPrinter> printer = MakePrinter();
  std::unique_ptr<QTextDocument> doc(Browser()->document()->clone());
  Layout(*printer, *doc);
  return doc->pageCount();
}

int32_t THTMLViewer::Print(int32_t fromPage, int32_t toPage) {
  std::unique_ptr<QPrinter> printer = MakePrinter();
  std::unique_ptr<QTextDocument> doc(Browser()->document()->clone());
  const TPrintLayout l = Layout(*printer, *doc);
  const int32_t pages = doc->pageCount();
  fromPage = std::max(1, fromPage);
  toPage = std::min(pages, toPage);
  if (fromPage > toPage) return 0;
  QPainter painter;
  if (!painter.begin(printer.get())) return 0;
  const int32_t width = static_cast<int32_t>(l.PageWidth);
  int32_t printed = 0;
  bool stop = false;
  for (int32_t page = fromPage; page <= toPage && !stop; ++page) {
    if (page != fromPage) printer->newPage();
    painter.save();
    painter.scale(l.Scale, l.Scale);
    if (OnPrintHeader) {
      TCanvas canvas;
      const int32_t h = static_cast<int32_t>(l.Margins[0]);
      canvas.BindPainter(&painter, QSize(width, h));
      OnPrintHeader(this, &canvas, page, width, h, stop);
      canvas.Unbind();
    }
    painter.save();
    const double top = (page - 1) * l.BodyHeight();
    painter.translate(l.Margins[2], l.Margins[0] - top);
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = QRectF(0, top, l.BodyWidth(), l.BodyHeight());
    painter.setClipRect(ctx.clip);
    doc->documentLayout()->draw(&painter, ctx);
    painter.restore();
    if (OnPrintFooter) {
      TCanvas canvas;
      const int32_t h = static_cast<int32_t>(l.Margins[1]);
      painter.translate(0, l.PageHeight - l.Margins[1]);
      canvas.BindPainter(&painter, QSize(width, h));
      OnPrintFooter(this, &canvas, page, width, h, stop);
      canvas.Unbind();
    }
    painter.restore();
    ++printed;
  }
  painter.end();
  return printed;
}

}  // namespace vt
