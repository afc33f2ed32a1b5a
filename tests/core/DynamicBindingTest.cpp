// Entry points bound by name: a real library resolves, and a library that cannot be loaded is
// tried once only, whatever is asked of it afterwards.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "Misc/UDynamicBinding.h"

using namespace vt;

namespace {

int gLoadAttempts = 0;

void* CountingLoader(const char* fileName) {
  ++gLoadAttempts;
  return ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

class DynamicBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FiniDynamicBinding();
    gLoadAttempts = 0;
    SetLibraryLoader(&CountingLoader);
  }
  void TearDown() override {
    SetLibraryLoader(nullptr);
    FiniDynamicBinding();
  }
};

}  // namespace

TEST_F(DynamicBindingTest, ResolvesEntriesOfALoadedLibraryWithOneLoad) {
  using TZlibVersion = const char* (*)();
  const auto zlibVersion = BindDLLEntryAs<TZlibVersion>(u"libz.so.1", "zlibVersion");
  ASSERT_NE(zlibVersion, nullptr);
  EXPECT_EQ(zlibVersion()[0], '1');
  EXPECT_NE(BindDLLEntry(u"libz.so.1", "crc32"), nullptr);
  EXPECT_EQ(BindDLLEntry(u"libz.so.1", "NoSuchEntryAnywhere"), nullptr);
  EXPECT_EQ(gLoadAttempts, 1);
  EXPECT_EQ(BoundDLLCount(), 1);
}

TEST_F(DynamicBindingTest, AMissingLibraryIsTriedOnce) {
  EXPECT_EQ(BindDLLEntry(u"libvt-no-such-library.so.7", "anything"), nullptr);
  EXPECT_EQ(BindDLLEntry(u"libvt-no-such-library.so.7", "anything"), nullptr);
  EXPECT_EQ(BindDLLEntry(u"libvt-no-such-library.so.7", "other"), nullptr);
  EXPECT_EQ(gLoadAttempts, 1);
  // Names are compared exactly: another spelling is another library.
  EXPECT_EQ(BindDLLEntry(u"LIBVT-NO-SUCH-LIBRARY.so.7", "anything"), nullptr);
  EXPECT_EQ(gLoadAttempts, 2);
  EXPECT_EQ(BoundDLLCount(), 2);
}

TEST_F(DynamicBindingTest, ShutDownEmptiesTheListAndALaterCallLoadsAgain) {
  ASSERT_NE(BindDLLEntry(u"libz.so.1", "zlibVersion"), nullptr);
  FiniDynamicBinding();
  EXPECT_EQ(BoundDLLCount(), 0);
  EXPECT_NE(BindDLLEntry(u"libz.so.1", "zlibVersion"), nullptr);
  EXPECT_EQ(gLoadAttempts, 2);
}
