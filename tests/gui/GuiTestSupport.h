// Helpers of the widget-set tests: running the Qt loop until a condition holds, and a custom
// control that logs what reaches it.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>
#include <vector>

#include "platform/gui/Forms.h"
#include "platform/gui/Menus.h"
#include "platform/rtl/Unicode.h"
#include "support/QtLoop.h"

namespace vt::test {

inline void RunLoopFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class TLogControl : public TCustomControl {
 public:
  using TCustomControl::TCustomControl;
  std::vector<std::string> Log;
  std::vector<TMessage> Messages;
  std::function<void()> OnPaint;
  void Add(std::string s) { Log.push_back(std::move(s)); }

  void WndProc(TMessage& m) override {
    // Copied before the base class runs, so Result is the value that came in; CM_BASE itself is
    // excluded.
    if (m.Msg >= WM_USER && m.Msg < CM_BASE) Messages.push_back(m);
    if (m.Msg == WM_SIZE) Add("size");
    if (m.Msg == CM_TEXTCHANGED) Add("text");
    if (m.Msg == WM_TIMER) Add("timer " + std::to_string(m.WParam));
    // Returns early so the base class cannot replace this answer.
    if (m.Msg == WM_GETDLGCODE) {
      m.Result = DLGC_WANTARROWS | DLGC_WANTCHARS;
      return;
    }
    TCustomControl::WndProc(m);
  }
  void MouseDown(TMouseButton b, TShiftState s, int32_t x, int32_t y) override {
    Add("down " + std::to_string(b) + " " + std::to_string(s) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  void MouseUp(TMouseButton b, TShiftState s, int32_t x, int32_t y) override {
    Add("up " + std::to_string(b) + " " + std::to_string(s) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  void Click() override { Add("click"); }
  void DblClick() override { Add("dblclick"); }
  // True reports the wheel as handled.
  bool DoMouseWheel(TShiftState, int32_t delta, TPoint) override {
    Add("wheel " + std::to_string(delta));
    return true;
  }
  void KeyDown(uint16_t& key, TShiftState s) override { Add("keydown " + std::to_string(key) + " " + std::to_string(s)); }
  void KeyUp(uint16_t& key, TShiftState) override { Add("keyup " + std::to_string(key)); }
  // Logs the character's number: 'a' gives "keypress 97".
  void KeyPress(Char& key) override { Add("keypress " + std::to_string(key)); }
  void Paint() override {
    // Logged first, so entries OnPaint adds follow "paint".
    Add("paint");
    if (OnPaint) OnPaint();
  }
};

// Installed with SetPopupList: records the numbers of the messages the process's popup list
// receives, in order.
struct TPopupListRecorder : TPopupList {
  explicit TPopupListRecorder(std::vector<uint32_t>* seen) : Seen(seen) {}
  // Not owned: the vector must outlive the recorder.
  std::vector<uint32_t>* Seen;
  // Records without calling TPopupList::WndProc, so the base handling does not run.
  void WndProc(TMessage& m) override { Seen->push_back(m.Msg); }
};

}  // namespace vt::test
