/*
 * Forwards the application object's unhandled exceptions to the crash hook through one component,
 * whose pointer also guards against attaching twice.
 */
#include "Libraries/UCrashToolsGui.h"

#include "Libraries/UCrashTools.h"
#include "platform/gui/AppEvnts.h"

namespace vt {

namespace {

TApplicationEvents* gEvents = nullptr;

}  // namespace

void InitCrashToolsGui() {
  // Without an application object, the fatal-error handlers are not installed either.
  if (gEvents || !Application) return;
  gEvents = new TApplicationEvents(nullptr);
  gEvents->OnException = [](TObject*, std::exception_ptr e) { HandleApplicationException(e); };
  InstallFatalErrorHandlers();
}

void FiniCrashToolsGui() {
  RemoveFatalErrorHandlers();
  delete gEvents;
  // Null again, so a later InitCrashToolsGui can attach anew.
  gEvents = nullptr;
}

}  // namespace vt
