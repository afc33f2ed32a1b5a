// Test main of the core-library suite: the user's locale as the program takes it, a temporary
// folder and a data folder of the run's own (the error log starts with the library and writes to
// the temporary folder; settings files live in the data folder: neither may touch the user's),
// then the runtime's and the core library's start-up steps in their documented order.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "Libraries/CoreLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TTempDir runHome;
  const std::string tempDir = runHome.File("tmp"), dataDir = runHome.File("data");
  for (const std::string& dir : {tempDir, dataDir}) std::filesystem::create_directory(dir);
  setenv("TMPDIR", tempDir.c_str(), 1);
  setenv("XDG_DATA_HOME", dataDir.c_str(), 1);
  vt::InitRuntime();
  vt::InitCoreLibrary();
  const int rc = RUN_ALL_TESTS();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
