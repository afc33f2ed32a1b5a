// The interactive custom control: cached rendering, hit areas, clicks and long clicks by the
// clock, capture, hints, auto-repeat, the drawing routines on the paint bitmap, the scroll bar
// and its menu. Input goes straight to the control's virtual methods (and, for the double
// click, through the widget bridge); the cursor and the clock go through their seams.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>

#include "GuiTestSupport.h"
#include "Libraries/CInteractiveCustomControl.h"
#include "Libraries/DInteractiveCustomControl.h"
#include "Libraries/UBitmapScanline.h"
#include "Libraries/UStringsHierarchicalWriter.h"
#include "platform/rtl/DateUtils.h"

using namespace vt;
using namespace vt::test;

namespace {

TDateTime gClock = 1.0;
TDateTime TestClock() { return gClock; }
constexpr double kMs = 1.0 / 86400000.0;

struct TClockSeam {
  TClockSeam() {
    gClock = 1.0;
    SetClock(&TestClock);
  }
  ~TClockSeam() { SetClock(nullptr); }
};

// Logs every hook and every area event; RenderToCache calls OnRender to add areas.
class TLogICC : public TInteractiveCustomControl {
 public:
  using TInteractiveCustomControl::TInteractiveCustomControl;
  using TInteractiveCustomControl::AddArea;
  using TInteractiveCustomControl::AddHorzScrollBar;
  using TInteractiveCustomControl::AddPlusMinusButton;
  using TInteractiveCustomControl::AddResizeArea;
  using TInteractiveCustomControl::AddSquareArea;
  using TInteractiveCustomControl::AddTextButton;
  using TInteractiveCustomControl::AddVertScrollBar;
  using TInteractiveCustomControl::AreaAt;
  using TInteractiveCustomControl::CachePixelsKept;
  using TInteractiveCustomControl::CreateDragImageForm;
  std::vector<std::string> Log;
  std::function<void()> OnRender;
  int Renders = 0;

  void RenderToCache(TCanvas*, TBMPWRRenderer*) override {
    ++Renders;
    if (OnRender) OnRender();
  }
  std::string Name(TICCArea* a) { return std::to_string(a->Tag()); }
  void AreaMouseDown(TICCArea* a) override { Log.push_back("AreaMouseDown " + Name(a)); }
  void AreaClick(TICCArea* a) override { Log.push_back("AreaClick " + Name(a)); }
  void AreaLongClick(TICCArea* a) override { Log.push_back("AreaLongClick " + Name(a)); }
  void BackgroundMouseDown() override { Log.push_back("BackgroundMouseDown"); }
  void AreaDblClick(TICCArea* a) override { Log.push_back("AreaDblClick " + Name(a)); }
  void AreaRightClick(TICCArea* a, bool&) override { Log.push_back("AreaRightClick " + Name(a)); }
  void BackgroundRightClick(bool&) override { Log.push_back("BackgroundRightClick"); }
};

class TLogArea : public TICCSquareArea {
 public:
  TLogArea(TLogICC* owner, int tag, TRect r, bool opaque = false) : TICCSquareArea(owner), FLog(&owner->Log) {
    SetTag(tag);
    SetRect(r);
    SetMouseOpaque(opaque);
  }
  ~TLogArea() override {
    if (Destroyed) *Destroyed = true;
  }
  void DoMouseEnter() override {
    TICCSquareArea::DoMouseEnter();
    Add("enter");
  }
  void DoMouseLeave() override {
    TICCSquareArea::DoMouseLeave();
    Add("leave");
  }
  void DoMouseMove(int32_t, int32_t) override { Add("move"); }
  void DoMouseDown(int32_t x, int32_t y) override {
    TICCSquareArea::DoMouseDown(x, y);
    Add("down");
    if (CaptureOnDown) CaptureMouse();
  }
  void DoMouseUp(int32_t, int32_t) override {
    Add("up");
    if (ReleaseOnUp) ReleaseMouse();
  }
  void DoRightClick(int32_t, int32_t, bool& allow) override {
    Add("right");
    if (RefusePopup) allow = false;
  }
  void DoDblClick(bool&) override { Add("dbl"); }
  void DoCustomPaint(TCanvas*, TBMPWRRenderer*) override { ++Paints; }

  bool CaptureOnDown = false, ReleaseOnUp = false, RefusePopup = false;
  bool* Destroyed = nullptr;
  int Paints = 0;

 private:
  void Add(const std::string& what) { FLog->push_back(std::to_string(Tag()) + " " + what); }
  std::vector<std::string>* FLog;
};

struct TFixture {
  TForm* Form;
  TLogICC* Control;
  TClockSeam Clock;
  TPoint Cursor;
  explicit TFixture(bool show = true) {
    Form = new TForm(nullptr);
    Form->SetBounds(50, 50, 300, 250);
    Control = new TLogICC(Form);
    Control->SetBounds(10, 10, 200, 150);
    Control->SetParent(Form);
    if (show) {
      Form->Show();
      RunLoopUntil([&] { return Control->Showing(); });
    }
  }
  ~TFixture() {
    SetCursorPosForTest(nullptr);
    delete Form;
  }
  // Puts the cursor at a client point of the control.
  void At(int x, int y) {
    Cursor = Control->ClientToScreen({x, y});
    SetCursorPosForTest(&Cursor);
  }
  void Render() { Control->Paint(); }
  void Click(int x, int y, int releaseX, int releaseY, double ms) {
    At(x, y);
    Control->MouseDown(mbLeft, ssLeft, x, y);
    gClock += ms * kMs;
    At(releaseX, releaseY);
    Control->MouseUp(mbLeft, 0, releaseX, releaseY);
  }
};

// The control's cache bitmap as an image (bytes b, g, r, a).
QImage CacheImage(TInteractiveCustomControl* c) {
  TBitmap* b = c->CacheBitmap();
  return QImage(static_cast<const uchar*>(b->ScanLine(0)), b->Width(), b->Height(), b->BytesPerLine(),
                QImage::Format_ARGB32)
      .copy();
}

}  // namespace

// The cache is rendered once per InvalidateBitmap burst; a call during the render asks one more.
TEST(InteractiveCustomControl, RendersOnlyWhenDirty) {
  TFixture t(false);
  t.Render();
  EXPECT_EQ(t.Control->Renders, 1);
  EXPECT_FALSE(t.Control->CacheBitmapIsDirty());
  t.Render();
  EXPECT_EQ(t.Control->Renders, 1);  // a plain repaint copies the cache
  t.Control->InvalidateBitmap();
  t.Control->InvalidateBitmap();
  t.Render();
  EXPECT_EQ(t.Control->Renders, 2);
  EXPECT_EQ(t.Control->CacheBitmap()->Width(), 200);
  EXPECT_EQ(t.Control->CacheBitmap()->Height(), 150);
  t.Control->OnRender = [&] {
    if (t.Control->Renders == 3) t.Control->InvalidateBitmap();
  };
  t.Control->InvalidateBitmap();
  t.Render();
  EXPECT_TRUE(t.Control->CacheBitmapIsDirty());
  t.Render();
  EXPECT_EQ(t.Control->Renders, 4);
  t.Control->SetBounds(10, 10, 0, 150);
  t.Control->InvalidateBitmap();
  t.Render();  // zero width: nothing rendered
  EXPECT_EQ(t.Control->Renders, 4);
}

// A render, an area's paint or a captured area's move that raises hands the error on and leaves
// the control as before: the next render reuses no pixels of the one that failed, the area keeps
// its rectangle, and no paint bitmap stays specified.
TEST(InteractiveCustomControl, ARaisingRenderOrAreaLeavesThePaintStateAsBefore) {
  struct TFailingArea : TLogArea {
    using TLogArea::TLogArea;
    bool Fail = false;
    void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override {
      if (Fail) throw EInvalidOperation(u"cannot paint");
      TLogArea::DoCustomPaint(canvas, renderer);
    }
    void DoMouseMove(int32_t x, int32_t y) override {
      if (Fail) throw EInvalidOperation(u"cannot move");
      TLogArea::DoMouseMove(x, y);
    }
  };
  TFixture t;
  TFailingArea* area = nullptr;
  bool failRender = false;
  std::vector<bool> kept;
  t.Control->OnRender = [&] {
    kept.push_back(t.Control->CachePixelsKept());
    if (failRender) throw EInvalidOperation(u"cannot render");
    if (area) return;
    area = new TFailingArea(t.Control, 1, {10, 10, 40, 30});
    area->SetUndying(true);
    area->CaptureOnDown = true;
    t.Control->AddArea(area);
  };
  t.Render();
  t.Control->InvalidateBitmapKeepingPixels();
  failRender = true;
  EXPECT_THROW(t.Render(), EInvalidOperation);
  failRender = false;
  t.Control->InvalidateBitmapKeepingPixels();
  t.Render();
  EXPECT_EQ(kept, (std::vector<bool>{false, true, false})) << "nothing of the failed render is reused";

  TBitmap target;
  area->Fail = true;
  EXPECT_THROW(area->DrawToBitmap(&target), EInvalidOperation);
  EXPECT_EQ(area->Rect(), (TRect{10, 10, 40, 30}));
  EXPECT_EQ(t.Control->PaintBitmap(), nullptr);
  area->Fail = false;
  area->DrawToBitmap(&target);
  EXPECT_EQ(target.Width(), 30);

  t.Control->MouseDown(mbLeft, ssLeft, 15, 15);
  ASSERT_EQ(t.Control->CaptureArea(), area);
  area->Fail = true;
  EXPECT_THROW(t.Control->MouseMove(ssLeft, 20, 20), EInvalidOperation);
  EXPECT_EQ(t.Control->PaintBitmap(), nullptr);
  area->Fail = false;
  t.Control->MouseUp(mbLeft, 0, 20, 20);
}

// Areas with Right < Left or Bottom < Top are gone after the render unless Undying; an empty
// (zero-size) rectangle stays, as the edges are part of the area.
// Areas paint on 32-bit pixels only: any other bitmap given as the paint target is refused.
TEST(InteractiveCustomControl, APaintTargetOfAnotherFormatIsRefused) {
  TFixture t(false);
  TBitmap narrow(2, 2, pf24bit);
  EXPECT_THROW(t.Control->SpecifyPaintBitmap(&narrow), EAssertionFailed);
  TBitmap wide(2, 2, pf32bit);
  t.Control->SpecifyPaintBitmap(&wide);
  t.Control->SpecifyPaintBitmap(nullptr);
}

TEST(InteractiveCustomControl, DropsDegenerateAreas) {
  TFixture t(false);
  TICCArea* keptUndying = nullptr;
  t.Control->OnRender = [&] {
    if (t.Control->Renders > 1) return;
    t.Control->AddArea(new TLogArea(t.Control, 1, {10, 10, 5, 20}));
    t.Control->AddArea(new TLogArea(t.Control, 2, {10, 10, 20, 5}));
    t.Control->AddArea(new TLogArea(t.Control, 3, {10, 10, 10, 10}));
    keptUndying = t.Control->AddArea(new TLogArea(t.Control, 4, {10, 10, 5, 5}));
    keptUndying->SetUndying(true);
  };
  t.Render();
  ASSERT_EQ(t.Control->InteractiveAreasCount(), 2);
  EXPECT_EQ(t.Control->AreaAt(10, 10)->Tag(), 3);  // the kept degenerate one touches nothing
  EXPECT_EQ(static_cast<TLogArea*>(keptUndying)->Paints, 2);  // the render and the composition
  t.Control->InvalidateBitmap();
  t.Render();  // only the Undying one survives a render
  EXPECT_EQ(t.Control->InteractiveAreasCount(), 1);
}

TEST(InteractiveCustomControl, OverlappingAreasOrder) {
  struct Case {
    const char* what;
    bool upperOpaque;
    std::vector<std::string> move, press;
  };
  const Case cases[] = {
      {"transparent upper", false, {"2 enter", "2 move", "1 enter", "1 move"},
       {"2 down", "1 down", "AreaMouseDown 2", "2 up", "1 up", "AreaClick 1"}},
      {"opaque upper", true, {"2 enter", "2 move"}, {"2 down", "AreaMouseDown 2", "2 up", "AreaClick 2"}},
  };
  for (const Case& c : cases) {
    TFixture t(false);
    t.Control->OnRender = [&] {
      t.Control->AddArea(new TLogArea(t.Control, 1, {0, 0, 50, 50}));
      t.Control->AddArea(new TLogArea(t.Control, 2, {20, 20, 80, 80}, c.upperOpaque));
    };
    t.Render();
    t.Control->MouseMove(0, 30, 30);
    EXPECT_EQ(t.Control->Log, c.move) << c.what;
    t.Control->Log.clear();
    t.Click(30, 30, 30, 30, 10);
    EXPECT_EQ(t.Control->Log, c.press) << c.what;
    t.Control->Log.clear();
    t.Control->MouseMove(0, 70, 70);  // off area 1 only
    EXPECT_EQ(t.Control->Log.front(), c.upperOpaque ? "2 move" : "1 leave") << c.what;
    t.Control->Log.clear();
    t.Control->Perform(CM_MOUSELEAVE);
    EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"2 leave"})) << c.what;
  }
}

// A release at the press pixel is a click before 250 ms, a long click from 250 ms; elsewhere
// nothing; a press on no area reaches BackgroundMouseDown.
TEST(InteractiveCustomControl, ClickAndLongClickByTheClock) {
  struct Case {
    const char* what;
    int releaseX;
    double ms;
    const char* expected;
  };
  const Case cases[] = {
      {"249 ms", 10, 249, "AreaClick 1"},
      {"250 ms", 10, 250, "AreaLongClick 1"},
      {"one pixel away", 11, 10, nullptr},
  };
  for (const Case& c : cases) {
    TFixture t(false);
    t.Control->OnRender = [&] { t.Control->AddArea(new TLogArea(t.Control, 1, {0, 0, 50, 50}, true)); };
    t.Render();
    t.Click(10, 10, c.releaseX, 10, c.ms);
    std::vector<std::string> expected{"1 down", "AreaMouseDown 1", "1 up"};
    if (c.expected) expected.push_back(c.expected);
    EXPECT_EQ(t.Control->Log, expected) << c.what;
  }
  TFixture t(false);
  t.Render();
  t.Click(100, 100, 100, 100, 1);
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"BackgroundMouseDown"}));
}

// The widget's order press, release, double click, ssDouble press, release gives a click, the
// double click, and a second click (the ssDouble press records no time).
TEST(InteractiveCustomControl, DoubleClickSequence) {
  TFixture t;
  t.Control->OnRender = [&] { t.Control->AddArea(new TLogArea(t.Control, 1, {0, 0, 50, 50}, true)); };
  t.Control->Repaint();
  t.Render();
  int dblClicks = 0;
  t.Control->OnDblClick = [&](TObject*) { ++dblClicks; };
  t.At(5, 5);
  QWidget* w = t.Control->Widget();
  const QPointF at(5, 5), global(w->mapToGlobal(QPoint(5, 5)));
  const std::pair<QEvent::Type, Qt::MouseButtons> seq[] = {{QEvent::MouseButtonPress, Qt::LeftButton},
                                                           {QEvent::MouseButtonRelease, Qt::NoButton},
                                                           {QEvent::MouseButtonDblClick, Qt::LeftButton},
                                                           {QEvent::MouseButtonRelease, Qt::NoButton}};
  for (const auto& [type, buttons] : seq) {
    QMouseEvent e(type, at, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
  }
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"1 down", "AreaMouseDown 1", "1 up", "AreaClick 1", "1 dbl",
                                                      "AreaDblClick 1", "1 up", "AreaClick 1"}));
  EXPECT_EQ(dblClicks, 1);
}

// During a capture the area lives outside the list: renders leave it alone, it gets every press
// and move, and its release frees it (a plain area, from the loop) or puts it back on top.
TEST(InteractiveCustomControl, CaptureAndRelease) {
  for (const bool undying : {false, true}) {
    TFixture t;
    bool destroyed = false;
    TLogArea* area = nullptr;
    t.Control->OnRender = [&] {
      if (t.Control->Renders > 1) return;
      area = new TLogArea(t.Control, 1, {0, 0, 50, 50});
      area->CaptureOnDown = area->ReleaseOnUp = true;
      area->Destroyed = &destroyed;
      area->SetUndying(undying);
      t.Control->AddArea(area);
      t.Control->AddArea(new TLogArea(t.Control, 2, {0, 0, 200, 150}));
    };
    t.Render();
    t.Control->MouseDown(mbLeft, ssLeft, 10, 10);  // walk from the top: area 2, then 1 captures
    ASSERT_EQ(t.Control->CaptureArea(), area);
    t.Control->InvalidateBitmap();
    t.Render();  // re-created areas (none here) and the capturing one drawn last
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(t.Control->InteractiveAreasCount(), undying ? 0 : 0);
    t.Control->Log.clear();
    t.Control->MouseMove(ssLeft, 120, 120);
    EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"1 move"}));
    t.Control->Log.clear();
    t.Control->MouseUp(mbLeft, 0, 120, 120);
    EXPECT_EQ(t.Control->CaptureArea(), nullptr);
    if (undying) {
      EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"1 up"}));  // back on top, not under (120, 120)
      EXPECT_EQ(t.Control->AreaAt(10, 10), area);
    } else {
      EXPECT_FALSE(destroyed);  // freed from the loop, after its own handler returned
      RunLoopUntil([&] { return destroyed; });
      EXPECT_TRUE(destroyed);
    }
  }
}

TEST(InteractiveCustomControl, FocusLossCancelsCapture) {
  TFixture t;
  bool destroyed = false;
  t.Control->OnRender = [&] {
    auto* a = new TLogArea(t.Control, 1, {0, 0, 50, 50});
    a->CaptureOnDown = true;
    a->Destroyed = &destroyed;
    t.Control->AddArea(a);
  };
  t.Render();
  t.Control->MouseDown(mbLeft, ssLeft, 10, 10);
  ASSERT_NE(t.Control->CaptureArea(), nullptr);
  t.Control->StartAutoRepeat(500, [](TObject*) {});
  t.Control->Log.clear();
  t.Control->Perform(WM_KILLFOCUS);
  EXPECT_EQ(t.Control->CaptureArea(), nullptr);
  EXPECT_FALSE(t.Control->AutoRepeatActive());
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"1 leave"}));
  RunLoopUntil([&] { return destroyed; });
  EXPECT_TRUE(destroyed);
}

// A captured area still queued for freeing is freed with the control (ASan); a WM_USER + 1 for
// an object nobody queued is ignored.
TEST(InteractiveCustomControl, DelayedFreeing) {
  bool destroyed = false;
  {
    TFixture t(false);
    auto* a = new TLogArea(t.Control, 1, {0, 0, 5, 5});
    a->Destroyed = &destroyed;
    t.Control->DelayedFreeObject(a);
    TObject stranger;
    t.Control->Perform(WM_USER + 1, reinterpret_cast<uint64_t>(&stranger));
  }
  EXPECT_TRUE(destroyed);
}

// The same hint keeps its position while the cursor stays within a Manhattan distance of 29.
TEST(InteractiveCustomControl, HintPosition) {
  TFixture t(false);
  t.Control->SetHint(u"control");
  THintInfo info;
  auto ask = [&](int x, int y) {
    t.At(x, y);
    info = THintInfo{};
    EXPECT_EQ(t.Control->Perform(CM_HINTSHOW, 0, reinterpret_cast<int64_t>(&info)), 0);
    return info.HintPos;
  };
  const TPoint first = ask(10, 10);
  EXPECT_EQ(info.HintStr, u"control");
  EXPECT_EQ(first.Y, t.Cursor.Y + 32);
  EXPECT_EQ(info.CursorRect, (TRect{10, 10, 11, 11}));
  EXPECT_EQ(info.ReshowTimeout, 1000);
  EXPECT_EQ(ask(29, 10), first);  // 19 + 0 ... distance to the kept position
  EXPECT_EQ(ask(20, 29), first);  // 10 + 19 = 29
  const TPoint moved = ask(30, 30);  // 20 + 20 = 40
  EXPECT_EQ(moved.X, t.Cursor.X);
  t.Control->SetAreaHint(u"area");
  ask(31, 30);
  EXPECT_EQ(info.HintStr, u"area");
  EXPECT_EQ(info.HintPos.X, t.Cursor.X);  // another text moves at once
}

// The area's DoRightClick may refuse the control's popup; without a refusal it opens at the cursor.
TEST(InteractiveCustomControl, RightClickPopup) {
  TFixture t(false);
  TLogArea* area = nullptr;
  t.Control->OnRender = [&] {
    area = new TLogArea(t.Control, 1, {0, 0, 50, 50});
    t.Control->AddArea(area);
  };
  t.Render();
  TPopupMenu menu(nullptr);
  t.Control->SetPopupMenu(&menu);
  std::vector<TPoint> popups;
  TPopupMenu::PopupHook() = [&](TPopupMenu* m, TPoint at) -> TMenuItem* {
    EXPECT_EQ(m->PopupComponent(), t.Control);
    popups.push_back(at);
    return nullptr;
  };
  t.At(10, 10);
  t.Control->MouseDown(mbRight, ssRight, 10, 10);
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0], t.Cursor);
  area->RefusePopup = true;
  t.Control->MouseDown(mbRight, ssRight, 10, 10);
  t.Control->MouseDown(mbRight, ssRight, 100, 100);
  EXPECT_EQ(popups.size(), 2u);
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"1 right", "AreaRightClick 1", "1 right", "AreaRightClick 1",
                                                      "BackgroundRightClick"}));
  TPopupMenu::PopupHook() = nullptr;
}

// ---- drawing routines

namespace {

struct TPaintFixture {
  TFixture F{false};
  TBitmap Bitmap{40, 6, pf32bit};
  TPaintFixture() {
    std::memset(Bitmap.ScanLine(0), 0, static_cast<size_t>(Bitmap.BytesPerLine()) * 6);
    F.Control->SpecifyPaintBitmap(&Bitmap);
  }
  ~TPaintFixture() { F.Control->SpecifyPaintBitmap(nullptr); }
  uint32_t Px(int x, int y) { return static_cast<uint32_t*>(Bitmap.ScanLine(y))[x]; }
  std::string Row(int y) {
    std::string s;
    for (int x = 0; x < Bitmap.Width(); ++x) s += Px(x, y) ? '#' : '.';
    return s;
  }
};

}  // namespace

TEST(ICCDrawing, ClippedSpansAndPatterns) {
  TPaintFixture p;
  TInteractiveCustomControl* c = p.F.Control;
  EXPECT_EQ(c->ScanLine(-1), nullptr);
  EXPECT_EQ(c->ScanLine(6), nullptr);
  EXPECT_NE(c->ScanLine(5), nullptr);
  c->HorzPatternLine(0, 0, 32, clWhite, 0x55555555);
  EXPECT_EQ(p.Row(0), "#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.........");
  c->HorzLineFast(5, 1, -3, clWhite);
  EXPECT_EQ(p.Row(1), "######..................................");
  c->HorzLineFast(35, 2, 45, clRed);
  EXPECT_EQ(p.Row(2), "...................................#####");
  EXPECT_EQ(p.Px(39, 2), 0xFFFF0000u);
  c->HorzLineFast(0, -1, 10, clWhite);  // nothing, no write before the first row
  c->HorzPatternLine(0, -1, 10, clWhite, ~0u);
  c->VertPatternLine(3, 10, -5, clWhite, 0xFFFFFFFE);  // ends swapped and clipped; bit 0 clear
  EXPECT_EQ(p.Px(3, 0), 0u);
  EXPECT_EQ(p.Px(3, 5), 0xFFFFFFFFu);
  c->SetPixelFast(40, 0, clWhite);
  c->SetPixelFast(39, 5, clBlue);
  EXPECT_EQ(p.Px(39, 5), 0xFF0000FFu);
  c->FillRectFast({38, 3, 50, 5}, clLime);
  EXPECT_EQ(p.Row(3).substr(36), "..##");
  EXPECT_EQ(p.Row(4).substr(36), "..##");
}

TEST(ICCDrawing, FocusRectTwiceRestores) {
  TPaintFixture p;
  p.F.Control->FillRectFast({0, 0, 40, 6}, clBtnFace);
  std::vector<uint32_t> before;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 40; ++x) before.push_back(p.Px(x, y));
  p.F.Control->DrawFocusRectFast({1, 1, 30, 6});
  EXPECT_EQ(p.Px(2, 1), before[1 * 40 + 2] ^ 0x808080u);
  EXPECT_EQ(p.Px(3, 1), before[1 * 40 + 3]);
  p.F.Control->DrawFocusRectFast({1, 1, 30, 6});
  std::vector<uint32_t> after;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 40; ++x) after.push_back(p.Px(x, y));
  EXPECT_EQ(after, before);
}

// Black to white over 4 rows: 0, 63, 127, 191 per channel (never white); the alpha variant
// includes the right column and blends.
TEST(ICCDrawing, Gradients) {
  TPaintFixture p;
  p.F.Control->GradientFill(p.F.Control->PaintCanvas(), {0, 0, 3, 4}, clBlack, clWhite);
  const uint32_t grey[] = {0, 63, 127, 191};
  for (int y = 0; y < 4; ++y) EXPECT_EQ(p.Px(2, y), 0xFF000000u | grey[y] * 0x010101u) << y;
  EXPECT_EQ(p.Px(3, 0), 0u);
  p.F.Control->GradientFillFast({10, 0, 11, 2}, clWhite, clWhite);  // one pixel wide
  EXPECT_EQ(p.Px(10, 1), 0xFFFFFFFFu);
  p.F.Control->GradientFillAlpha({20, 0, 22, 1}, clWhite, clWhite, 255);
  EXPECT_EQ(p.Row(0).substr(19, 5), ".###.");
}

// ---- scroll bar

namespace {

struct TBarFixture {
  TFixture F;
  TICCScrollBar* Bar = nullptr;
  int Changes = 0;
  explicit TBarFixture(bool show = false) : F(show) {
    F.Control->OnRender = [this] {
      if (Bar) return;
      Bar = F.Control->AddVertScrollBar({0, 0, 16, 200});
      Bar->SetUndying(true);
      Bar->OnChange = [this](TObject*) { ++Changes; };
    };
    F.Control->SetBounds(10, 10, 100, 200);
    F.Render();
  }
};

}  // namespace

TEST(ICCScrollBar, ThumbGeometry) {
  TBarFixture b;
  struct Case {
    int min, max, page, pos;
    int pageA, pageB;
  };
  const Case cases[] = {
      {0, 100, 10, 0, 16, 32},     {0, 100, 10, 90, 168, 184},
      {0, 0, 10, 0, 16, 32},       // empty range: an arrow-long thumb at the track start
      {50, 10, 10, 50, 16, 32},    // inverted range
      {0, 5, 10, 0, 16, 184},      // a page larger than the range: the thumb fills the track
      {0, 1000000000, 10, 999999990, 168, 184},  // products beyond 32 bits
  };
  for (const Case& c : cases) {
    b.Bar->SetMin(c.min);
    b.Bar->SetMax(c.max);
    b.Bar->SetPageSize(c.page);
    b.Bar->SetPosition(c.pos);
    int32_t ws, a, z, range;
    b.Bar->ThumbPixels(ws, a, z, range);
    EXPECT_EQ(ws, 16);
    EXPECT_EQ(range, 200);
    EXPECT_EQ(a, c.pageA) << c.pos;
    EXPECT_EQ(z, c.pageB) << c.pos;
  }
  b.Bar->SetMax(100);
  b.Bar->SetMin(0);
  b.Bar->SetPosition(0);
  const std::pair<int, TICCScrollBarItem> hits[] = {{-1, sbiNone}, {0, sbiArrowA}, {15, sbiArrowA}, {16, sbiThumb},
                                                    {32, sbiThumbB}, {184, sbiArrowB}, {199, sbiArrowB}, {200, sbiNone}};
  for (const auto& [y, item] : hits) EXPECT_EQ(b.Bar->ItemTouched(5, y), item) << y;
}

TEST(ICCScrollBar, PositionClampsAndChanges) {
  TBarFixture b;
  b.Bar->IncPosition(200);
  EXPECT_EQ(b.Bar->Position(), 90);
  b.Bar->IncPosition(1);
  b.Bar->MoveToMax();
  EXPECT_EQ(b.Changes, 1);
  b.Bar->DecPosition(500);
  EXPECT_EQ(b.Bar->Position(), 0);
  b.Bar->MoveToMin();
  EXPECT_EQ(b.Changes, 2);
  b.Bar->SetPosition(95);  // beyond the usable range
  b.Bar->MoveToMax();
  EXPECT_EQ(b.Bar->Position(), 95);
  EXPECT_EQ(b.Changes, 2);
}

TEST(ICCScrollBar, ThumbDragPastTheEnd) {
  TBarFixture b;
  const int rendersBefore = b.F.Control->Renders;
  b.F.Control->MouseMove(0, 5, 20);
  b.F.Control->MouseDown(mbLeft, ssLeft, 5, 20);
  ASSERT_EQ(b.F.Control->CaptureArea(), b.Bar);
  b.F.Control->MouseMove(ssLeft, 5, 5000);
  EXPECT_EQ(b.Bar->Position(), 90);
  b.F.Control->MouseMove(ssLeft, 5, 5000);
  EXPECT_EQ(b.Changes, 1);
  b.F.Control->MouseUp(mbLeft, 0, 5, 5000);
  EXPECT_EQ(b.F.Control->CaptureArea(), nullptr);
  EXPECT_TRUE(b.F.Control->CacheBitmapIsDirty());
  b.F.Render();
  EXPECT_EQ(b.F.Control->Renders, rendersBefore + 1);
  EXPECT_EQ(b.F.Control->AreaAt(5, 5), b.Bar);  // Undying: back in the list
}

// A press on track A steps at once, again 550 ms after the press and then every 50 ms, only
// while the pointer stays over the pressed part.
TEST(ICCScrollBar, AutoRepeatTimeline) {
  TBarFixture b;
  b.Bar->SetPosition(90);
  b.F.Control->MouseMove(0, 5, 100);
  b.F.Control->MouseDown(mbLeft, ssLeft, 5, 100);
  EXPECT_EQ(b.Bar->Position(), 80);
  auto tick = [&] { b.F.Control->Perform(WM_TIMER, 1); };
  tick();  // 500 ms: re-armed at 50 ms, no step
  EXPECT_EQ(b.Bar->Position(), 80);
  tick();  // 550 ms
  EXPECT_EQ(b.Bar->Position(), 70);
  b.F.Control->MouseMove(ssLeft, 5, 5);  // over arrow A: paused
  tick();
  EXPECT_EQ(b.Bar->Position(), 70);
  b.F.Control->MouseMove(ssLeft, 5, 60);
  tick();
  EXPECT_EQ(b.Bar->Position(), 60);
  b.F.Control->MouseUp(mbLeft, 0, 5, 60);
  EXPECT_FALSE(b.F.Control->AutoRepeatActive());
}

TEST(ICCScrollBar, AutoRepeatByTheWindowTimer) {
  TBarFixture b(true);
  b.F.Control->MouseMove(0, 5, 190);
  b.F.Control->MouseDown(mbLeft, ssLeft, 5, 190);  // arrow B
  RunLoopFor(1000);
  b.F.Control->MouseUp(mbLeft, 0, 5, 190);
  EXPECT_GE(b.Bar->Position(), 8);
  EXPECT_LE(b.Bar->Position(), 12);
}

// A bar freed while a press on it repeats (its owner drops it when everything fits) takes the
// repeat with it: the next tick must not step a freed bar.
TEST(ICCScrollBar, FreedWhileRepeatingStopsTheRepeat) {
  for (const int y : {190, 100}) {  // arrow B, the track after the thumb
    TBarFixture b;
    b.F.Control->MouseMove(0, 5, y);
    b.F.Control->MouseDown(mbLeft, ssLeft, 5, y);
    ASSERT_TRUE(b.F.Control->AutoRepeatActive()) << y;
    b.F.Control->ExtractScrollBar(b.Bar);
    delete b.Bar;
    b.Bar = nullptr;
    EXPECT_FALSE(b.F.Control->AutoRepeatActive()) << y;
    b.F.Control->Perform(WM_TIMER, 1);
    b.F.Control->Perform(WM_TIMER, 1);
    b.F.Control->MouseUp(mbLeft, 0, 5, y);
  }
}

// A double click on arrow B steps twice in all and never reaches the control's OnDblClick.
TEST(ICCScrollBar, DoubleClickStepsTwice) {
  TBarFixture b;
  int dbl = 0;
  b.F.Control->OnDblClick = [&](TObject*) { ++dbl; };
  b.F.At(5, 190);
  b.F.Control->MouseMove(0, 5, 190);
  b.F.Control->MouseDown(mbLeft, ssLeft, 5, 190);
  b.F.Control->MouseUp(mbLeft, 0, 5, 190);
  b.F.Control->DblClick();
  b.F.Control->MouseDown(mbLeft, ssLeft | ssDouble, 5, 190);
  b.F.Control->MouseUp(mbLeft, 0, 5, 190);
  EXPECT_EQ(b.Bar->Position(), 2);
  EXPECT_EQ(dbl, 0);
}

// "Scroll here" at v = 100: (100 - 16) × 100 / 168 = 50, minus half a page: 45. The bar's menu
// replaces the control's own.
TEST(ICCScrollBar, ScrollHereMenu) {
  TBarFixture b;
  TPopupMenu own(nullptr);
  b.F.Control->SetPopupMenu(&own);
  TDMInteractiveCustomControl* dm = DMInteractiveCustomControl();
  std::vector<TPopupMenu*> opened;
  TPopupMenu::PopupHook() = [&](TPopupMenu* m, TPoint) -> TMenuItem* {
    opened.push_back(m);
    return dm->MIScrollHere;
  };
  b.F.Control->MouseDown(mbRight, ssRight, 5, 100);
  TPopupMenu::PopupHook() = nullptr;
  ASSERT_EQ(opened, (std::vector<TPopupMenu*>{dm->PMScrollBar}));
  EXPECT_EQ(dm->PMScrollBar->Tag(), 45);
  EXPECT_EQ(dm->CurrentScrollBar, b.Bar);
  RunLoopUntil([&] { return b.Bar->Position() == 45; });
  EXPECT_EQ(b.Bar->Position(), 45);
  dm->MIScrollNextClick(nullptr);
  EXPECT_EQ(b.Bar->Position(), 55);
  dm->MIScrollPreviousClick(nullptr);
  dm->MIScrollBottomClick(nullptr);
  EXPECT_EQ(b.Bar->Position(), 90);
  dm->MIScrollTopClick(nullptr);
  EXPECT_EQ(b.Bar->Position(), 0);
  EXPECT_EQ(b.Bar->ScrollHereTarget(0), 0);      // clamped to Min
  EXPECT_EQ(b.Bar->ScrollHereTarget(500), 100);  // clamped to Max
  // A freed bar leaves no dangling menu target.
  b.F.Control->ExtractScrollBar(b.Bar);
  delete b.Bar;
  EXPECT_EQ(dm->CurrentScrollBar, nullptr);
  dm->MIScrollNextClick(nullptr);
}

TEST(ICCScrollBar, MenuCaptions) {
  TDMInteractiveCustomControl* dm = DMInteractiveCustomControl();
  const std::pair<TMenuItem*, const char16_t*> items[] = {
      {dm->MIScrollHere, u"Défilement ici"}, {dm->N1, u"-"}, {dm->MIScrollTop, u"Debut"}, {dm->MIScrollBottom, u"Fin"},
      {dm->N2, u"-"}, {dm->MIScrollPrevious, u"Page précédente"}, {dm->MIScrollNext, u"Page suivante"},
      {dm->MIColumnAutoWidth, u"Largeur Automatique"}, {dm->MIColumnMinWidth, u"Largeur Minimale"},
      {dm->MIColumnCustomWidth, u"Largeur Personnalisée..."}};
  for (const auto& [item, caption] : items) EXPECT_EQ(item->Caption(), caption);
  EXPECT_EQ(dm->PMScrollBar->Items()->Count(), 7);
  EXPECT_EQ(dm->PMColumn->Items()->Count(), 0);
  EXPECT_EQ(dm->MIScrollHere->Name(), u"MIScrollHere");
}

TEST(ICCScrollBar, Alignment) {
  TBarFixture b;
  TICCScrollBar* h = b.F.Control->AddHorzScrollBar({0, 0, 1, 1});
  TICCScrollBar::AlignInContainer({0, 0, 100, 200}, h, b.Bar);
  EXPECT_EQ(b.Bar->Rect(), (TRect{83, 0, 100, 183}));
  EXPECT_EQ(h->Rect(), (TRect{0, 183, 83, 200}));
  b.Bar->AlignRightInContainer({90, 0, 100, 50});  // narrower than a bar
  EXPECT_EQ(b.Bar->Left(), 90);
}

// ---- other areas

TEST(ICCAreas, ResizeCancelledWithoutHandler) {
  TFixture t(false);
  TICCResize* r = nullptr;
  std::vector<TPoint> resizes;
  t.Control->OnRender = [&] {
    r = t.Control->AddResizeArea({10, 0, 14, 20}, crHSplit, [&](TObject*) { resizes.push_back(r->MousePos()); });
  };
  t.Render();
  EXPECT_EQ(r->Cursor(), crHSplit);
  t.Control->MouseDown(mbLeft, ssLeft, 12, 5);
  t.Control->MouseMove(ssLeft, 40, 5);
  ASSERT_EQ(t.Control->CaptureArea(), r);
  t.Control->CancelCapture();
  EXPECT_EQ(resizes, (std::vector<TPoint>{{40, 5}, {12, 5}}));
  EXPECT_EQ(t.Control->CaptureArea(), nullptr);
  RunLoopFor(20);  // the released handle frees itself
}

TEST(ICCAreas, SortButtonGlyph) {
  TFixture t(false);
  TICCText3DSortButton* small = nullptr;
  TICCText3DSortButton* big = nullptr;
  t.Control->OnRender = [&] {
    small = t.Control->AddTextButton({0, 0, 80, 18}, u"Col", false, true);
    big = t.Control->AddTextButton({0, 20, 80, 60}, u"Col", false, true);
  };
  t.Render();
  EXPECT_EQ(small->GlyphSize(), (TPoint{0, 0}));
  small->SetShowArrow(true);
  big->SetShowArrow(true);
  EXPECT_EQ(small->GlyphSize(), (TPoint{14, 14}));
  EXPECT_EQ(big->GlyphSize(), (TPoint{20, 20}));
  EXPECT_EQ(small->GlyphAlignment(), taRightJustify);
}

// A sorted column's header: the caption is drawn over the button's gradient (no box of the arrow's
// colour behind it) and the sort arrow is an outline in clBtnShadow, its inside the gradient. The
// caption is red so that its anti-aliased pixels are told apart from a grey box.
TEST(ICCAreas, SortArrowIsOutlinedAndTheCaptionKeepsTheGradient) {
  TFixture t(false);
  TFont red;
  red.SetColor(static_cast<TColor>(0x0000FF));
  bool sorted = true;
  t.Control->OnRender = [&] {
    TICCText3DSortButton* b = t.Control->AddTextButton({0, 0, 120, 40}, sorted ? u"Date" : u"", false, true);
    b->SetFont(&red);
    b->SetShowArrow(sorted);
    b->SetArrowDirection(atdDown);
  };
  t.Control->InvalidateBitmap();
  t.Render();
  const QImage header = CacheImage(t.Control);
  sorted = false;
  t.Control->InvalidateBitmap();
  t.Render();
  const QImage plain = CacheImage(t.Control);  // the bare gradient button

  // The caption's rectangle: left of the 20 x 20 glyph at (100, 10), inside the edges.
  int ink = 0, wrong = 0;
  for (int y = 2; y < 38; ++y)
    for (int x = 2; x < 98; ++x) {
      const QRgb c = header.pixel(x, y), back = plain.pixel(x, y);
      if (c == back) continue;
      // Red blended over the gradient: red stays, green and blue fall.
      if (qRed(c) >= qRed(back) - 2 && qGreen(c) < qGreen(back) && qBlue(c) < qBlue(back))
        ++ink;
      else
        ++wrong;
    }
  EXPECT_GT(ink, 10) << "the caption is drawn";
  EXPECT_EQ(wrong, 0) << "pixels around the caption that are neither the gradient nor its ink";

  // The arrow in (100, 17, 115, 22): tip (107, 22), size 7, its top edge on row 15.
  const auto shadow = static_cast<uint32_t>(ColorToRGB(clBtnShadow));
  const auto rgb = [](QRgb c) { return static_cast<uint32_t>(qBlue(c) << 16 | qGreen(c) << 8 | qRed(c)); };
  EXPECT_EQ(rgb(header.pixel(107, 15)), shadow) << "the outline";
  EXPECT_EQ(rgb(header.pixel(101, 15)), shadow);
  EXPECT_EQ(header.pixel(107, 18), plain.pixel(107, 18)) << "inside the arrow: the gradient";
  EXPECT_EQ(header.pixel(107, 17), plain.pixel(107, 17));
}

TEST(ICCAreas, SnapshotAndDragImage) {
  TFixture t(false);
  TICCPlusMinusButton* box = nullptr;
  t.Control->OnRender = [&] { box = t.Control->AddPlusMinusButton({2, 3, 11, 12}, false, true); };
  t.Render();
  TStringsHierarchicalWriter w;
  t.Control->SnapshootInteractiveAreasToHW(&w, [](TICCArea*, THierarchicalWriter* n) { n->SetAttribute(u"Seen", u"1"); });
  ASSERT_EQ(w.ChildCount(), 1);
  EXPECT_EQ(w.ChildByIndex(0)->NodeName(), u"TICCPlusMinusButton");
  EXPECT_EQ(w.ChildByIndex(0)->Attributes()->Text(), u"Left=2\r\nTop=3\r\nRight=11\r\nBottom=12\r\nSeen=1\r\n");
  int ticks = 0;
  std::unique_ptr<TForm> form(t.Control->CreateDragImageForm(box, [&](TObject*) { ++ticks; }));
  EXPECT_EQ(form->Width(), 9);
  EXPECT_EQ(form->Height(), 9);
  EXPECT_EQ(form->BorderStyle(), bsNone);
  EXPECT_TRUE(form->AlphaBlend());
  EXPECT_EQ(form->AlphaBlendValue(), 200);
  RunLoopUntil([&] { return ticks > 0; });
  EXPECT_GT(ticks, 0);
}
