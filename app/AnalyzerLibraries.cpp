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
  InitRuntime();
  InitCoreLibrary();
  InitNetLibrary();
  InitXKRLibrary();
  InitGuiLibrary(argc, argv);
  InitCrashToolsGui();
  InitFHTMLReportPreview();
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
