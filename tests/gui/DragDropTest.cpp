// Drag and drop between controls, offscreen: what the targets hear as the cursor crosses them,
// the cursor shown, the drop on an accepting target, Escape, the start threshold, and controls
// freed while the drag runs.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include "GuiTestSupport.h"
#include "platform/gui/Forms.h"

using namespace vt;
using namespace vt::test;

namespace {

const char* StateName(TDragState s) { return s == dsDragEnter ? "enter" : s == dsDragLeave ? "leave" : "move"; }

// A source at (0, 0, 100, 60); target A at (100, 0, 100, 60) accepts in its left half; B at
// (200, 0, 100, 60) has no drag-over handler and so refuses.
struct TDragFixture {
  TForm* Form;
  TLogControl* Source;
  TLogControl* A;
  TLogControl* B;
  std::vector<std::string> Heard;
  TDragFixture() {
    Form = new TForm(Application);
    Form->SetBounds(20, 20, 320, 100);
    Source = Make(0);
    A = Make(100);
    B = Make(200);
    A->OnDragOver = [this](TObject*, TObject* source, int32_t x, int32_t y, TDragState state, bool& accept) {
      EXPECT_EQ(source, Source);
      accept = x < 50;
      Heard.push_back(std::string("A ") + StateName(state) + " " + std::to_string(x) + "," + std::to_string(y));
    };
    A->OnDragDrop = [this](TObject*, TObject* source, int32_t x, int32_t y) {
      EXPECT_EQ(source, Source);
      Heard.push_back("A drop " + std::to_string(x) + "," + std::to_string(y));
    };
    Source->OnEndDrag = [this](TObject* sender, TObject* target, int32_t x, int32_t y) {
      EXPECT_EQ(sender, Source);
      Heard.push_back(std::string("end ") + (!target ? "-" : target == A ? "A" : "?") + " " + std::to_string(x) + "," +
                      std::to_string(y));
    };
    Form->Show();
    RunLoopUntil([&] { return B->Showing(); });
  }
  ~TDragFixture() {
    SetCursorPosForTest(nullptr);
    delete Form;
  }
  TLogControl* Make(int left) {
    auto* c = new TLogControl(Form);
    c->SetBounds(left, 0, 100, 60);
    c->SetParent(Form);
    return c;
  }
  // Mouse input on the source's widget, at form coordinates (the source holds the mouse).
  void At(int x, int y) {
    const TPoint screen = Form->ClientToScreen({x, y});
    SetCursorPosForTest(&screen);
  }
  void Press(int x, int y) {
    At(x, y);
    QTest::mousePress(Source->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
  }
  void Move(int x, int y) {
    At(x, y);
    QTest::mouseMove(Source->Widget(), QPoint(x, y));
  }
  void Release(int x, int y) {
    At(x, y);
    QTest::mouseRelease(Source->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
  }
  Qt::CursorShape Cursor() const {
    const QCursor* c = QGuiApplication::overrideCursor();
    return c ? c->shape() : Qt::CustomCursor;  // CustomCursor: no drag cursor at all
  }
};

TEST(DragDrop, TargetsHearTheCursorAndTheDropGoesToTheAcceptingOne) {
  TDragFixture f;
  f.Source->SetDragCursor(crHandPoint);
  f.Press(10, 10);
  f.Source->BeginDrag(true);
  EXPECT_TRUE(f.Source->Dragging());
  EXPECT_EQ(f.Cursor(), Qt::ForbiddenCursor) << "over the source, which takes no drops";
  f.Move(120, 5);
  EXPECT_EQ(f.Cursor(), Qt::PointingHandCursor) << "the source's drag cursor where the target accepts";
  f.Move(170, 6);
  EXPECT_EQ(f.Cursor(), Qt::ForbiddenCursor);
  f.Move(250, 7);  // over B, which refuses
  EXPECT_EQ(f.Cursor(), Qt::ForbiddenCursor);
  f.Move(130, 8);
  f.Release(130, 8);
  EXPECT_FALSE(f.Source->Dragging());
  EXPECT_EQ(f.Cursor(), Qt::CustomCursor) << "the drag cursor is gone";
  const std::vector<std::string> expected = {"A enter 20,5", "A move 20,5", "A move 70,6", "A leave 150,7",
                                             "A enter 30,8", "A move 30,8", "A drop 30,8",  "end A 30,8"};
  EXPECT_EQ(f.Heard, expected) << "the cursor leaves A at the position of the move that left it";
  EXPECT_EQ(std::count(f.Source->Log.begin(), f.Source->Log.end(), "click"), 0) << "the drop is no click";

  // Released over a spot that refuses: the target hears the cursor leave, nothing is dropped.
  f.Heard.clear();
  f.Press(10, 10);
  f.Source->BeginDrag(true);
  f.Move(180, 5);
  f.Release(180, 5);
  EXPECT_EQ(f.Heard, (std::vector<std::string>{"A enter 80,5", "A move 80,5", "A leave 80,5", "end - 0,0"}));
}

TEST(DragDrop, EscapeCancels) {
  TDragFixture f;
  f.Press(10, 10);
  f.Source->BeginDrag(true);
  f.Move(110, 5);
  QTest::keyClick(f.Form->Widget(), Qt::Key_Escape);
  EXPECT_FALSE(f.Source->Dragging());
  EXPECT_EQ(f.Cursor(), Qt::CustomCursor);
  f.Release(110, 5);
  EXPECT_EQ(f.Heard, (std::vector<std::string>{"A enter 10,5", "A move 10,5", "A leave 10,5", "end - 0,0"}));
}

TEST(DragDrop, ThresholdAndRepeatedBegin) {
  TDragFixture f;
  f.Press(10, 10);
  f.Source->BeginDrag(false, 5);
  f.Source->BeginDrag(true);  // a drag runs already: nothing changes
  f.Move(13, 12);
  EXPECT_EQ(f.Cursor(), Qt::CustomCursor) << "not yet started";
  f.Source->Log.clear();
  f.Release(13, 12);  // before the start: no drag, the release is the control's
  EXPECT_FALSE(f.Source->Dragging());
  EXPECT_EQ(f.Heard, (std::vector<std::string>{"end - 0,0"}));
  EXPECT_FALSE(f.Source->Log.empty() || f.Source->Log.front().rfind("up ", 0) != 0);

  f.Heard.clear();
  f.Press(10, 10);
  f.Source->BeginDrag(false, 5);
  f.Move(115, 10);
  EXPECT_EQ(f.Cursor(), Qt::DragCopyCursor) << "started, over A's accepting half with the default drag cursor";
  f.Release(115, 10);
  EXPECT_EQ(f.Heard.back(), "end A 15,10");
}

TEST(DragDrop, ControlsFreedDuringTheDrag) {
  TDragFixture f;
  // The target frees itself when the drop arrives: the source hears of no target.
  // The handler belongs to the control it frees: it reads its capture before the delete only.
  f.A->OnDragDrop = [fixture = &f](TObject*, TObject*, int32_t, int32_t) {
    TControl* target = fixture->A;
    fixture->A = nullptr;
    delete target;
  };
  f.Press(10, 10);
  f.Source->BeginDrag(true);
  f.Move(120, 5);
  f.Release(120, 5);
  EXPECT_EQ(f.Heard.back(), "end - 0,0");

  // The source freed mid-drag ends the drag silently; later input goes nowhere.
  f.Heard.clear();
  f.Press(10, 10);
  f.Source->BeginDrag(true);
  f.Move(250, 5);
  delete f.Source;
  f.Source = nullptr;
  EXPECT_EQ(f.Cursor(), Qt::CustomCursor);
  QTest::mouseMove(f.B->Widget(), QPoint(30, 5));
  QTest::keyClick(f.Form->Widget(), Qt::Key_Escape);
  EXPECT_TRUE(f.Heard.empty());
  EXPECT_EQ(TControl::DragTargetAt(f.Form->ClientToScreen({250, 5})), f.B);
}

}  // namespace
