// Test main of the networking suite: the user's locale as the program takes it, a private data
// folder, configuration folder and temporary folder of the run's own (the local crypt key and the user's protection
// key are made at start-up, the error log writes to the temporary folder: none may touch the
// user's), then the start-up steps in their documented order.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TTempDir dataHome;
  setenv("XDG_DATA_HOME", dataHome.Path().c_str(), 1);
  // The per-user registry (the ECC key store's default place) too.
  vt::test::TTempDir configHome;
  setenv("XDG_CONFIG_HOME", configHome.Path().c_str(), 1);
  // The error log starts with the core library and writes to the temporary folder.
  vt::test::TTempDir tempHome;
  setenv("TMPDIR", tempHome.Path().c_str(), 1);
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitNetLibrary();
  const int rc = RUN_ALL_TESTS();
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
