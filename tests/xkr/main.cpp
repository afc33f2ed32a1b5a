// Test main of the database-access suite: the user's locale as the program takes it, a temporary
// folder and a data folder of the run's own (the error log writes to the temporary folder; the
// local crypt key is made at start-up in the data folder: neither may touch the user's), then the
// start-up steps of the core, networking and database libraries in order, and the sink through
// which tests read the error log's lines.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"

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
  vt::InitNetLibrary();
  vt::InitXKRLibrary();
  vt::test::InstallLogCaptureSink();
  const int rc = RUN_ALL_TESTS();
  vt::FiniXKRLibrary();
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
