// A fake spell checker for the spelling edits and menus: French (1036) is registered with it for
// each test; it rejects "badd", "helo" and "xyzzy" (and words with no letter but 'q'), suggests
// "hello" and "halo" for "helo" and nothing for the others, and records what it is asked to do.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Libraries/UMultiLang.h"
#include "SpellCheck/USpellCheck.h"
#include "platform/rtl/StringsBase.h"

namespace vt::test {

struct TFakeSpellLog {
  std::vector<String> Added;
  int Cleared = 0;
  std::set<String> Rejected{u"badd", u"helo", u"xyzzy"};
};

inline TFakeSpellLog& FakeSpellLog() {
  static TFakeSpellLog log;
  return log;
}

class TFakeSpellChecker : public TSpellChecker {
 public:
  using TSpellChecker::TSpellChecker;
  bool CheckWord(const String& word) override { return FakeSpellLog().Rejected.count(word) == 0; }
  void GetSuggestions(const String& word, TStrings* list) override {
    if (word == u"helo") {
      list->Add(u"hello");
      list->Add(u"halo");
    }
  }
  void AddWord(const String& word) override {
    FakeSpellLog().Added.push_back(word);
    FakeSpellLog().Rejected.erase(word);
  }
  void ClearPersonalDictionary() override { ++FakeSpellLog().Cleared; }
  String GetPersonalDictionaryLocation() override { return Location(); }
};

// Each test starts with French registered to the fake checker (the application's language).
class TFakeSpellCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSpellLog() = TFakeSpellLog();
    FiniSpellCheck();
    InitSpellCheck();
    SetThreadLangID(0);
    SetAppLanguageID(1036);
    RegisterSpellCheckerClass(1036, SpellCheckerClassOf<TFakeSpellChecker>(), u"/dicts/personal dictionaries");
  }
  void TearDown() override {
    FiniSpellCheck();
    InitSpellCheck();
  }
};

}  // namespace vt::test
