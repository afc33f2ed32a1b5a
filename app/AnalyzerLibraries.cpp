#include "app/AnalyzerLibraries.h"

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCrashToolsGui.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "app/FAutoUpdater.h"
#include "app/FHTMLReportPreview.h"
#include "app/FLogEntry.h"
#include "app/FTextEdit.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"

namespace vt {

void StartAnalyzerLibraries(int& argc, char** argv) {
  // When a library cannot start, those started before it stop in reverse order and the error
  // travels on to main, which reports it (a per-user folder that is not private, for instance).
  int started = 0;
  try {
    InitRuntime();
    ++started;
    InitCoreLibrary();
    ++started;
    InitNetLibrary();
    ++started;
    InitXKRLibrary();
    ++started;
    InitGuiLibrary(argc, argv);
    ++started;
    InitCrashToolsGui();
    ++started;
    InitFHTMLReportPreview();
  } catch (...) {
    if (started > 5) FiniCrashToolsGui();
    if (started > 4) FiniGuiLibrary();
    if (started > 3) FiniXKRLibrary();
    if (started > 2) FiniNetLibrary();
    if (started > 1) FiniCoreLibrary();
    if (started > 0) FiniRuntime();
    throw;
  }
}

void FreeAnalyzerWindows() {
  FiniFAutoUpdater();
  FiniFLogEntry();
  FiniFTextEdit();
  FiniFHTMLReportPreview();
}

void StopAnalyzerLibraries() {
  FreeAnalyzerWindows();
  FiniCrashToolsGui();
  FiniGuiLibrary();
  FiniXKRLibrary();
  FiniNetLibrary();
  FiniCoreLibrary();
  FiniRuntime();
}

}  // namespace vt
