// UCrashToolsGui: the exception hook's attachment to the application object. Once the
// application object exists, InitCrashToolsGui creates the application-events component whose
// unhandled-exception event calls HandleApplicationException (UCrashTools), and installs the
// last-resort handlers (std::terminate, fatal signals). FiniCrashToolsGui frees the component
// and restores the previous handlers. The program runs both as the step after the widget set's
// start-up and before its shut-down; tests that check exception routing leave them out.
#pragma once

namespace vt {

void InitCrashToolsGui();
void FiniCrashToolsGui();

}  // namespace vt
