// Test main of the runtime suite: the process takes the user's locale as the program does (so a
// comma-decimal LC_ALL really reaches the C library), temporary, data and configuration folders
// of the run's own, then the runtime's start-up runs.
#include <gtest/gtest.h>

#include <clocale>

#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TPrivateRunFolders runFolders;
  vt::InitRuntime();
  const int rc = RUN_ALL_TESTS();
  vt::FiniRuntime();
  return rc;
}
