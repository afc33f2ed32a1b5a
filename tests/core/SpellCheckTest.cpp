// The spell-checker registry: one shared checker per language, created from the first class
// registered for it, counted but never freed by its interface references.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Libraries/UMultiLang.h"
#include "SpellCheck/USpellCheck.h"
#include "core/MultiLangTestSupport.h"

namespace vt {
namespace {

std::atomic<int> gCreated{0};

// A checker that accepts words of its own language's marker and counts its creations.
class TTestChecker : public TSpellChecker {
 public:
  TTestChecker(const String& aLocation, int32_t aLanguageCode) : TSpellChecker(aLocation, aLanguageCode) { ++gCreated; }
  bool CheckWord(const String& word) override { return word == u"ok"; }
  void GetSuggestions(const String&, TStrings*) override {}
  void AddWord(const String&) override {}
  void ClearPersonalDictionary() override {}
  String GetPersonalDictionaryLocation() override { return Location(); }
};

class TThrowingChecker : public TTestChecker {
 public:
  TThrowingChecker(const String& aLocation, int32_t aLanguageCode) : TTestChecker(aLocation, aLanguageCode) {
    throw std::runtime_error("no dictionary");
  }
};

// Every test starts from an empty registry and no created checker.
class SpellCheckRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    FiniSpellCheck();
    InitSpellCheck();
    gCreated = 0;
  }
  void TearDown() override {
    SetThreadLangID(0);
    FiniSpellCheck();
    InitSpellCheck();
  }
};

TEST_F(SpellCheckRegistry, OneSharedCheckerPerLanguageFromTheFirstRegistration) {
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"/dict/first");
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"/dict/second");
  ISpellCheckerRef a = GetSpellChecker(1033);
  ISpellCheckerRef b = GetSpellChecker(1033);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(gCreated.load(), 1);
  EXPECT_EQ(a->GetLanguageCode(), 1033);
  EXPECT_EQ(a->GetPersonalDictionaryLocation(), u"/dict/first");
  EXPECT_TRUE(a->CheckWord(u"ok"));

  // The references count the use and free nothing.
  auto* checker = dynamic_cast<TSpellChecker*>(a.get());
  EXPECT_EQ(checker->UsageCount(), 2);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(checker->UsageCount(), 0);
  EXPECT_EQ(GetSpellChecker(1033).get(), checker);
  EXPECT_EQ(gCreated.load(), 1);

  EXPECT_FALSE(GetSpellChecker(1031)) << "a language without a class gives none";
}

TEST_F(SpellCheckRegistry, RegisteredLanguagesInRegistrationOrder) {
  std::unique_ptr<TIntegerList> empty(GetRegisteredSpellCheckerLanguages());
  EXPECT_EQ(empty->Count(), 0);

  RegisterSpellCheckerClass(1036, SpellCheckerClassOf<TTestChecker>(), u"fr");
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"en");
  RegisterSpellCheckerClass(1036, SpellCheckerClassOf<TTestChecker>(), u"fr2");
  std::unique_ptr<TIntegerList> list(GetRegisteredSpellCheckerLanguages());
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ((std::vector<int32_t>{list->Items(0), list->Items(1), list->Items(2)}), (std::vector<int32_t>{1036, 1033, 1036}));
  EXPECT_EQ(gCreated.load(), 0) << "listing the languages creates no checker";
}

// The language chain of an edit control: its own id, the thread's, the reference language.
TEST_F(SpellCheckRegistry, CheckerForAnEditControl) {
  RegisterSpellCheckerClass(1036, SpellCheckerClassOf<TTestChecker>(), u"fr");
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"en");
  RegisterSpellCheckerClass(1031, SpellCheckerClassOf<TTestChecker>(), u"de");

  EXPECT_FALSE(GetSpellCheckerFor(false, 1033));
  EXPECT_EQ(gCreated.load(), 0) << "spell checking off touches nothing";

  struct Case { const char* what; int32_t threadLang; int32_t languageId; int32_t expected; };
  const Case cases[] = {
      {"no language anywhere: the reference language", 0, 0, 1036},
      {"negative id: the reference language", 0, -5, 1036},
      {"the control's own id wins", 1031, 1033, 1033},
      {"the thread's language before the reference", 1031, 0, 1031},
  };
  for (const Case& c : cases) {
    SetThreadLangID(c.threadLang);
    ISpellCheckerRef checker = GetSpellCheckerFor(true, c.languageId);
    ASSERT_TRUE(checker) << c.what;
    EXPECT_EQ(checker->GetLanguageCode(), c.expected) << c.what;
  }
  SetThreadLangID(0);
  EXPECT_FALSE(GetSpellCheckerFor(true, 1049)) << "an unregistered language: spell checking off";
}

TEST_F(SpellCheckRegistry, ThrowingConstructorAddsNothingAndReleasesTheLock) {
  RegisterSpellCheckerClass(1031, SpellCheckerClassOf<TThrowingChecker>(), u"de");
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"en");
  EXPECT_THROW(GetSpellChecker(1031), std::runtime_error);
  // Another thread gets through the lock at once.
  auto other = std::async(std::launch::async, [] { return GetSpellChecker(1033).get() != nullptr; });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  // Nothing was kept: the next request tries the class again.
  gCreated = 0;
  EXPECT_THROW(GetSpellChecker(1031), std::runtime_error);
  EXPECT_EQ(gCreated.load(), 1);
}

TEST_F(SpellCheckRegistry, ConcurrentRequestsShareOneChecker) {
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"en");
  constexpr int kThreads = 8;
  std::vector<ISpellChecker*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 200; ++i) {
        ISpellCheckerRef checker = GetSpellChecker(1033);
        seen[t] = checker.get();
        checker->CheckWord(u"ok");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(gCreated.load(), 1);
  for (ISpellChecker* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(dynamic_cast<TSpellChecker*>(seen[0])->UsageCount(), 0);
}

// Freeing a checker that is still referenced reports the failed check with its class name.
TEST(TSpellChecker, FreedWhileInUseIsLogged) {
  test::TLogCapture log;
  auto* checker = new TTestChecker(u"x", 1033);
  checker->_AddRef();
  EXPECT_NO_THROW(delete checker);
  ASSERT_EQ(test::TLogCapture::Lines().size(), 1u);
  const String& line = test::TLogCapture::Lines()[0];
  EXPECT_NE(line.find(u"EAssertionFailed"), String::npos);
  EXPECT_NE(line.find(u"TSpellChecker"), String::npos);
  EXPECT_NE(line.find(u"USpellCheck"), String::npos);
}

// A checker class registered before the registry's start-up step (or after its shut-down) fails
// its consistency check and registers nothing; after the step it registers.
TEST_F(SpellCheckRegistry, RegistrationBeforeTheStartUpStepIsRefused) {
  FiniSpellCheck();
  EXPECT_THROW(RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"/dict/early"), EAssertionFailed);
  InitSpellCheck();
  std::unique_ptr<TIntegerList> languages(GetRegisteredSpellCheckerLanguages());
  EXPECT_EQ(languages->Count(), 0);
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TTestChecker>(), u"/dict/late");
  languages.reset(GetRegisteredSpellCheckerLanguages());
  EXPECT_EQ(languages->Count(), 1);
}

}  // namespace
}  // namespace vt
