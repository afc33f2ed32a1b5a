/*
 * Shows a stream of any size as lines of offset, hex and text while listing only one page of it at
 * a time. The window keeps the page's first line in FPageLine, and MovePage passes its byte offset
 * to the browser and to the hex imager; the browser then reads a line from the stream when the
 * view asks for its texts. The bar, the wheel, the keys and the go-to command all lead to
 * MovePage. A change of stream or line width goes through ResetView first, which sets the size,
 * the bar's range and the window's width, and then to page 0.
 */
#include "app/FHexView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QWheelEvent>
#include <QWidget>
#include <cmath>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UStdDlgs.h"
#include "Libraries/UStreams.h"
#include "app/FAutoUpdater.h"
#include "app/FHexImager.h"
#include "platform/gui/Clipbrd.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TATBHexView, TAbstractTreeBrowser)
VT_IMPLEMENT_CLASS(TITVHexView, TInteractiveTreeView)
VT_IMPLEMENT_CLASS(THexView, TForm)

namespace {

// In design units at 96 dots an inch; the window code multiplies by the view's resolution and
// divides by 96.
constexpr int32_t kRowHeight = 20;
constexpr int32_t kOffsetWidth = 81;
constexpr int32_t kMaxBarSteps = INT32_MAX;  // positions 0 .. 2^31 - 1
const char16_t kHexDigits[] = u"0123456789ABCDEF";

}  // namespace

// ---- line texts

String HexOffsetText(int64_t offset) { return IntToHex(static_cast<uint64_t>(offset), 8); }

// Each byte takes a space and two digits, and one space closes the line: the bytes 0A FF give " 0A
// FF ", 3 * 2 + 1 = 7 characters. A count of zero or less gives a single space.
String HexBytesText(const uint8_t* bytes, int32_t count) {
  String s(static_cast<size_t>(3 * std::max(0, count) + 1), u' ');
  for (int32_t i = 0; i < count; ++i) {
    s[static_cast<size_t>(3 * i + 1)] = kHexDigits[bytes[i] >> 4];
    s[static_cast<size_t>(3 * i + 2)] = kHexDigits[bytes[i] & 15];
  }
  return s;
}

// One leading space, then one character a byte; values outside 32 to 127 become a dot, so 41 00 7A
// gives " A.z".
String HexCharsText(const uint8_t* bytes, int32_t count) {
  String s(static_cast<size_t>(std::max(0, count) + 1), u' ');
  for (int32_t i = 0; i < count; ++i) s[static_cast<size_t>(i + 1)] = bytes[i] >= 32 && bytes[i] <= 127 ? bytes[i] : u'.';
  return s;
}

// A partly filled last line counts as a line: 33 bytes at 16 a line make 3. The remainder is
// tested apart, so nothing is added to size and a huge one cannot overflow.
int64_t HexLineCount(int64_t size, int32_t bytesPerLine) {
  if (size <= 0 || bytesPerLine <= 0) return 0;
  return size / bytesPerLine + (size % bytesPerLine > 0 ? 1 : 0);
}

// ---- browser

TATBHexView::TATBHexView(TInteractiveTreeView* owner) : FOwner(owner), FSubItems(new TStringList()) {}

// NodeSubItems hands out this same list, so callers must not free it or keep it beyond the
// browser's life.
TATBHexView::~TATBHexView() { delete FSubItems; }

void TATBHexView::SetPositionBase(int64_t v) {
  FPositionBase = v;
  Forget();
}

void TATBHexView::SetSize(int64_t v) {
  FSize = std::max<int64_t>(0, v);
  Forget();
}

void TATBHexView::SetBytes(int32_t v) {
  // At least 1, because NodeID and the window's code divide by the line length.
  FBytes = std::max(1, v);
  Forget();
}

void TATBHexView::SetStream(TStream* v) {
  FStream = v;
  Forget();
}

void TATBHexView::GoToTopNode() { FPositionOffset = 0; }

void TATBHexView::GoToNode(TObject* nodeID) {
  // FPositionOffset is the cursor: a byte offset from the page's start, with -1 for no node. IDs
  // count rows from 1, so row 3 at 16 bytes a line is offset 32.
  FPositionOffset = nodeID && NodeExists(nodeID) ? (KOf(nodeID) - 1) * FBytes : -1;
}

bool TATBHexView::HasNextSibling() {
  // Two limits apply, the stream's end and the page's last row. With 40 bytes at 16 a line and
  // base 0, offset 16 has a next line at 32, but 32 has none since 48 is past the end; with FRows
  // at 2, offset 16 has none either.
  return FPositionOffset >= 0 && FPositionOffset + FPositionBase + FBytes < FSize &&
         FPositionOffset + FBytes < static_cast<int64_t>(FBytes) * FRows;
}

// Stepping past the last line leaves the cursor on no node, which ends a walk over the siblings.
void TATBHexView::GoToNextSibling() { FPositionOffset = HasNextSibling() ? FPositionOffset + FBytes : -1; }

bool TATBHexView::HasPrevSibling() { return FPositionOffset >= FBytes; }

void TATBHexView::GoToPrevSibling() { FPositionOffset = FPositionOffset >= FBytes ? FPositionOffset - FBytes : -1; }

// A row exists when it lies on the page and its first byte is in the stream, so a partly filled
// last line is included.
bool TATBHexView::NodeExists(TObject* nodeID) {
  const int64_t k = KOf(nodeID);
  if (k <= 0 || k > FRows) return false;
  const int64_t o = (k - 1) * FBytes;
  return FPositionBase + o < FSize;
}

TObject* TATBHexView::NodeID() { return FPositionOffset < 0 ? nullptr : IDOf(FPositionOffset / FBytes + 1); }

// With no current node this gives the page's first offset.
String TATBHexView::NodeName() { return HexOffsetText(FPositionBase + std::max<int64_t>(0, FPositionOffset)); }

// Reads the line under the cursor and keeps its two texts until another line is asked for, so
// asking for the hex and then the text column costs one read. The returned list is filled anew for
// the next line, so its strings must be used before the cursor moves on.
TStrings* TATBHexView::NodeSubItems() {
  if (FPositionOffset < 0 || !FStream) return nullptr;
  const int64_t at = FPositionBase + FPositionOffset;
  if (at < 0 || at >= FSize) return nullptr;
  if (at == FReadAt) return FSubItems;
  // The last line may be short: with 40 bytes at 16 a line, offset 32 has 8.
  const int32_t count = static_cast<int32_t>(std::min<int64_t>(FBytes, FSize - at));
  std::vector<uint8_t> line(static_cast<size_t>(count));
  // The stream is shared with the imager and with saving, which move its position, so it is set
  // before the read.
  FStream->SetPosition(at);
  ++FReadCount;
  // Only the bytes really delivered are turned into text; a negative result counts as none.
  const int32_t got = static_cast<int32_t>(std::clamp<int64_t>(FStream->Read(line.data(), count), 0, count));
  FSubItems->Clear();
  FSubItems->Add(HexBytesText(line.data(), got));
  FSubItems->Add(HexCharsText(line.data(), got));
  // Set last, so that if Read throws, FReadAt and the texts still belong together for the former
  // line.
  FReadAt = at;
  return FSubItems;
}

bool TATBHexView::GetNodeSelected() { return FPositionOffset >= 0 && FPositionOffset == FSelected; }

void TATBHexView::SetNodeSelected(bool value) {
  // The selection is one offset within the page, not within the stream. Passing false clears it
  // whichever line the cursor is on.
  FSelected = value ? FPositionOffset : -1;
  if (FOwner) FOwner->InvalidateBitmap();
}

int TATBHexView::SelectedCount() { return FSelected >= 0 ? 1 : 0; }

void TATBHexView::SelectNone() {
  FSelected = -1;
  if (FOwner) FOwner->InvalidateBitmap();
}

// Row numbers start at 1 again on each page. With 100 bytes at 16 a line and the base at 64, 36
// bytes are left, so at most 3 rows are listed even if the page has room for 20.
void TATBHexView::EnumerateVisibleNodesFromRoots(TObjectList* dest) {
  if (FSize <= 0) return;
  // The lines left from the page base, so that the last page lists no line past the end.
  const int64_t lines = HexLineCount(FSize - std::min(FSize, std::max<int64_t>(0, FPositionBase)), FBytes);
  const int64_t n = std::min<int64_t>(lines, FRows);
  for (int64_t k = 1; k <= n; ++k) dest->Add(IDOf(k));
}

// ---- view

TITVHexView::TITVHexView(TComponent* owner) : TInteractiveTreeView(owner), FBrowser(new TATBHexView(this)) {
  try {
    SetUp();
  } catch (...) {
    // Refused partway (no memory): no destructor of this class runs, so the browser goes here.
    SetBrowser(nullptr);
    // The view is detached before the delete, so the base class does not meet a freed browser
    // while it is destroyed.
    delete FBrowser;
    throw;
  }
}

void TITVHexView::SetUp() {
  Font()->SetName(u"Consolas");
  Font()->SetSize(11);
  Font()->SetPitch(fpFixed);
  SetRowHeight(kRowHeight);
  SetHeaderHeight(kRowHeight);
  SetOptions(ITVOptionBit(itvFullRowSelect) | ITVOptionBit(itvHideRoot) | ITVOptionBit(itvHideBaseConnector) |
             ITVOptionBit(itvGridLines) | ITVOptionBit(itvGridColumns));
  for (const char16_t* caption : {u"Offset", u"Hexa", u"Text"}) {
    TITVColumn* column = Columns()->Add(caption, kOffsetWidth, taCenter, iskNoSort);
    column->SetAlignment(taCenter);
  }
  Columns()->GetItems(0)->SetTextColor(static_cast<TColor>(64 | (64 << 8) | (64 << 16)));
  Columns()->GetItems(1)->SetTextColor(static_cast<TColor>(96 << 16));
  SetBrowser(FBrowser);
  // Must come last: it measures the font set above and sizes the second and third columns by their
  // index.
  SetBytes(16);
}

TITVHexView::~TITVHexView() {
  // Detached first for the same reason as in the constructor; the browser belongs to this class,
  // not to the base.
  SetBrowser(nullptr);
  delete FBrowser;
}

void TITVHexView::MeasureCharWidth() {
  // Measured at the view's resolution, kept in design units: the view scales column widths itself.
  const int32_t ppi = std::max(1, CurrentPPI());
  TFont font;
  font.Assign(Font());
  // Works on a copy, so the view's own font keeps its height.
  font.SetHeight(font.Height() * ppi / std::max(1, font.PixelsPerInch()));
  const QFontMetricsF metrics(font.ToQFont());
  const double w = metrics.horizontalAdvance(QStringLiteral("0123456789")) / 10.0;
  // Back to 96 dots an inch: at 144, an advance of 12 pixels becomes 12 * 96 / 144 = 8 units.
  FCharWidth = static_cast<float>(w * 96.0 / ppi);
  // A font without usable metrics would give columns of no width, so 8 units stand in.
  if (FCharWidth <= 0) FCharWidth = 8;
}

void TITVHexView::SetBytes(int32_t val) {
  FBrowser->SetBytes(val);
  MeasureCharWidth();
  // Read back from the browser, which may have raised the value to 1.
  const int32_t bytes = FBrowser->Bytes();
  // The text has 3 * bytes + 1 characters, and one more is left as margin. With 16 bytes and a
  // character width of 8, the hex column is 50 * 8 = 400 units and the text column 18 * 8 = 144.
  Columns()->GetItems(1)->SetWidth(static_cast<int32_t>(std::lround((3.0 * bytes + 2) * FCharWidth)));
  Columns()->GetItems(2)->SetWidth(static_cast<int32_t>(std::lround((bytes + 2.0) * FCharWidth)));
  InvalidateBitmap();
}

// Returns offset, hex and text separated by tabs, or an empty string with no selection. The
// browser has a single cursor, which the view uses too, so it is moved under a guard and put back
// before returning.
String TITVHexView::SelectedLineText() {
  if (FBrowser->Selected() < 0) return String();
  TNodeCursorGuard guard(FBrowser);
  FBrowser->GoToNode(TATBHexView::IDOf(FBrowser->Selected() / FBrowser->Bytes() + 1));
  String text;
  if (FBrowser->NodeID()) {
    text = FBrowser->NodeName();
    for (int i = 0; i < 2; ++i) text += u'\t' + FBrowser->GetNodeSubItem(i);
  }
  guard.Restore();
  return text;
}

// ---- the wheel over the window

// Watches the application's input: a wheel turned over a widget of this window pages the stream
// (and goes no further); wheels over other windows are left to them.
class THexViewWheelFilter : public QObject {
 public:
  explicit THexViewWheelFilter(THexView* view) : FView(view) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    // The filter sees every event of the application, so the cheap test on the type comes first.
    if (e->type() != QEvent::Wheel) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    QWidget* window = FView->Widget();
    // Accepts the window itself and the widgets inside it; returning false leaves the event to its
    // normal receiver.
    if (!w || !window || (w != window && !window->isAncestorOf(w))) return false;
    const auto* we = static_cast<QWheelEvent*>(e);
    return FView->ApplicationWheel(we->angleDelta().y());
  }

 private:
  THexView* FView;
};

// ---- window

THexView::THexView(TComponent* owner) : TForm(owner) {
  Font()->SetName(u"Segoe UI");
  Font()->SetHeight(-12);
  SetBounds(Left(), Top(), 616, 435);
  // Lets the form's KeyDown see keys before the view, which holds only one page and could not
  // scroll past it.
  SetKeyPreview(true);
  FormCreate(this);
}

THexView::~THexView() {
  // The filter points back to this window, so it is taken out before the window goes. The
  // application object may already be gone at shutdown.
  if (FWheelFilter && qApp) qApp->removeEventFilter(FWheelFilter.get());
  // A stream passed without the owning option stays the caller's to free.
  if (FOptions & HexViewOptionBit(hvoOwnsPassedDataStream)) delete FDataStream;
  FDataStream = nullptr;
}

// Builds the window's parts in order of need: images, the actions that use them, the menu made
// from the actions, then the bar and the view. The event handlers come last because FormResize
// uses both the bar and the view.
void THexView::FormCreate(TObject*) {
  ImageList = new TSIImageList(this);
  ImageList->SetStandardImages(u"Sb_Std_Goto,Sb_Std_Copy,Sb_Draw_Picture,SB_STD_OPEN,SB_STD_SAVE");
  ImageList->Loaded();

  ActionList1 = new TActionList97(this);
  ActionList1->SetImages(ImageList);
  // The image number is an index into the list above, with -1 for none, so a change to that list
  // must keep the order.
  auto action = [this](const String& caption, int32_t image, std::function<void(TObject*)> execute) {
    return ActionList1->AddAction(this, caption, std::move(execute), String(), scNone, image);
  };
  ACGoTo = action(u"Atteindre...", 0, [this](TObject* s) { ACGoToExecute(s); });
  ACGoTo->SetShortCut(ShortCut('G', ssCtrl));
  ACView16 = action(u"16 octets", -1, [this](TObject* s) { ACView16Execute(s); });
  ACView16->SetChecked(true);
  ACView32 = action(u"32 octets", -1, [this](TObject* s) { ACView32Execute(s); });
  ACCopy = action(u"Copier la ligne", 1, [this](TObject* s) { ACCopyExecute(s); });
  ACHexImager = action(u"HexImager...", 2, [this](TObject* s) { ACHexImagerExecute(s); });
  ACOpen = action(u"Ouvrir...", 3, [this](TObject* s) { ACOpenExecute(s); });
  ACSave = action(u"Enregistrer...", 4, [this](TObject* s) { ACSaveExecute(s); });
  ACSoftwareUpdate = action(u"Software Update...", -1, [this](TObject* s) { ACSoftwareUpdateExecute(s); });

  PopupMenu1 = new TPopupMenu97(this);
  PopupMenu1->SetImages(ImageList);
  auto item = [this](TMenuItem* parent, TAction* a, const String& caption = String()) {
    return PopupMenu1->AddActionItem(parent, a, caption);
  };
  TMenuItem* root = PopupMenu1->Items();
  MIGoTo = item(root, ACGoTo);
  MIView = item(root, nullptr, u"Vue...");
  MIView16 = item(MIView, ACView16);
  MIView32 = item(MIView, ACView32);
  MICustomWidth = item(MIView, nullptr, u"Personnaliser...");
  MICustomWidth->OnClick = [this](TObject* s) { MICustomWidthClick(s); };
  // One group of radio items, so the three widths exclude each other; CheckWidthItem sets the
  // marks.
  for (TMenuItem* mi : {MIView16, MIView32, MICustomWidth}) {
    mi->SetRadioItem(true);
    mi->SetGroupIndex(1);
  }
  MICopy = item(root, ACCopy);
  MIHexImager = item(root, ACHexImager);
  item(root, nullptr, u"-");
  MIOpen = item(root, ACOpen);
  MISave = item(root, ACSave);
  MISoftwareUpdateSeparator = item(root, nullptr, u"-");
  MISoftwareUpdate = item(root, ACSoftwareUpdate);
  // Visible only once a host has configured an update source (this program never does).
  MISoftwareUpdateSeparator->SetVisible(IsUpdateSourceSet());
  ACSoftwareUpdate->SetVisible(IsUpdateSourceSet());

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->SetFilter(u"Tous fichiers (*.*)|*.*");
  OpenDialog1->SetOptions(OpenDialog1->Options() | ofFileMustExist);
  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->SetFilter(u"Tous fichiers (*.*)|*.*");
  SaveDialog1->SetOptions(SaveDialog1->Options() | ofPathMustExist);

  SBFilePosition = new TScrollBar(this);
  SBFilePosition->SetKind(sbVertical);
  SBFilePosition->SetParent(this);
  SBFilePosition->SetWidth(22);
  SBFilePosition->SetAlign(alRight);
  SBFilePosition->SetParams(0, 0, 0);
  // Connected after the first SetParams, because the handler leads to MovePage, which needs the
  // view made below.
  SBFilePosition->OnChange = [this](TObject* s) { SBFilePositionChange(s); };

  VG = new TITVHexView(this);
  VG->SetParent(this);
  VG->SetAlign(alClient);
  VG->SetPopupMenu(PopupMenu1);

  OnResize = [this](TObject* s) { FormResize(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  FWheelFilter = std::make_unique<THexViewWheelFilter>(this);
  qApp->installEventFilter(FWheelFilter.get());
}

String THexView::CaptionFor(int64_t size, const String& title) {
  String caption = u"HexView - ";
  if (!title.empty()) caption += title + u" - ";
  return caption + FormatByteSize(size, u"B");
}

void THexView::SetCaptionFor(const String& title) { SetCaption(CaptionFor(FDataStream ? FDataStream->Size() : 0, title)); }

// Shows the window and returns while it stays open, so a stream that is not handed over by the
// owning option must outlive its use here. The imager gets the new stream before ResetView, since
// moving the page makes it draw.
void THexView::Execute(TStream* dataStream, THexViewOptions options, const String& title) {
  FOptions = options;
  FDataStream = dataStream;
  SetCaptionFor(title);
  if (FImager) FImager->SetStream(FDataStream);
  ResetView();
  MovePage(0, true);
}

int64_t THexView::LineCount() const { return HexLineCount(FDataStream ? FDataStream->Size() : 0, VG->Bytes()); }

// Brings the browser, the selection, the bar and the window's size in line with the current stream
// and line width. FPageLine is only pulled back if it lies past the end, so callers go to page 0
// afterwards themselves.
void THexView::ResetView() {
  TATBHexView* browser = VG->HexBrowser();
  browser->SetSize(FDataStream ? FDataStream->Size() : 0);
  browser->SetStream(FDataStream);
  VG->SetSelectedID(nullptr);
  browser->SelectNone();
  UpdateScrollRange();
  VG->InvalidateBitmap();
  Show();
  // After Show, because the frame's width can only be measured on a visible window.
  ApplyWindowSize(true);
}

void THexView::UpdateScrollRange() {
  const int32_t ppi = std::max(1, VG->CurrentPPI());
  const int32_t rowHeight = std::max(1, kRowHeight * ppi / 96);
  const int32_t rows = std::max(0, (VG->ClientHeight() - kRowHeight * ppi / 96) / rowHeight);
  const int64_t lines = LineCount();
  // The bar counts in 32 bits, so very long streams get several lines a step. 5,000,000,000 lines
  // need 3 lines a step, rounded up, which gives 1,666,666,667 steps and a maximum of
  // 1,666,666,666.
  FLinesPerStep = lines > kMaxBarSteps ? (lines + kMaxBarSteps - 1) / kMaxBarSteps : 1;
  const int64_t steps = (lines + FLinesPerStep - 1) / FLinesPerStep;
  const int32_t max = static_cast<int32_t>(std::max<int64_t>(0, steps - 1));
  // While this is set, SBFilePositionChange ignores the bar, so changes made by code do not move
  // the page a second time.
  FMovingBar = true;
  SBFilePosition->SetParams(std::min(SBFilePosition->Position(), max), 0, max);
  SBFilePosition->SetPageSize(std::max(1, rows));
  FMovingBar = false;
  // A shorter stream or longer lines can leave the page past the end; it then goes back to the
  // last line.
  if (FPageLine > std::max<int64_t>(0, lines - 1)) MovePage(std::max<int64_t>(0, lines - 1), true);
}

void THexView::MovePage(int64_t line, bool moveBar) {
  const int64_t lines = LineCount();
  FPageLine = std::clamp<int64_t>(line, 0, std::max<int64_t>(0, lines - 1));
  if (moveBar) {
    FMovingBar = true;
    SBFilePosition->SetPosition(static_cast<int32_t>(FPageLine / FLinesPerStep));
    FMovingBar = false;
  }
  const int64_t base = FPageLine * VG->Bytes();
  VG->HexBrowser()->SetPositionBase(base);
  VG->InvalidateBitmap();
  if (FImager) {
    FImager->SetPosition(base);
    FImager->RefreshBitmap();
  }
}

void THexView::SetPageLine(int64_t line) { MovePage(line, true); }

void THexView::SBFilePositionChange(TObject*) {
  if (FMovingBar) return;
  // Widened before multiplying, as the line number can exceed 32 bits.
  MovePage(static_cast<int64_t>(SBFilePosition->Position()) * FLinesPerStep, false);
}

void THexView::FormResize(TObject*) { ApplyWindowSize(false); }

// Fits the window to its columns and derives the page's row count from its height. With reset the
// width returns to the fitted one; without it, the user's width is kept within the limits.
void THexView::ApplyWindowSize(bool reset) {
  const int32_t ppi = std::max(1, VG->CurrentPPI());
  int32_t columns = 0;
  for (int i = 0; i < VG->Columns()->Count(); ++i) columns += VG->Columns()->GetItems(i)->Width();
  // The client follows the columns (Qt sizes the client area: no frame terms).
  const int32_t width = ppi * (columns + 8) / 96 + SBFilePosition->Width();
  // Room for eight rows and the header, 180 pixels at 96 dots an inch.
  const int32_t minHeight = ppi * (8 * kRowHeight + kRowHeight) / 96;
  // The width is fixed to the columns' while they fit the work area. Wider lines (up to 64 bytes)
  // would make a window wider than the screen: it then opens as wide as the work area and may be
  // narrowed down to the offsets, and the view scrolls sideways to the other columns.
  QWidget* w = Widget();
  const TRect area = Screen ? Screen->WorkAreaRectAt(TPoint{Left() + Width() / 2, Top() + Height() / 2}) : TRect{};
  const int32_t frame = w->isVisible() ? std::max(0, w->frameGeometry().width() - w->width()) : 0;
  const int32_t room = area.IsEmpty() ? width : std::max(1, area.Width() - frame);
  const int32_t fitted = std::min(width, room);
  const int32_t narrowest = width <= room ? width : std::min(fitted, ppi * (kOffsetWidth + 8) / 96 + SBFilePosition->Width());
  w->setMinimumWidth(narrowest);
  w->setMaximumWidth(width);
  w->setMinimumHeight(std::min(minHeight, area.IsEmpty() ? minHeight : area.Height()));
  const int32_t newWidth = reset ? fitted : std::clamp(Width(), narrowest, width);
  // Skipped when the size already fits, so the resize event that SetBounds may raise does not
  // start another round.
  if (Width() != newWidth || Height() < minHeight) SetBounds(Left(), Top(), newWidth, std::max(Height(), minHeight));
  // A window's own bounds do not lay its children out: the view and the bar follow the width now.
  Realign();
  // Only whole rows count, after the header and 2 units: a height of 435 gives 413 / 20 = 20 rows.
  const int32_t rows = std::max(0, (VG->Height() * 96 / ppi - kRowHeight - 2) / kRowHeight);
  VG->HexBrowser()->SetRows(rows);
  // The wheel moves by this value too, so one notch turns a page.
  SBFilePosition->SetLargeChange(std::max(1, rows));
  UpdateScrollRange();
  VG->InvalidateBitmap();
}

bool THexView::ApplicationWheel(int32_t wheelDelta) {
  // A notch is 120, so -120 with 20 rows moves the bar 20 steps down. Multiplying first keeps
  // small turns alive: a delta of 30 still moves 5 steps, while one of 5 moves none.
  const int32_t lines = SBFilePosition->LargeChange() * wheelDelta / 120;
  SBFilePosition->SetPosition(SBFilePosition->Position() - lines);
  return true;
}

// The menu's shortcuts come first, then scrolling, then the base class. Setting the key to 0 marks
// it as used. The mask drops mouse buttons from shift, which would spoil the comparisons.
void THexView::KeyDown(uint16_t& key, TShiftState shift) {
  if (key != 0 && PopupMenu1->IsShortCut(ShortCut(key, shift & (ssShift | ssCtrl | ssAlt)))) {
    key = 0;
    return;
  }
  if (key != 0 && ScrollByKey(key, shift & (ssShift | ssCtrl | ssAlt))) {
    key = 0;
    return;
  }
  TForm::KeyDown(key, shift);
}

bool THexView::ScrollByKey(uint16_t key, TShiftState shift) {
  // The view lists one page; the keys move through the whole stream. Down and Page Down past the
  // page's last row, Up and Page Up past its first, Ctrl+End and Ctrl+Home scroll the page, and
  // the selection keeps its row of the view where the stream allows.
  const int64_t lines = LineCount();
  const int64_t selected = VG->HexBrowser()->Selected();
  // Without a selection there is no row to move from, so only the Ctrl keys work then.
  if (lines <= 0 || (selected < 0 && shift != ssCtrl)) return false;
  // Page Up and Page Down move one line less than this, so that a line of the former page stays in
  // view, but by at least one line.
  const int64_t rows = std::max(1, VG->HexBrowser()->Rows());
  const int64_t row = std::max<int64_t>(0, selected) / VG->Bytes();
  const int64_t current = FPageLine + row;
  int64_t target;
  if (shift == 0 && key == VK_DOWN)
    target = current + 1;
  else if (shift == 0 && key == VK_UP)
    target = current - 1;
  else if (shift == 0 && key == VK_NEXT)
    target = current + std::max<int64_t>(1, rows - 1);
  else if (shift == 0 && key == VK_PRIOR)
    target = current - std::max<int64_t>(1, rows - 1);
  else if (shift == ssCtrl && key == VK_END)
    target = lines - 1;
  else if (shift == ssCtrl && key == VK_HOME)
    target = 0;
  else
    return false;
  target = std::clamp<int64_t>(target, 0, lines - 1);
  int64_t page = FPageLine;
  if (target >= page + rows)
    page = std::min(target - row, std::max<int64_t>(0, lines - rows));
  else if (target < page)
    page = std::max<int64_t>(0, target - row);
  if (page != FPageLine) MovePage(page, true);
  // After MovePage, since the row is counted from the new FPageLine.
  VG->SetSelectedID(TATBHexView::IDOf(target - FPageLine + 1));
  return true;
}

// ---- actions

String THexView::GoToPreset() const { return u"$" + IntToHex(static_cast<uint64_t>(FPageLine * VG->Bytes()), 4); }

bool THexView::ParsePosition(const String& text, int64_t& value) { return TryStrToInt64(text, value); }

void THexView::ACGoToExecute(TObject*) {
  String answer = GoToPreset();
  if (!InputQuery(u"Atteindre...", u"Indiquez la position en octets", answer)) return;
  int64_t value = 0;
  const int64_t size = FDataStream ? FDataStream->Size() : 0;
  // The last valid position is size - 1; an empty stream accepts none.
  if (!ParsePosition(answer, value) || value < 0 || value >= size) {
    ShowInformation(u"Position incorrecte");
    return;
  }
  SetPageLine(value / VG->Bytes());
  VG->SetSelectedID(TATBHexView::IDOf(1));
}

void THexView::CheckWidthItem(TMenuItem* item) {
  ACView16->SetChecked(item == MIView16);
  ACView32->SetChecked(item == MIView32);
  // The custom width has no action behind it, so the mark goes on the menu item itself.
  MICustomWidth->SetChecked(item == MICustomWidth);
}

// FPageLine counts lines of the old length, so the view returns to the stream's start instead of
// keeping a number that now means another offset. The columns get their new widths before
// ResetView, which sizes the window by them.
void THexView::SetBytesPerLine(int32_t bytes, TMenuItem* item) {
  CheckWidthItem(item);
  VG->SetBytes(bytes);
  ResetView();
  MovePage(0, true);
}

void THexView::ACView16Execute(TObject*) { SetBytesPerLine(16, MIView16); }

void THexView::ACView32Execute(TObject*) { SetBytesPerLine(32, MIView32); }

void THexView::MICustomWidthClick(TObject*) {
  String answer = IntToStr(VG->Bytes());
  if (!InputQuery(u"Largeur personnalisée", u"Saisissez le nombre d'octets (1 à 64)", answer)) return;
  int value = 0;
  if (!TryStrToInt(answer, value) || value < 1 || value > 64) {
    ShowErrorMessage(u"Valeur incorrecte!");
    return;
  }
  SetBytesPerLine(value, MICustomWidth);
}

void THexView::ACCopyExecute(TObject*) { Clipboard()->SetAsText(VG->SelectedLineText()); }

void THexView::ACHexImagerExecute(TObject*) {
  // Made once and kept until the window closes, so its settings last while it is only hidden.
  if (!FImager) FImager = new THexImager(this);
  ACHexImager->SetChecked(true);
  FImager->SetStream(FDataStream);
  FImager->SetPosition(FPageLine * VG->Bytes());
  FImager->Show();
  // After Show, so that the picture is drawn to the size of the visible paint box; hiding had
  // freed the former one.
  FImager->RefreshBitmap();
}

void THexView::ACOpenExecute(TObject*) {
  if (!OpenDialog1->Execute()) return;
  const String fileName = OpenDialog1->FileName();
  // Opened first: a file that cannot be opened leaves the current stream on show.
  auto* stream = new TFileStream(fileName, fmOpenRead | fmShareDenyNone);
  // The browser and the imager still hold the old pointer here, so nothing may read through them
  // until SetStream and ResetView have replaced it.
  if (FOptions & HexViewOptionBit(hvoOwnsPassedDataStream)) delete FDataStream;
  FDataStream = stream;
  // The new stream belongs to the window whatever Execute was told. Set after the delete above,
  // which must still go by the old stream's option.
  FOptions |= HexViewOptionBit(hvoOwnsPassedDataStream);
  if (FImager) FImager->SetStream(FDataStream);
  ResetView();
  MovePage(0, true);
  SetCaptionFor(fileName);
}

void THexView::ACSaveExecute(TObject*) {
  if (!FDataStream || !SaveDialog1->Execute()) return;
  // Reached only with a stream and a confirmed dialog; otherwise nothing is written.
  SaveStreamToFile(SaveDialog1->FileName(), FDataStream);
}

void THexView::ACSoftwareUpdateExecute(TObject*) { CheckForUpdateWithGUI(String()); }

void THexView::FormClose(TObject*, TCloseAction& action) {
  if (FOptions & HexViewOptionBit(hvoFreeFormOnClose)) action = caFree;
  if (FOptions & HexViewOptionBit(hvoOwnsPassedDataStream)) {
    // Detached before the delete, because the view may still paint while the window closes; with
    // size 0 no row exists.
    VG->HexBrowser()->SetStream(nullptr);
    VG->HexBrowser()->SetSize(0);
    delete FDataStream;
    FDataStream = nullptr;
    // Cleared with the pointer, so the destructor does not free the stream again.
    FOptions &= static_cast<THexViewOptions>(~HexViewOptionBit(hvoOwnsPassedDataStream));
  }
  if (FImager) {
    ACHexImager->SetChecked(false);
    // The imager holds the same stream pointer, so it does not outlive the closing; the next use
    // of its command makes a new one.
    delete FImager;
    FImager = nullptr;
  }
}

}  // namespace vt
