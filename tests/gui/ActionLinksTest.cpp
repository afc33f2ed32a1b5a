// Buttons and tool buttons linked to actions, the application's idle step that updates the
// visible forms' actions, and the radio buttons of one parent.
#include <gtest/gtest.h>

#include "platform/gui/ActnList.h"
#include "platform/gui/Buttons.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/StdCtrls.h"

namespace vt {
namespace {

// A linked button shows the action's state as it changes and runs the action instead of OnClick;
// the link goes when the action is freed.
TEST(ActionLinks, ButtonsFollowTheirAction) {
  TForm form(nullptr);
  TActionList list(&form);
  auto* action = new TAction(&form);
  action->SetActionList(&list);
  action->SetCaption(u"Ok");
  action->SetHint(u"Valide");
  action->SetImageIndex(3);
  int executed = 0, clicked = 0;
  action->OnExecute = [&executed](TObject*) { ++executed; };
  auto* bit = new TBitBtn(&form);
  bit->SetParent(&form);
  bit->OnClick = [&clicked](TObject*) { ++clicked; };
  bit->SetAction(action);
  TToolBar bar(nullptr);
  bar.SetParent(&form);
  auto* tool = new TToolButton(&form);
  tool->SetToolBar(&bar);
  tool->OnClick = [&clicked](TObject*) { ++clicked; };
  tool->SetAction(action);
  EXPECT_EQ(bit->Caption(), u"Ok");
  EXPECT_EQ(bit->Hint(), u"Valide");
  EXPECT_EQ(tool->Caption(), u"Ok");
  EXPECT_EQ(tool->ImageIndex(), 3);
  action->SetEnabled(false);
  EXPECT_FALSE(bit->Enabled());
  EXPECT_FALSE(tool->Enabled());
  action->SetEnabled(true);
  action->SetCaption(u"Valider");
  EXPECT_EQ(bit->Caption(), u"Valider");
  bit->Click();
  tool->Click();
  EXPECT_EQ(executed, 2);
  EXPECT_EQ(clicked, 0);
  delete action;
  EXPECT_EQ(bit->Action(), nullptr);
  EXPECT_EQ(tool->Action(), nullptr);
  bit->Click();
  EXPECT_EQ(clicked, 1);
}

// The idle step updates the actions of visible forms only, then runs OnIdle.
TEST(ActionLinks, IdleUpdatesVisibleForms) {
  TForm shown(nullptr), hidden(nullptr);
  int updatesShown = 0, updatesHidden = 0, idles = 0;
  for (auto [form, counter] : {std::pair{&shown, &updatesShown}, std::pair{&hidden, &updatesHidden}}) {
    auto* list = new TActionList(form);
    auto* a = new TAction(form);
    a->SetActionList(list);
    a->OnUpdate = [c = counter](TObject*) { ++*c; };
  }
  shown.Show();
  Application->OnIdle = [&idles](TObject*) { ++idles; };
  Application->Idle();
  Application->OnIdle = nullptr;
  EXPECT_GE(updatesShown, 1);
  EXPECT_EQ(updatesHidden, 0);
  EXPECT_GE(idles, 1);
}

// Checking a radio button unchecks the others of its parent, not those of another parent; the
// button checked runs OnClick, the ones unchecked do not.
TEST(RadioButton, OneCheckedPerParent) {
  TForm form(nullptr);
  TGroupBox a(nullptr), b(nullptr);
  a.SetParent(&form);
  b.SetParent(&form);
  TRadioButton a1(nullptr), a2(nullptr), b1(nullptr);
  a1.SetParent(&a);
  a2.SetParent(&a);
  b1.SetParent(&b);
  int clicks = 0, unchecked = 0;
  a2.OnClick = [&clicks](TObject*) { ++clicks; };
  a1.SetChecked(true);
  a1.OnClick = [&unchecked](TObject*) { ++unchecked; };
  b1.SetChecked(true);
  a2.Click();  // the user's click
  EXPECT_FALSE(a1.Checked());
  EXPECT_TRUE(a2.Checked());
  EXPECT_TRUE(b1.Checked());
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(unchecked, 0);
  a2.Click();  // already checked: no change
  EXPECT_EQ(clicks, 1);
  a2.SetChecked(false);  // no button becomes checked
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace vt
