// Test main of the widget-set suite: temporary, data and configuration folders of the run's own
// (none may touch the user's), the core start-up, then the
// application object on the offscreen platform (unless the caller chose another, as the
// screenshot test does under Xvfb).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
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
  vt::InitGuiLibrary(argc, argv);
  const int rc = RUN_ALL_TESTS();
  vt::FiniGuiLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
