// The translation services: the rules that decide a text's fate, translated formats and names,
// the conventions and dates of a language, and the language-id table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "Libraries/UDateTime.h"
#include "Libraries/UMultiLang.h"
#include "Misc/USystemUtils.h"
#include "MultiLangTestSupport.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

using test::TDictionaryFolder;
using test::TScopedEnv;
using test::WriteFileBytes;

// The UTF-8 byte order mark that starts the dictionary files written below; the settings files are
// written without it.
const std::string kBOM = "\xEF\xBB\xBF";

// Sets the modes for one test and puts the normal ones back.
struct TModes {
  // The modes are shared by the whole process, so an instance belongs in a block of its own that
  // ends before the normal modes are expected again.
  TModes(bool active, bool debugMarkers) { OverrideMultiLangModes(active, debugMarkers); }
  // Sets fixed values, translation active and markers off, not the ones found at construction. An
  // instance nested in another would therefore end the outer one's modes early.
  ~TModes() { OverrideMultiLangModes(true, false); }
};

// Writes the French-to-English application and configuration dictionaries and an English-to-French
// one. Call it before the first lookup: a dictionary is read once and then served from the cache.
void WriteEnglishDictionary(const TDictionaryFolder& folder) {
  // The value for "Fichier %s sur %d" lacks the %d, which the placeholder test relies on. The day
  // names are a single entry, Monday first, and the last entry turns the short date round to month
  // first.
  WriteFileBytes(folder.DictionaryFile("-0409.LAND"),
                 kBOM + "u0409\r\n"
                        "Fermer=Close\r\n"
                        "Fichier %s de %d=File %s of %d\r\n"
                        "Fichier %s sur %d=File %s\r\n"
                        "lundi;mardi;mercredi;jeudi;vendredi;samedi;dimanche=Monday;Tuesday;Wednesday;Thursday;"
                        "Friday;Saturday;Sunday\r\n"
                        "dd/mm/yyyy=mm/dd/yyyy\r\n");
  // The same key as in the application file with another value, so that a result of "Close" or
  // "Shut" shows which dictionary answered.
  WriteFileBytes(folder.DictionaryFile("-0409.CLAND"), kBOM + "u0409\r\nFermer=Shut\r\n");
  // Serves the texts tagged "en-US!". Its reference language is not French, so both tags appear in
  // the file name and in the header.
  WriteFileBytes(folder.DictionaryFile("_en-US_fr-FR.LAND"), kBOM + "U en-US fr-FR\r\nClose=Fermer\r\n");
}

TEST(TranslateText, RulesInOrder) {
  TDictionaryFolder folder;
  WriteEnglishDictionary(folder);
  struct Case {
    const char* what;
    int32_t lang;
    String text;
    TDictionaryType type;
    String expected;
  };
  // Language 0 behaves as French, the source language. A leading '!' is dropped and the rest shown
  // as it is, even in French. A tag such as "en-US!" names the text's own language: "en-US!Close"
  // into 1036 is looked up as "Close" in the en-US to fr-FR file and gives "Fermer".
  const Case cases[] = {
      {"empty", 1033, u"", dtApplication, u""},
      {"French source", 0, u"Fermer", dtApplication, u"Fermer"},
      {"French reference", 1036, u"Fermer", dtApplication, u"Fermer"},
      {"never translated", 1033, u"!Fermer", dtApplication, u"Fermer"},
      {"never translated in French", 0, u"!Fermer", dtApplication, u"Fermer"},
      {"dictionary", 1033, u"Fermer", dtApplication, u"Close"},
      {"configuration dictionary", 1033, u"Fermer", dtConfiguration, u"Shut"},
      {"missing translation", 1033, u"Annuler", dtApplication, u"Annuler"},
      {"tagged, same language", 1036, u"fr-FR!Fermer", dtApplication, u"Fermer"},
      {"tagged, French source", 0, u"fr-FR!Fermer", dtApplication, u"Fermer"},
      {"tagged, into French", 1036, u"en-US!Close", dtApplication, u"Fermer"},
      {"tagged, into French from 0", 0, u"en-US!Close", dtApplication, u"Fermer"},
      {"upper-case first letters are no tag", 0, u"EN-US!Close", dtApplication, u"EN-US!Close"},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateText(c.lang, c.text, c.type), c.expected) << c.what;
}

TEST(TranslateText, MarkedForms) {
  {
    // Markers go round the untouched source text: neither the dictionary nor the '!' rule is
    // applied, so "!Fermer" keeps its mark. Only the empty text stays bare.
    TModes modes(true, true);
    EXPECT_EQ(TranslateText(1033, u"Fermer", dtApplication), u"[#Fermer#]");
    EXPECT_EQ(TranslateText(0, u"!Fermer", dtApplication), u"[#!Fermer#]");
    EXPECT_EQ(TranslateText(0, u"", dtApplication), u"");
  }
  {
    // With translation inactive, a text in language 0 is bracketed with three blanks after it,
    // while one for 1033 comes back unchanged, '!' included.
    TModes modes(false, false);
    EXPECT_EQ(TranslateText(0, u"Annuler", dtApplication), u"[Annuler   ]");
    EXPECT_EQ(TranslateText(0, u"Fermer", dtApplication), u"[Fermer   ]");
    EXPECT_EQ(TranslateText(1033, u"!Fermer", dtApplication), u"!Fermer");
  }
  // Both blocks have ended, so the normal modes must be back for the tests that follow.
  EXPECT_TRUE(MultiLangActive());
  EXPECT_FALSE(MultiLangDebugMarkers());
}

TEST(TranslateText, FollowsTheThreadLanguage) {
  TDictionaryFolder folder;
  WriteEnglishDictionary(folder);
  // Holds only if no earlier test left a language set on this thread.
  EXPECT_EQ(GetThreadLangID(), 0);
  EXPECT_EQ(TranslateAppText(u"Fermer"), u"Fermer");
  SetThreadLangID(1033);
  EXPECT_EQ(TranslateAppText(u"Fermer"), u"Close");
  EXPECT_EQ(TranslateConfigText(u"Fermer"), u"Shut");
  // The record's first field switches translation on and its second picks the dictionary; switched
  // off, the source text comes back.
  EXPECT_EQ(TranslateMultiLangText(u"Fermer", TMultiLangRecord{true, dtConfiguration}), u"Shut");
  EXPECT_EQ(TranslateMultiLangText(u"Fermer", TMultiLangRecord{false, dtConfiguration}), u"Fermer");
  EXPECT_TRUE(TranslationExists(u"Fermer", dtApplication));
  EXPECT_FALSE(TranslationExists(u"Ouvrir", dtApplication));
  // Another thread starts in French.
  String other;
  // The join must come before the check, as it is what makes the other thread's write to the
  // string visible here.
  std::thread([&other] { other = TranslateAppText(u"Fermer"); }).join();
  EXPECT_EQ(other, u"Fermer");
  // Every date display shows the thread's translation.
  EXPECT_EQ(DateToDisplayStr(0), u"N/A");
}

TEST(TranslatedFormat, ChecksThePlaceholdersOfTheTranslation) {
  TDictionaryFolder folder;
  WriteEnglishDictionary(folder);
  SetThreadLangID(1033);
  const String name = u"a.txt";
  EXPECT_EQ(TranslatedFormatApp(u"Fichier %s de %d", {name, 3}), u"File a.txt of 3");
  // The translation "File %s" has lost the %d, so the French source is formatted instead and the
  // result is prefixed with "TRNERR:".
  EXPECT_EQ(TranslatedFormatApp(u"Fichier %s sur %d", {name, 3}), u"TRNERR:Fichier a.txt sur 3");
  EXPECT_EQ(TranslatedFormatApp(u"!Fermer %s", {name}), u"Fermer a.txt");
  // The configuration dictionary has no such entry, so the source text itself serves as the
  // format.
  EXPECT_EQ(TranslatedFormat(u"Fichier %s", {name}, dtConfiguration), u"Fichier a.txt");
  SetThreadLangID(0);
  EXPECT_EQ(TranslatedFormatApp(u"Fichier %s de %d", {name, 3}), u"Fichier a.txt de 3");
}

TEST(LoadTranslatedNames, GivesExactlyCountItems) {
  TXStringList list;
  LoadTranslatedNames(&list, u"a;b;c;d;e;f;g;h;i;j;k", 12);
  ASSERT_EQ(list.Count(), 12);
  EXPECT_EQ(list.Strings(10), u"k");
  EXPECT_EQ(list.Strings(11), u"???");
  // Surplus names are dropped, and the twelve items of the call before are replaced, not added to.
  LoadTranslatedNames(&list, u"a;b;c", 2);
  EXPECT_EQ(list.CommaText(), u"a,b");
}

TEST(LanguageFormatSettings, BuiltFromTranslatableFrenchDefaults) {
  TDictionaryFolder folder;
  WriteEnglishDictionary(folder);
  // Day 4 and month 3 differ, so a swapped order shows: 04/03/2024 in French, 03/04/2024 in
  // English.
  const TDateTime monday = EncodeDate(2024, 3, 4) + EncodeTime(15, 7, 9, 0);
  TFormatSettings fs;
  GetLanguageFormatSettings(fs);
  EXPECT_EQ(fs.DecimalSeparator, u'.');
  EXPECT_EQ(fs.ThousandSeparator, u' ');
  EXPECT_EQ(fs.ListSeparator, u';');
  EXPECT_EQ(fs.CurrencyString, u"\u20AC");
  EXPECT_EQ(fs.CurrencyFormat, 0);
  // The day arrays start at Sunday, although the translatable list of day names starts at Monday.
  EXPECT_EQ(fs.ShortDayNames[0], u"dim.");
  EXPECT_EQ(fs.LongMonthNames[1], U("février"));
  EXPECT_EQ(FormatDateTimeForLanguage(u"dddd dd mmmm yyyy, ddd t", monday), u"lundi 04 mars 2024, lun. 15:07");
  EXPECT_EQ(FormatDateTimeForLanguage(u"", monday), u"04/03/2024 15:07:09");
  EXPECT_EQ(FormatDateTimeForLanguage(u"hh:nn AM/PM", monday), u"03:07 PM");
  String longFormat;
  for (int i = 0; i < 70; ++i) longFormat += u"yyyy ";
  // Seventy times "yyyy " would give 350 units; the result is held to 256.
  EXPECT_EQ(FormatDateTimeForLanguage(longFormat, monday).size(), 256u);

  // Built again for another language: its translated names and formats.
  SetThreadLangID(1033);
  // "ddddd" stands for the short date format, itself translated from dd/mm/yyyy to mm/dd/yyyy.
  // Next, TranslatedFormatDateTime gets the same result by translating the format it is given.
  EXPECT_EQ(FormatDateTimeForLanguage(u"dddd ddddd", monday), u"Monday 03/04/2024");
  EXPECT_EQ(TranslatedFormatDateTime(u"dd/mm/yyyy", monday), u"03/04/2024");
  EXPECT_EQ(DateToDisplayStr(monday), u"03/04/2024");
  SetThreadLangID(0);
  EXPECT_EQ(FormatDateTimeForLanguage(u"dddd", monday), u"lundi");
}

// With LegacyInternalFormatSettings set, translated dates keep the process's own conventions.
TEST(LanguageFormatSettings, LegacySettingKeepsTheProcessSettings) {
  TDictionaryFolder folder;
  WriteEnglishDictionary(folder);
  // Makes the settings reader look in the test's folder, where the file is written next.
  TScopedEnv data("XDG_DATA_HOME", folder.Path().c_str());
  ASSERT_EQ(::mkdir(folder.File("Orvandel").c_str(), 0700), 0);
  WriteFileBytes(folder.File("Orvandel/vt_core_tests.ini"), "[MultiLang]\r\nLegacyInternalFormatSettings=Y\r\n");
  // The setting is read once per process: start the module (and the settings reader) afresh.
  FiniUMultiLang();
  FiniSystemUtils();
  InitUMultiLang();
  SetThreadLangID(1033);
  const TDateTime monday = EncodeDate(2024, 3, 4);
  // The English dictionary would give 03/04/2024, so an equal result shows that its date format
  // was left aside.
  EXPECT_EQ(FormatDateTimeForLanguage(u"ddddd", monday), FormatDateTime(u"ddddd", monday));
  EXPECT_EQ(FormatDateTimeForLanguage(u"ddddd", monday), u"04/03/2024");
  WriteFileBytes(folder.File("Orvandel/vt_core_tests.ini"), "[MultiLang]\r\nLegacyInternalFormatSettings=N\r\n");
  EXPECT_EQ(FormatDateTimeForLanguage(u"ddddd", monday), u"04/03/2024");  // read once
  FiniUMultiLang();
  FiniSystemUtils();
  InitUMultiLang();
  SetThreadLangID(1033);
  EXPECT_EQ(FormatDateTimeForLanguage(u"ddddd", monday), u"03/04/2024");
  // One more restart, so that later tests do not go on with the state built under this test's
  // settings.
  FiniUMultiLang();
  FiniSystemUtils();
  InitUMultiLang();
}

// 1700000000 is above the limit of 10,000,000 and is read as seconds, shown in local time. The
// expected value goes through localtime_r so that the test holds in every time zone. 45355 is
// below the limit and counts days, which gives 4 March 2024.
TEST(TranslatedFormatDateTime, ReadsLargeValuesAsUnixSeconds) {
  const time_t t = 1700000000;
  struct tm local;
  localtime_r(&t, &local);
  const TDateTime expected = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
                             EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, 0);
  // The '!' keeps the format from being translated; the second call, without it, must give the
  // same text.
  EXPECT_EQ(TranslatedFormatDateTime(u"!yyyy-mm-dd hh:nn:ss", 1700000000.0),
            FormatDateTime(u"yyyy-mm-dd hh:nn:ss", expected));
  EXPECT_EQ(TranslatedFormatDateTime(u"yyyy-mm-dd hh:nn:ss", 1700000000.0),
            FormatDateTime(u"yyyy-mm-dd hh:nn:ss", expected));
  // Up to 10,000,000 a value is a date-time.
  EXPECT_EQ(TranslatedFormatDateTime(u"!dd/mm/yyyy", 45355.0), u"04/03/2024");
}

TEST(LanguageIDs, MapToTagsAndNames) {
  struct Case {
    int32_t id;
    String tag;
  };
  // Language 0 shares the French tag, so an id does not always survive the way to a tag and back:
  // 0 gives "fr-FR", which gives 1036.
  const Case ids[] = {{0, u"fr-FR"}, {1036, u"fr-FR"}, {1033, u"en-US"}, {2057, u"en-GB"},
                      {1031, u"de-DE"}, {3082, u"es-ES"}, {4108, u"fr-CH"}, {9999, u"???"}, {-1, u"???"}};
  for (const auto& c : ids) EXPECT_EQ(LangIDToIETF(c.id), c.tag) << c.id;
  struct TagCase {
    String tag;
    int32_t id;
  };
  // Letter case is ignored, but the region is required: "fr" alone is unknown. An unknown tag
  // gives -1, since 0 already means the French source.
  const TagCase tags[] = {{u"en-US", 1033}, {u"en-us", 1033}, {u"en-Us", 1033}, {u"EN-GB", 2057},
                          {u"fr-fr", 1036}, {u"de-DE", 1031}, {u"xx-YY", -1},  {u"fr", -1},
                          {u"", -1}};
  for (const auto& c : tags) EXPECT_EQ(IETFToLangID(c.tag), c.id) << ToUTF8(c.tag);
  EXPECT_NE(LangIDToLanguageName(1036).find(u"France"), String::npos);
  EXPECT_EQ(LangIDToLanguageName(9999), u"");
  EXPECT_EQ(ReferenceLangID, 1036);
  EXPECT_EQ(AppLanguageID(), 1036);
}

TEST(LanguageIDs, ThreadLocaleComesFromTheMessagesLocale) {
  struct Case {
    const char* locale;
    int32_t id;
  };
  // The encoding suffix is optional, "C" counts as US English, and an unknown locale gives 0.
  const Case cases[] = {{"de_DE.UTF-8", 1031}, {"fr_CA", 3084}, {"C", 1033}, {"xx_XX.UTF-8", 0}};
  for (const auto& c : cases) {
    // LC_ALL takes precedence over LC_MESSAGES and LANG, so the machine's own settings cannot
    // change the result.
    TScopedEnv all("LC_ALL", c.locale);
    EXPECT_EQ(GetThreadLocaleLangID(), c.id) << c.locale;
  }
}

TEST(ThreadTranslationURL, KeepsAtMost255Units) {
  EXPECT_FALSE(ThreadHasTranslationURL());
  SetThreadTranslationURL(String(300, u'x'));
  EXPECT_TRUE(ThreadHasTranslationURL());
  EXPECT_EQ(GetThreadTranslationURL().size(), 255u);
  // An empty URL clears the thread's value, which also leaves the thread as the first check needs
  // it.
  SetThreadTranslationURL(u"");
  EXPECT_FALSE(ThreadHasTranslationURL());
}

// The registry holds references only; outside the module's lifetime it does nothing.
TEST(MultiLangComponents, RegisterAndUnregister) {
  TComponent a(nullptr), b(nullptr);
  // Counts are compared with this one, as other components may already be registered.
  const int before = MultiLangComponentCount();
  RegisterMultiLangComponent(&a);
  RegisterMultiLangComponent(&b);
  EXPECT_EQ(MultiLangComponentCount(), before + 2);
  UnregisterMultiLangComponent(&a);
  // Removing a component twice is harmless: the count drops by one only.
  UnregisterMultiLangComponent(&a);
  EXPECT_EQ(MultiLangComponentCount(), before + 1);
  UnregisterMultiLangComponent(&b);
  FiniUMultiLang();
  // The module is closed, so this registration is ignored, and starting again does not bring it
  // back.
  RegisterMultiLangComponent(&a);
  EXPECT_EQ(MultiLangComponentCount(), 0);
  InitUMultiLang();
  EXPECT_EQ(MultiLangComponentCount(), 0);
}

}  // namespace
}  // namespace vt
