// GuiLibrary: the start-up and shut-down of the widget-set layer. InitGuiLibrary (after the core
// library's start-up, on the main thread) creates the Qt application object with its exception
// catching, the Application and Screen objects, hooks the main-thread queue into Qt's loop and
// registers the graphic classes, then runs the start-up steps of the window units (the
// temporary-bitmap pool first); FiniGuiLibrary undoes it in reverse order.
#pragma once

namespace vt {

void InitGuiLibrary(int& argc, char** argv);
void FiniGuiLibrary();

}  // namespace vt
