// Widget-set services the custom controls rely on: auto-sized, translucent forms (the drag image),
// system metrics per resolution, data modules, and popups that take no focus from a control.
#include <gtest/gtest.h>

#include <QFocusEvent>

#include "GuiTestSupport.h"
#include "platform/gui/ExtCtrls.h"

using namespace vt;
using namespace vt::test;

TEST(FormsAutoSize, ClientFollowsTheChildren) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 300, 300);
  form.SetAutoSize(true);
  EXPECT_EQ(form.Width(), 0);  // no child: nothing to hold
  auto* image = new TImage(&form);
  image->SetParent(&form);
  image->SetBounds(0, 0, 40, 25);
  EXPECT_EQ(form.Width(), 40);
  EXPECT_EQ(form.Height(), 25);
  image->SetBounds(5, 10, 40, 25);
  EXPECT_EQ(form.Width(), 45);
  EXPECT_EQ(form.Height(), 35);
  form.SetAlphaBlendValue(200);
  form.SetAlphaBlend(true);
  EXPECT_NEAR(form.Widget()->windowOpacity(), 200 / 255.0, 0.01);
  form.SetAlphaBlend(false);
  EXPECT_NEAR(form.Widget()->windowOpacity(), 1.0, 0.01);
}

TEST(SystemMetrics, ScaledByResolution) {
  EXPECT_EQ(GetSystemMetrics(SM_CXVSCROLL), 17);
  EXPECT_EQ(GetSystemMetrics(SM_CYHSCROLL), 17);
  EXPECT_EQ(GetSystemMetrics(SM_CYCURSOR), 32);
  EXPECT_EQ(GetSystemMetricsForDpi(SM_CXVSCROLL, 144), 26);  // 25.5 rounded away from zero
  EXPECT_EQ(GetSystemMetricsForDpi(SM_CYCURSOR, 192), 64);
  EXPECT_EQ(GetSystemMetrics(99), 0);
}

// A menu or drop-down opening takes the keyboard focus in Qt with PopupFocusReason; the control
// keeps it as far as its handlers know (no WM_KILLFOCUS, no OnExit), and gets no second OnEnter.
TEST(FocusChanges, PopupReasonIsNoFocusChange) {
  TForm form(nullptr);
  auto* c = new TLogControl(&form);
  c->SetParent(&form);
  int exits = 0, enters = 0;
  c->OnExit = [&](TObject*) { ++exits; };
  c->OnEnter = [&](TObject*) { ++enters; };
  QFocusEvent popupOut(QEvent::FocusOut, Qt::PopupFocusReason), popupIn(QEvent::FocusIn, Qt::PopupFocusReason);
  QCoreApplication::sendEvent(c->Widget(), &popupOut);
  QCoreApplication::sendEvent(c->Widget(), &popupIn);
  EXPECT_EQ(exits + enters, 0);
  QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason), in(QEvent::FocusIn, Qt::TabFocusReason);
  QCoreApplication::sendEvent(c->Widget(), &out);
  QCoreApplication::sendEvent(c->Widget(), &in);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(enters, 1);
}

TEST(DataModule, OwnsItsComponents) {
  auto* dm = new TDataModule(nullptr);
  auto* child = new TComponent(dm);
  EXPECT_EQ(child->Owner(), dm);
  delete dm;  // frees the child (ASan)
}
