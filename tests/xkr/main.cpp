// Test main of the database-access suite: the user's locale as the program takes it, a private
// data folder of the run's own (the local crypt key is made at start-up and must not touch the
// real one), then the start-up steps of the core, networking and database libraries in order.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TTempDir dataHome;
  setenv("XDG_DATA_HOME", dataHome.Path().c_str(), 1);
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
