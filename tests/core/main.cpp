// Test main of the core-library suite: the user's locale as the program takes it, then the
// runtime's and the core library's start-up steps in their documented order.
#include <gtest/gtest.h>

#include <clocale>

#include "Libraries/CoreLibrary.h"
#include "platform/rtl/InitList.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  vt::InitRuntime();
  vt::InitCoreLibrary();
  const int rc = RUN_ALL_TESTS();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
