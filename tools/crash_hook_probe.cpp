// crash_hook_probe: starts like the program (runtime, core library, widget set, then the exception
// hook) and lets an exception go unhandled, so that tests can check what the process leaves:
//
//   crash_hook_probe qt        an EConvertError thrown in a Qt event handler
//   crash_hook_probe thread    a std::runtime_error thrown on a worker thread
//   crash_hook_probe caught    an exception thrown and caught; the loop then ends normally
//   crash_hook_probe segv      raises SIGSEGV (the signal's own action then ends the process)
//   crash_hook_probe overflow  overflows the main thread's stack (a SIGSEGV with no stack left)
//   crash_hook_probe count     prints "installed <0|1> count <n>" after two caught throws
//
// The hook ends the process with exit code 1 after writing the crash page; a run that reaches the
// end of the loop exits with 0 and writes the shut-down line.
#include <QApplication>
#include <QTimer>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <cstdio>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UCrashToolsGui.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"

namespace {

volatile bool gDeeper = true;

// Runs out of the main thread's stack: each frame keeps a page of its own alive.
int Recurse(int depth) {
  volatile char frame[4096];
  frame[depth % 4096] = static_cast<char>(depth);
  return (gDeeper ? Recurse(depth + 1) : 0) + frame[(depth * 7) % 4096];
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitGuiLibrary(argc, argv);
  vt::InitCrashToolsGui();
  if (std::strcmp(mode, "qt") == 0) {
    QTimer::singleShot(0, [] { throw vt::EConvertError(u"probe failure </script><b>x</b>"); });
  } else if (std::strcmp(mode, "thread") == 0) {
    QTimer::singleShot(0, [] { std::thread([] { throw std::runtime_error("worker failure"); }).join(); });
  } else if (std::strcmp(mode, "segv") == 0) {
    QTimer::singleShot(0, [] { std::raise(SIGSEGV); });
  } else if (std::strcmp(mode, "overflow") == 0) {
    QTimer::singleShot(0, [] { std::printf("%d\n", Recurse(0)); });
  } else if (std::strcmp(mode, "count") == 0) {
    for (int i = 0; i < 2; ++i) try {
        throw vt::EAbort(u"counted");
      } catch (const vt::EAbort&) {
      }
    std::printf("installed %d count %u\n", vt::ExceptionCounterInstalled() ? 1 : 0, vt::ExceptionCount());
  } else {
    QTimer::singleShot(0, [] {
      try {
        throw vt::EAbort(u"caught");
      } catch (const vt::EAbort&) {
      }
    });
  }
  QTimer::singleShot(500, [] { QCoreApplication::quit(); });
  QApplication::exec();
  vt::FiniCrashToolsGui();
  vt::FiniGuiLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return 0;
}
