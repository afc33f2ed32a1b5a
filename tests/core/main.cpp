// Test main of the core-library suite: the user's locale as the program takes it, temporary, data
// and configuration folders of the run's own (the error log, settings files and the registry may
// not touch the user's),
// then the runtime's and the core library's start-up steps in their documented order.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TPrivateRunFolders runFolders;
  vt::InitRuntime();
  vt::InitCoreLibrary();
  const int rc = RUN_ALL_TESTS();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
