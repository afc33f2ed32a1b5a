// The runtime's string list: what it refuses and that a refused call leaves the list as it was.
// This suite runs without the core library, so the text routines the core installs are missing.
#include <gtest/gtest.h>

#include <functional>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringsBase.h"

namespace vt {
namespace {

TEST(TStringList, MisuseIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    bool sorted;
    std::function<void(TStringList&)> call;
    String message;
  };
  const Case cases[] = {
      {"read past the end", false, [](TStringList& l) { (void)l.Strings(2); }, u"List index out of bounds (2)"},
      {"read before the start", false, [](TStringList& l) { (void)l.Strings(-1); }, u"List index out of bounds (-1)"},
      {"insert past the end", false, [](TStringList& l) { l.Insert(3, u"x"); }, u"List index out of bounds (3)"},
      {"insert into a sorted list", true, [](TStringList& l) { l.Insert(0, u"x"); },
       u"Operation not allowed on sorted list"},
      {"replace in a sorted list", true, [](TStringList& l) { l.SetStrings(0, u"c"); },
       u"Operation not allowed on sorted list"},
      {"a duplicate where duplicates are errors", true, [](TStringList& l) { l.Add(u"b"); },
       u"String list does not allow duplicates"},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.Add(u"b");
    list.Add(u"a");
    list.SetDuplicates(dupError);
    list.SetSorted(c.sorted);
    const String before = list.Strings(0) + u"," + list.Strings(1);
    try {
      c.call(list);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
    ASSERT_EQ(list.Count(), 2) << c.what;
    EXPECT_EQ(list.Strings(0) + u"," + list.Strings(1), before) << c.what;
  }
}

// Without the core library's start-up the text forms cannot be had: a consistency error says so.
TEST(TStringList, TextRoutinesNeedTheCoreLibrary) {
  TStringList list;
  list.Add(u"a");
  try {
    (void)list.CommaText();
    ADD_FAILURE() << "no error";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"StringsBase");
    EXPECT_NE(e.Message.find(u"String-list routines are not installed (core library start-up not run)"), String::npos);
  }
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace vt
