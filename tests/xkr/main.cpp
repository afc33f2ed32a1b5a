// Test main of the database-access suite: the user's locale as the program takes it, temporary,
// data and configuration folders of the run's own (the error log, the local crypt key made at
// start-up and the peers' ECC key store may not touch the user's), then the
// start-up steps of the core, networking and database libraries in order, and the sink through
// which tests read the error log's lines.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TPrivateRunFolders runFolders;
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
