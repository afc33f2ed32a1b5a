// The controls' platform properties under the offscreen platform: anchors and size constraints
// when the parent is resized, the tab order that Tab follows, colour and hint inheritance, the
// context-popup request, a border width inside a control, and the title-bar buttons of forms.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QTest>

#include "GuiTestSupport.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Menus.h"

using namespace vt;
using namespace vt::test;

namespace {

struct TPanelWithChild {
  TForm Form{nullptr};
  TPanel* Panel;
  TLogControl* Child;
  TPanelWithChild() {
    Form.SetBounds(0, 0, 400, 300);
    Panel = new TPanel(&Form);
    Panel->SetParent(&Form);
    Panel->SetBounds(0, 0, 200, 100);
    Child = new TLogControl(&Form);
    Child->SetParent(Panel);
    Child->SetBounds(20, 10, 50, 30);
  }
};

}  // namespace

// Each side anchored keeps its distance to the parent's edge; neither side keeps the centre in proportion.
TEST(ControlLayout, AnchorsFollowTheParentsSize) {
  struct Case { const char* what; TAnchors anchors; TRect expected; };
  const Case cases[] = {
      {"left, top (default)", akLeft | akTop, Bounds(20, 10, 50, 30)},
      {"top, right: moves", akTop | akRight, Bounds(80, 10, 50, 30)},
      {"left, right: stretches", akLeft | akTop | akRight, Bounds(20, 10, 110, 30)},
      {"all four", akLeft | akTop | akRight | akBottom, Bounds(20, 10, 110, 70)},
      {"bottom only: moves down", akLeft | akBottom, Bounds(20, 50, 50, 30)},
      {"neither side: centre kept", akTop, Bounds(MulDiv(20 + 25, 260, 200) - 25, 10, 50, 30)},
  };
  for (const Case& c : cases) {
    TPanelWithChild t;
    t.Child->SetAnchors(c.anchors);
    t.Panel->SetBounds(0, 0, 260, 140);
    EXPECT_EQ(t.Child->BoundsRect(), c.expected) << c.what;
    t.Panel->SetBounds(0, 0, 200, 100);
    EXPECT_EQ(t.Child->BoundsRect(), Bounds(20, 10, 50, 30)) << c.what << ": back";
  }
  // Placed while the parent had no size yet: the parent's first size is the one it was placed in.
  TForm form(nullptr);
  auto* panel = new TPanel(&form);
  panel->SetParent(&form);
  panel->SetBounds(0, 0, 0, 0);
  auto* button = new TLogControl(&form);
  button->SetParent(panel);
  button->SetBounds(150, 5, 40, 20);
  button->SetAnchors(akTop | akRight);
  panel->SetBounds(0, 0, 200, 100);
  EXPECT_EQ(button->Left(), 150);
  panel->SetBounds(0, 0, 250, 100);
  EXPECT_EQ(button->Left(), 200);
}

// A child that refuses the bounds its anchors give it (a derived SetBounds that raises) hands the
// error on from the parent's resize, and its anchors still take the place it is given next.
TEST(ControlLayout, ARefusedAnchoringKeepsTheAnchorRulesLive) {
  struct TRefusingControl : TLogControl {
    using TLogControl::TLogControl;
    bool Refuse = false;
    void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) override {
      if (Refuse) throw EInvalidOperation(u"size refused");
      TLogControl::SetBounds(left, top, width, height);
    }
  };
  TForm form(nullptr);
  form.SetBounds(0, 0, 400, 300);
  auto* panel = new TPanel(&form);
  panel->SetParent(&form);
  panel->SetBounds(0, 0, 200, 100);
  auto* child = new TRefusingControl(&form);
  child->SetParent(panel);
  child->SetBounds(20, 10, 50, 30);
  child->SetAnchors(akTop | akRight);
  child->Refuse = true;
  EXPECT_THROW(panel->SetBounds(0, 0, 260, 100), EInvalidOperation);
  child->Refuse = false;
  child->SetBounds(30, 10, 50, 30);  // placed anew in the panel of 260
  panel->SetBounds(0, 0, 300, 100);
  EXPECT_EQ(child->BoundsRect(), Bounds(70, 10, 50, 30));
}

// Limits clamp every size; a window gets them as its minimum and maximum size.
TEST(ControlLayout, ConstraintsLimitTheSize) {
  TPanelWithChild t;
  t.Child->SetConstraints({30, 20, 80, 0});
  t.Child->SetBounds(0, 0, 10, 10);
  EXPECT_EQ(t.Child->BoundsRect(), Bounds(0, 0, 30, 20));
  t.Child->SetBounds(0, 0, 200, 500);
  EXPECT_EQ(t.Child->BoundsRect(), Bounds(0, 0, 80, 500)) << "no maximum height";
  t.Child->SetAnchors(akLeft | akTop | akRight);
  t.Panel->SetBounds(0, 0, 400, 100);
  EXPECT_EQ(t.Child->Width(), 80) << "anchoring stays within the limits";
  t.Form.SetConstraints({300, 200, 500, 0});
  EXPECT_EQ(t.Form.Widget()->minimumSize(), QSize(300, 200));
  EXPECT_EQ(t.Form.Widget()->maximumSize(), QSize(500, QWIDGETSIZE_MAX));
  t.Form.SetBounds(0, 0, 900, 100);
  EXPECT_EQ(t.Form.BoundsRect(), Bounds(0, 0, 500, 200));
}

// Tab goes through the windowed controls in their tab order, depth first into containers.
TEST(ControlLayout, TabFollowsTheTabOrder) {
  TForm form(nullptr);
  form.SetBounds(10, 10, 300, 200);
  auto make = [&](TWinControl* parent, const char* name, int x) {
    auto* c = new TLogControl(&form);
    c->SetName(U(name));
    c->SetParent(parent);
    c->SetBounds(x, 10, 30, 30);
    c->SetTabStop(true);
    return c;
  };
  TLogControl* a = make(&form, "A", 0);
  auto* box = new TPanel(&form);
  box->SetParent(&form);
  box->SetBounds(40, 50, 200, 60);
  TLogControl* p1 = make(box, "P1", 0);
  TLogControl* p2 = make(box, "P2", 40);
  TLogControl* b = make(&form, "B", 250);
  EXPECT_EQ(a->TabOrder(), 0);
  EXPECT_EQ(box->TabOrder(), 1);
  EXPECT_EQ(b->TabOrder(), 2);
  b->SetTabOrder(0);
  p2->SetTabOrder(0);
  EXPECT_EQ(form.TabList(), (std::vector<TWinControl*>{b, a, box}));
  EXPECT_EQ(box->TabList(), (std::vector<TWinControl*>{p2, p1}));
  EXPECT_EQ(a->TabOrder(), 1);
  box->SetTabOrder(99);
  EXPECT_EQ(box->TabOrder(), 2) << "past the end: last";

  form.Show();
  QApplication::setActiveWindow(form.Widget());
  ASSERT_TRUE(RunLoopUntil([&] { return form.Active(); }));
  b->SetFocus();
  ASSERT_TRUE(RunLoopUntil([&] { return b->Focused(); }));
  std::vector<String> visited;
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    TControl* now = TControl::FromWidget(QApplication::focusWidget());
    visited.push_back(now ? now->Name() : u"?");
  }
  EXPECT_EQ(visited, (std::vector<String>{u"A", u"P2", u"P1", u"B", u"A"})) << "the panel itself takes no focus";
}

// A control takes its parent's colour while ParentColor is on, and its hint setting while
// ParentShowHint is on; setting its own turns the inheritance off.
TEST(ControlLayout, ColourAndHintsComeFromTheParent) {
  TPanelWithChild t;
  t.Panel->SetColor(clRed);
  EXPECT_FALSE(t.Child->ParentColor());
  EXPECT_NE(t.Child->Color(), clRed);
  t.Child->SetParentColor(true);
  EXPECT_EQ(t.Child->Color(), clRed);
  t.Panel->SetColor(clBlue);
  EXPECT_EQ(t.Child->Color(), clBlue) << "follows a change";
  t.Child->SetColor(clLime);
  EXPECT_FALSE(t.Child->ParentColor());
  t.Panel->SetColor(clYellow);
  EXPECT_EQ(t.Child->Color(), clLime);

  EXPECT_TRUE(t.Child->ParentShowHint());
  EXPECT_FALSE(t.Child->ShowHint());
  t.Form.SetShowHint(true);
  EXPECT_TRUE(t.Panel->ShowHint());
  EXPECT_TRUE(t.Child->ShowHint()) << "through the panel from the form";
  t.Panel->SetShowHint(false);
  EXPECT_FALSE(t.Panel->ParentShowHint());
  EXPECT_FALSE(t.Child->ShowHint());
}

// The context-menu request reaches OnContextPopup in client coordinates; handled, no menu opens.
TEST(ControlLayout, ContextPopupComesFirst) {
  TPanelWithChild t;
  t.Form.Show();
  ASSERT_TRUE(RunLoopUntil([&] { return t.Child->Showing(); }));
  auto* menu = new TPopupMenu(&t.Form);
  int popups = 0;
  menu->OnPopup = [&](TObject*) { ++popups; };
  auto hook = TPopupMenu::PopupHook();
  TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) -> TMenuItem* { return nullptr; };
  t.Child->SetPopupMenu(menu);
  std::vector<TPoint> seen;
  bool handle = true;
  t.Child->OnContextPopup = [&](TObject* sender, TPoint at, bool& handled) {
    EXPECT_EQ(sender, t.Child);
    seen.push_back(at);
    handled = handle;
  };
  QWidget* w = t.Child->Widget();
  QContextMenuEvent first(QContextMenuEvent::Mouse, QPoint(7, 8), w->mapToGlobal(QPoint(7, 8)));
  QCoreApplication::sendEvent(w, &first);
  EXPECT_EQ(seen, (std::vector<TPoint>{{7, 8}}));
  EXPECT_EQ(popups, 0) << "handled: no menu";
  handle = false;
  QContextMenuEvent second(QContextMenuEvent::Mouse, QPoint(3, 4), w->mapToGlobal(QPoint(3, 4)));
  QCoreApplication::sendEvent(w, &second);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(popups, 1) << "not handled: the popup menu";
  TPopupMenu::PopupHook() = hook;
}

// A border width is a margin inside the control: the client area, the children's origin, client
// coordinates of the mouse and of ClientToScreen all start inside it.
TEST(ControlLayout, BorderWidthIsOutsideTheClientArea) {
  TPanelWithChild t;
  t.Panel->SetBorderWidth(5);
  EXPECT_EQ(t.Panel->ClientRect(), Rect(0, 0, 190, 90));
  EXPECT_EQ(t.Child->BoundsRect(), Bounds(20, 10, 50, 30)) << "client coordinates unchanged";
  EXPECT_EQ(t.Child->Widget()->geometry(), QRect(25, 15, 50, 30)) << "placed inside the border";
  auto* fill = new TLogControl(&t.Form);
  fill->SetParent(t.Panel);
  fill->SetAlign(alClient);
  EXPECT_EQ(fill->BoundsRect(), Rect(0, 0, 190, 90));
  EXPECT_EQ(fill->Widget()->geometry(), QRect(5, 5, 190, 90));
  t.Form.Show();
  ASSERT_TRUE(RunLoopUntil([&] { return t.Panel->Showing(); }));
  const TPoint origin = t.Panel->ClientToScreen({0, 0});
  const QPoint widgetOrigin = t.Panel->Widget()->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(origin, (TPoint{widgetOrigin.x() + 5, widgetOrigin.y() + 5}));
  EXPECT_EQ(t.Panel->ScreenToClient(origin), (TPoint{0, 0}));
  // The mouse in client coordinates.
  auto* bordered = new TLogControl(&t.Form);
  bordered->SetParent(&t.Form);
  bordered->SetBounds(220, 0, 100, 100);
  bordered->SetBorderWidth(3);
  ASSERT_TRUE(RunLoopUntil([&] { return bordered->Showing(); }));
  bordered->Log.clear();
  QTest::mouseClick(bordered->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
  ASSERT_FALSE(bordered->Log.empty());
  EXPECT_EQ(bordered->Log[0], "down 0 8 7,17");
  // Its canvas is the client area's.
  bordered->OnPaint = [&] {
    bordered->Canvas()->Brush()->SetColor(clRed);
    bordered->Canvas()->FillRect(Rect(0, 0, 1, 1));
  };
  const QImage painted = bordered->Widget()->grab().toImage();
  EXPECT_EQ(painted.pixelColor(3, 3), QColor(Qt::red));
  EXPECT_NE(painted.pixelColor(2, 2), QColor(Qt::red));
  // A form with AutoSize grows by the border on every side.
  TForm sized(nullptr);
  sized.SetBorderWidth(4);
  sized.SetAutoSize(true);
  auto* inside = new TLogControl(&sized);
  inside->SetParent(&sized);
  inside->SetBounds(0, 0, 50, 40);
  EXPECT_EQ(sized.Width(), 58);
  EXPECT_EQ(sized.Height(), 48);
}

// The title bar's buttons by border style and border icons.
TEST(ControlLayout, BorderIconsChooseTheTitleBarButtons) {
  constexpr TBorderIcons kDefault = biSystemMenu | biMinimize | biMaximize;
  struct Case {
    const char* what;
    TFormBorderStyle border;
    TBorderIcons icons;
    Qt::WindowFlags present, absent;
  };
  const Case cases[] = {
      {"sizeable, default", bsSizeable, kDefault,
       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint,
       Qt::WindowContextHelpButtonHint},
      {"system menu and maximise", bsSizeable, biSystemMenu | biMaximize,
       Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint, Qt::WindowMinimizeButtonHint},
      {"no system menu: no buttons at all", bsSingle, biMinimize | biMaximize, Qt::WindowTitleHint,
       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint},
      {"help only without minimise and maximise", bsSizeable, biSystemMenu | biHelp, Qt::WindowContextHelpButtonHint,
       Qt::WindowMinimizeButtonHint},
      {"help is dropped beside maximise", bsSizeable, biSystemMenu | biMaximize | biHelp, Qt::WindowMaximizeButtonHint,
       Qt::WindowContextHelpButtonHint},
      {"dialog: never minimise or maximise", bsDialog, kDefault, Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint,
       Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint},
      {"no border", bsNone, kDefault, Qt::FramelessWindowHint, Qt::WindowMinimizeButtonHint},
  };
  for (const Case& c : cases) {
    const Qt::WindowFlags f = TCustomForm::WindowFlagsFor(c.border, c.icons, fsNormal);
    EXPECT_EQ(f & c.present, c.present) << c.what;
    EXPECT_EQ(f & c.absent, Qt::WindowFlags()) << c.what;
  }
  TForm form(nullptr);
  form.SetBorderIcons(biSystemMenu | biMaximize);
  EXPECT_FALSE(form.Widget()->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(form.Widget()->windowFlags() & Qt::WindowMaximizeButtonHint);
  form.SetFormStyle(fsStayOnTop);
  EXPECT_TRUE(form.Widget()->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(form.Widget()->windowFlags() & Qt::WindowMinimizeButtonHint) << "kept across a style change";
}
