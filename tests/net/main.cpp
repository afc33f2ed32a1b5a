// Test main of the networking suite: the user's locale as the program takes it, temporary, data
// and configuration folders of the run's own (the local crypt key and the user's protection key
// are made at start-up, the error log and the ECC key store write there: none may touch the
// user's), then the start-up steps in their documented order. The crypto library's allocations go
// through hooks that a test can make refuse (OpenSSLAllocationFaults.h).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "net/OpenSSLAllocationFaults.h"
#include "platform/rtl/InitList.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  // Before anything reaches the crypto library: its memory functions are taken only then.
  vt::test::InstallOpenSSLAllocationHooks();
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TPrivateRunFolders runFolders;
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitNetLibrary();
  const int rc = RUN_ALL_TESTS();
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
