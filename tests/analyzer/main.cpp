// Test main of the analyzer's log model: no application object and no widgets, only the start-up
// of the core, networking and database libraries (in order) in folders of the run's own.
#include <gtest/gtest.h>

#include <clocale>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TPrivateRunFolders runFolders;
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitNetLibrary();
  vt::InitXKRLibrary();
  const int rc = RUN_ALL_TESTS();
  vt::FiniXKRLibrary();
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
