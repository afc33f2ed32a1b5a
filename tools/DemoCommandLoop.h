// What the demo programs share that tests/xcheck drives in a real window under Xvfb: their stdin
// command loop, the answers most of them give (lines on stdout, rectangles in screen
// coordinates, the open menu, a screenshot as a 24-bit BMP) and the start-up and shutdown of the
// libraries around a demo's window.
#pragma once

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>

#include "Libraries/CoreLibrary.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Graphics.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace demo {

// One line on stdout, flushed at once: the check reads it while the window runs.
inline void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline std::string RectText(int x, int y, int w, int h) {
  return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h);
}

// "x y w h" of the rectangle r of c's client area, in screen coordinates.
inline std::string ScreenRectText(vt::TControl* c, const vt::TRect& r) {
  const vt::TPoint p = c->ClientToScreen({r.Left, r.Top});
  return RectText(p.X, p.Y, r.Width(), r.Height());
}

// "x y w h" of c's whole client area, in screen coordinates.
inline std::string ScreenRectText(vt::TControl* c) { return ScreenRectText(c, vt::TRect(0, 0, c->Width(), c->Height())); }

// Saves the screen (or its part at x, y of w by h) as a 24-bit BMP at path (UTF-8).
inline void SaveScreenShot(const std::string& path, int x = 0, int y = 0, int w = -1, int h = -1) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h).toImage();
  vt::TBitmap bmp;
  bmp.SetImage(shot.convertToFormat(QImage::Format_BGR888));
  bmp.SaveToFile(vt::UTF8Decode(path));
}

// Saves the whole screen as a 24-bit BMP at path: the "shot PATH" command.
inline void SaveScreen(const std::string& path) { SaveScreenShot(path); }

// "popup x y w h" of the open menu, or "popup -": the "popup" command.
inline void SayPopup(const std::string& = {}) {
  const QWidget* w = QApplication::activePopupWidget();
  Say(w ? "popup " + RectText(w->x(), w->y(), w->width(), w->height()) : "popup -");
}

// Runs body between the start-up of the runtime, the core library and the GUI library and their
// shutdown in reverse order; the exit code of a demo that ends normally.
inline int RunGuiDemo(int argc, char** argv, const std::function<void()>& body) {
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitGuiLibrary(argc, argv);
  body();
  vt::FiniGuiLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return 0;
}

// Reads commands from stdin, one a line, while the Qt event loop runs. A line's first word names
// the command; its handler gets the rest of the line (empty without one) and the loop prints "end"
// after the handler's answer, also for a command it does not know. "quit" and the end of stdin call
// `stop` instead, and the lines still waiting are dropped.
class TDemoCommandLoop {
 public:
  using THandler = std::function<void(const std::string& rest)>;

  TDemoCommandLoop(std::map<std::string, THandler> commands, std::function<void()> stop)
      : Commands(std::move(commands)), Stop(std::move(stop)) {
    QObject::connect(&Input, &QSocketNotifier::activated, [this] { ReadInput(); });
  }
  TDemoCommandLoop(const TDemoCommandLoop&) = delete;
  TDemoCommandLoop& operator=(const TDemoCommandLoop&) = delete;

  // Says "ready" and runs the Qt event loop until `stop` ends it.
  void Run() {
    Say("ready");
    QApplication::exec();
  }

 private:
  void ReadInput() {
    char buf[512];
    const ssize_t n = vt::sys::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      Stop();
      return;
    }
    Pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = Pending.find('\n')) != std::string::npos) {
      const std::string line = Pending.substr(0, eol);
      Pending.erase(0, eol + 1);
      const size_t blank = line.find(' ');
      const std::string command = line.substr(0, blank);
      if (command == "quit") {
        Stop();
        return;
      }
      if (const auto handler = Commands.find(command); handler != Commands.end())
        handler->second(blank == std::string::npos ? std::string() : line.substr(blank + 1));
      Say("end");
    }
  }

  std::map<std::string, THandler> Commands;
  std::function<void()> Stop;
  std::string Pending;
  QSocketNotifier Input{STDIN_FILENO, QSocketNotifier::Read};
};

}  // namespace demo
