// updater_demo: the "Software Update" window in a real window, filled by a check with window
// against an update service (tests/support/update_service.py serves one on 127.0.0.1), for
// looking at it and driving it under Xvfb. Commands come on stdin, one per line, answered by
// lines and "end":
//   geom         "window x y w h" (screen coordinates), once the window shows
//   size W H     gives the window that size
//   shot PATH    the screen as a 24-bit BMP
//   install      clicks the install button (the command returns when the install has ended)
//   quit         ends the program (so does the end of stdin)
//   updater_demo list-url
#include <QApplication>
#include <cstdio>

#include "DemoCommandLoop.h"
#include "app/AnalyzerLibraries.h"
#include "app/FAutoUpdater.h"
#include "platform/gui/Forms.h"

using namespace vt;
using namespace demo;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: updater_demo list-url\n");
    return 2;
  }
  StartAnalyzerLibraries(argc, argv);
  {
    TDemoCommandLoop loop({{"geom",
                            [](const std::string&) {
                              if (TAutoUpdaterForm* form = AutoUpdaterForm()) Say("window " + ScreenRectText(form));
                            }},
                           {"size",
                            [](const std::string& rest) {
                              int w = 0, h = 0;
                              if (TAutoUpdaterForm* form = AutoUpdaterForm(); form && std::sscanf(rest.c_str(), "%d %d", &w, &h) == 2)
                                form->SetBounds(form->Left(), form->Top(), w, h);
                            }},
                           {"shot", SaveScreen},
                           {"install",
                            [](const std::string&) {
                              if (TAutoUpdaterForm* form = AutoUpdaterForm()) form->BBInstall->Click();
                            }}},
                          [] { QApplication::quit(); });
    CheckForUpdateWithGUI(UTF8Decode(argv[1]));
    loop.Run();
  }
  StopAnalyzerLibraries();
  return 0;
}
