// Test main of the analyzer's windows: a temporary, a data and a config folder of the run's own, the
// start-up of the core, networking, database and widget-set libraries in order, then the
// application object on the offscreen platform (unless the caller chose another).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  vt::test::TPrivateRunFolders runFolders;
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitNetLibrary();
  vt::InitXKRLibrary();
  vt::InitGuiLibrary(argc, argv);
  const int rc = RUN_ALL_TESTS();
  vt::FiniGuiLibrary();
  vt::FiniXKRLibrary();
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
