// Translation dictionaries: the key and value forms, the file headers they read and the one they
// write, collecting missing texts, the write-back and its fallback copy, and the shared cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "Libraries/UFileUtils.h"
#include "Libraries/UMultiLang.h"
#include "MultiLangTestSupport.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"

namespace vt {
namespace {

using test::FileExistsAt;
using test::ReadFileBytes;
using test::TDictionaryFolder;
using test::TLogCapture;
using test::WriteFileBytes;

const std::string kBOM = "\xEF\xBB\xBF";

std::unique_ptr<TLanguageDictionary> OpenDictionary(const std::string& fileName) {
  auto d = std::make_unique<TLanguageDictionary>(UTF8Decode(fileName));
  d->OpenFile();
  return d;
}

// The key form keeps every entry on one line of the file and merges the spellings of a mark with
// and without the space before it.
TEST(TLanguageDictionary, NormalizesKeys) {
  struct Case {
    const char* what;
    String text, key;
  };
  const Case cases[] = {
      {"CR LF", u"a\r\nb", u"a^%b"},
      {"two CR LF", u"a\r\n\r\nb", u"a^%^%b"},
      {"lone CR inside", u"a\rb", u"a^%b"},
      {"lone LF", u"a\nb", u"a^%b"},
      {"CR at the end", u"a\r", u"a^%"},
      {"CR before a mark", u"a\r!", u"a^%!"},
      {"space before !", u"Attention !", u"Attention!"},
      {"space before ?", u"Quitter ?", u"Quitter?"},
      {"space before :", u"Nom :", u"Nom :"},
      {"two spaces before !", u"a  !", u"a !"},
      {"equals sign", u"a=b", u"a\u00AFb"},
      {"plain", u"Fermer", u"Fermer"},
  };
  for (const auto& c : cases) EXPECT_EQ(TLanguageDictionary::NormalizeToDictionary(c.text), c.key) << c.what;
}

// The shown form restores line breaks and '=' and puts French no-break spaces before marks.
TEST(TLanguageDictionary, SpecializesValues) {
  struct Case {
    const char* what;
    String stored, shown;
  };
  const Case cases[] = {
      {"word and mark", u"Save!", u"Save\u00A0!"},
      {"space and mark", u"Nom :", u"Nom\u00A0:"},
      {"mark before a blank", u"Nom: x", u"Nom\u00A0: x"},
      {"time", u"10:30", u"10:30"},
      {"digit before the mark", u"Etape 2:", u"Etape 2:"},
      {"colon and slash", u"http://x", u"http://x"},
      {"no-break space already there", u"Save\u00A0!", u"Save\u00A0!"},
      {"mark at the start", u"!", u"!"},
      {"line break", u"a^%b", u"a\r\nb"},
      {"caret alone", u"a^b", u"a^b"},
      {"macron", u"a\u00AFb", u"a=b"},
      {"macron before a mark", u"a\u00AF!", u"a=\u00A0!"},
  };
  for (const auto& c : cases) EXPECT_EQ(TLanguageDictionary::SpecializeFromDictionary(c.stored, u""), c.shown) << c.what;
}

TEST(TLanguageDictionary, NamesItsFileAfterTheExecutableAndTheLanguages) {
  TDictionaryFolder folder;
  struct Case {
    const char* what;
    std::unique_ptr<TLanguageDictionary> d;
    std::string suffix;
    String referenceTag, targetTag;
  };
  Case cases[] = {
      {"from French", std::make_unique<TLanguageDictionary>(1033, dtApplication), "-0409.LAND", u"fr-FR", u"en-US"},
      {"configuration", std::make_unique<TLanguageDictionary>(1031, dtConfiguration), "-0407.CLAND", u"fr-FR", u"de-DE"},
      {"import", std::make_unique<TLanguageDictionary>(1036, 3082, dtImport), "-0C0A.ILAND", u"fr-FR", u"es-ES"},
      {"from English", std::make_unique<TLanguageDictionary>(1033, 1031, dtApplication), "_en-US_de-DE.LAND", u"en-US", u"de-DE"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ToUTF8(c.d->FileName()), folder.DictionaryFile(c.suffix)) << c.what;
    EXPECT_EQ(c.d->ReferenceLangIETF(), c.referenceTag) << c.what;
    EXPECT_EQ(c.d->LangIETF(), c.targetTag) << c.what;
  }
  EXPECT_EQ(TLanguageDictionary(u"/x/A.cLaNd").DictionaryType(), dtConfiguration);
  EXPECT_EQ(TLanguageDictionary(u"/x/A.iland").DictionaryType(), dtImport);
  for (const String& name : {String(u"/x/a.txt"), String(u"/x/a.LAND.bak"), String(u"/x/land")}) {
    try {
      TLanguageDictionary d(name);
      ADD_FAILURE() << ToUTF8(name);
    } catch (const EMultiLang& e) {
      EXPECT_EQ(e.Message, u"The file is not a translation file.");
    }
  }
  EXPECT_THROW(TLanguageDictionary(1033, static_cast<TDictionaryType>(3)), EMultiLang);
}

// Every header the reader knows, with the language it gives and the entries it reads.
TEST(TLanguageDictionary, ReadsEveryHeader) {
  TDictionaryFolder folder;
  struct Case {
    const char* what;
    std::string file, bytes;
    int32_t langID;
    String referenceTag;
    String source, translation;
  };
  const Case cases[] = {
      {"u with a mark", "a-0409.LAND", kBOM + "u0409\r\nFermer=Close\r\n", 1033, u"fr-FR", u"Fermer", u"Close"},
      {"u without a mark", "a-0409.LAND", "u0407\r\nFermer=Schlie\xC3\x9F" "en\r\n", 1031, u"fr-FR", u"Fermer",
       u"Schlie\u00DFen"},
      {"u with LF lines", "a-0409.LAND", "u0409\nOuvrir=Open\nFermer=Close", 1033, u"fr-FR", u"Fermer", u"Close"},
      {"u with id 0 takes the file name's", "my-app-0C0A.LAND", kBOM + "u0000\r\nFermer=Cerrar\r\n", 3082, u"fr-FR",
       u"Fermer", u"Cerrar"},
      {"$: ANSI name, UTF-8 value", "b.LAND", "$040C\r\n\xC9" "chec=\xC3\x89" "chec\r\n", 1036, u"fr-FR",
       u"\u00C9chec", u"\u00C9chec"},
      {"0: hexadecimal without $", "b.LAND", "0409\r\nFermer=Close\r\n", 1033, u"fr-FR", u"Fermer", u"Close"},
      {"U: tags", "c.LAND", kBOM + "U en-US de-DE\r\nClose=Schlie\xC3\x9F" "en\r\n", 1031, u"en-US", u"Close",
       u"Schlie\u00DFen"},
  };
  for (const auto& c : cases) {
    const std::string path = folder.File(c.file);
    WriteFileBytes(path, c.bytes);
    auto d = OpenDictionary(path);
    EXPECT_EQ(d->LangID(), c.langID) << c.what;
    EXPECT_EQ(d->ReferenceLangIETF(), c.referenceTag) << c.what;
    EXPECT_EQ(d->Translate(c.source), c.translation) << c.what;
    EXPECT_FALSE(d->Changed()) << c.what;
  }
  // The 'U' header also sets the reference and the target tag.
  WriteFileBytes(folder.File("d.LAND"), kBOM + "U en-GB fr-FR\r\n");
  auto d = OpenDictionary(folder.File("d.LAND"));
  EXPECT_EQ(d->ReferenceLangID(), 2057);
  EXPECT_EQ(d->LangIETF(), u"fr-FR");
  EXPECT_TRUE(d->Matches(2057, 1036, dtApplication));
}

TEST(TLanguageDictionary, RefusesMalformedFiles) {
  TDictionaryFolder folder;
  WriteFileBytes(folder.File("short.LAND"), kBOM + "u04");
  try {
    OpenDictionary(folder.File("short.LAND"));
    ADD_FAILURE() << "no error";
  } catch (const EMultiLang& e) {
    EXPECT_EQ(e.Message, u"Invalid file format");
  }
  WriteFileBytes(folder.File("other.LAND"), "X0409\r\n");
  EXPECT_THROW(OpenDictionary(folder.File("other.LAND")), EAssertionFailed);
  WriteFileBytes(folder.File("bad-id.LAND"), "$zz\r\n");
  EXPECT_THROW(OpenDictionary(folder.File("bad-id.LAND")), EConvertError);
  // An empty file reads as the header "$0000": the dictionary keeps the language it was made for.
  WriteFileBytes(folder.DictionaryFile("-0409.LAND"), "");
  TLanguageDictionary d(1033, dtApplication);
  d.OpenFile();
  EXPECT_EQ(d.LangID(), 1033);
  EXPECT_TRUE(d.Matches(1036, 1033, dtApplication));
}

// A missing file gives an empty dictionary that collects what it is asked, and writes it back in
// the 'u' layout, sorted by UTF-16 code units.
TEST(TLanguageDictionary, CollectsMissingTextsAndWritesThemBack) {
  TDictionaryFolder folder;
  auto d = std::make_unique<TLanguageDictionary>(1033, dtApplication);
  d->OpenFile();
  EXPECT_EQ(d->Data()->Count(), 0);
  const String before = d->ETag();
  EXPECT_EQ(d->Translate(u"Bonjour"), u"Bonjour");
  EXPECT_EQ(d->Translate(u"Attention !"), u"Attention !");
  // The same key: found now, and shown in the stored value's form.
  EXPECT_EQ(d->Translate(u"Attention!"), u"Attention\u00A0!");
  EXPECT_EQ(d->Translate(u"a=b"), u"a=b");
  EXPECT_EQ(d->Translate(u"\u00C9t\u00E9"), u"\u00C9t\u00E9");
  EXPECT_TRUE(d->Changed());
  EXPECT_NE(d->ETag(), before);
  EXPECT_TRUE(d->Exists(u"Attention !"));
  EXPECT_TRUE(d->Exists(u"a=b"));
  EXPECT_FALSE(d->Exists(u"Annuler"));
  d->SaveFile(false);
  EXPECT_FALSE(d->Changed());
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("-0409.LAND")),
            kBOM + "u0409\r\nAttention!=Attention!\r\nBonjour=Bonjour\r\na\xC2\xAF" "b=a\xC2\xAF" "b\r\n"
                   "\xC3\x89t\xC3\xA9=\xC3\x89t\xC3\xA9\r\n");
  // Read back, the file gives the same entries; nothing changed, so nothing is written.
  d.reset();
  auto again = std::make_unique<TLanguageDictionary>(1033, dtApplication);
  again->OpenFile();
  EXPECT_EQ(again->Data()->Count(), 4);
  EXPECT_EQ(again->Translate(u"a=b"), u"a=b");
  EXPECT_FALSE(again->Changed());
  WriteFileBytes(folder.DictionaryFile("-0409.LAND"), "sentinel");
  again.reset();
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("-0409.LAND")), "sentinel");
}

TEST(TLanguageDictionary, TranslatesStoredValues) {
  TDictionaryFolder folder;
  WriteFileBytes(folder.File("t-0409.LAND"), kBOM +
                                                 "u0409\r\n"
                                                 "Enregistrer=Save!\r\n"
                                                 "Ecrire=!Save\r\n"
                                                 "Vide=\r\n"
                                                 "Ligne^%suivante=Line^%next\r\n"
                                                 "Egal\xC2\xAF" "a=Equal\xC2\xAF" "a\r\n"
                                                 "Brut !=Raw\r\n");
  auto d = OpenDictionary(folder.File("t-0409.LAND"));
  struct Case {
    const char* what;
    String source, shown;
  };
  const Case cases[] = {
      {"French spacing", u"Enregistrer", u"Save\u00A0!"},
      {"leading ! dropped", u"Ecrire", u"Save"},
      {"empty value", u"Vide", u""},
      {"line breaks", u"Ligne\r\nsuivante", u"Line\r\nnext"},
      {"equals sign", u"Egal=a", u"Equal=a"},
      {"found under its raw form", u"Brut !", u"Raw"},
  };
  for (const auto& c : cases) EXPECT_EQ(d->Translate(c.source), c.shown) << c.what;
  EXPECT_FALSE(d->Changed());
}

TEST(TLanguageDictionary, ReadOnlyNeverGrowsNorWrites) {
  TDictionaryFolder folder;
  {
    TLanguageDictionary d(1033, dtApplication);
    d.SetReadOnly(true);
    EXPECT_EQ(d.Translate(u"Bonjour"), u"Bonjour");
    EXPECT_EQ(d.Data()->Count(), 0);
    EXPECT_FALSE(d.Changed());
    d.SaveFile(false);
  }
  EXPECT_FALSE(FileExistsAt(folder.DictionaryFile("-0409.LAND")));
  // Forced, it writes all the same.
  TLanguageDictionary d(1033, dtApplication);
  d.SetReadOnly(true);
  d.SaveFile(true);
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("-0409.LAND")), kBOM + "u0409\r\n");
}

TEST(TLanguageDictionary, WritesTheOtherReferenceHeader) {
  TDictionaryFolder folder;
  TLanguageDictionary d(1033, 1031, dtApplication);
  d.Translate(u"Close");
  d.SaveFile(false);
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("_en-US_de-DE.LAND")), kBOM + "U en-US de-DE\r\nClose=Close\r\n");
}

// A file that cannot be written leaves its copy in the per-user temporary folder and raises with
// both paths; the destructor logs instead of raising.
TEST(TLanguageDictionary, KeepsACopyWhenItCannotWrite) {
  TDictionaryFolder folder;
  WriteFileBytes(folder.File("plain-file"), "");
  const std::string target = folder.File("plain-file") + "/x-0409.LAND";  // below a regular file
  TLogCapture log;
  {
    TLanguageDictionary d(UTF8Decode(target));
    d.Translate(u"Bonjour");
    try {
      d.SaveFile(false);
      ADD_FAILURE() << "no error";
    } catch (const EMultiLang& e) {
      const std::string copy = folder.UserTempDir() + "x-0409.LAND";
      EXPECT_EQ(ToUTF8(e.Message),
                "Echec de l'enregistrement du fichier de traduction \"" + target +
                    "\"\r\nEnregistrement d'une copie à l'emplacement \"" + copy +
                    "\"\r\nVous devez disposer de droits d'accès en écriture sur ce fichier.\r\n"
                    "Contactez votre administrateur réseau pour la résolution de ce problème.");
      EXPECT_EQ(ReadFileBytes(copy), "\xEF\xBB\xBFU  \r\nBonjour=Bonjour\r\n");
    }
    EXPECT_TRUE(d.Changed());
  }
  ASSERT_EQ(TLogCapture::Lines().size(), 1u);
  EXPECT_NE(TLogCapture::Lines()[0].find(u"Echec de l'enregistrement"), String::npos);
}

// A dictionary read and written back with each of its system calls failing in turn: the read
// holds every entry or raises an error naming the file, the write leaves the file as it was or
// the new one whole (a refused write keeps its copy in the temporary folder and says so), and the
// same step without a fault goes through.
TEST(TLanguageDictionary, ReadsAndWritesWholeAtEveryFailurePoint) {
  TDictionaryFolder folder;
  const std::string path = folder.File("swept-0409.LAND");
  const std::string old = kBOM + "u0409\r\nFermer=Close\r\nOuvrir=Open\r\n";
  test::TSweepOptions options;
  options.Errnos = {EIO, ENOSPC, EACCES, EINTR};
  options.Prepare = [&] { WriteFileBytes(path, old); };
  bool whole = false;
  test::SweepFailurePoints([&] {
    whole = false;
    auto d = OpenDictionary(path);
    whole = d->Translate(u"Fermer") == u"Close" && d->Translate(u"Ouvrir") == u"Open";
  }, [&](const test::TSweepRun& run) {
    if (!run.Error) {
      EXPECT_TRUE(whole) << "read through with a part of the file";
      return;
    }
    EXPECT_NE(run.ErrorText().find(path), std::string::npos) << run.ErrorText();
  }, options);

  std::string written;
  auto save = [&] {
    TLanguageDictionary d(UTF8Decode(path));
    d.OpenFile();
    d.Translate(u"Bonjour");
    d.SaveFile(false);
  };
  options.Prepare();
  save();
  written = ReadFileBytes(path);
  ASSERT_NE(written, old);
  options.CheckSecondTry = [&] { EXPECT_EQ(ReadFileBytes(path), written); };
  const auto summary = test::SweepFailurePoints(save, [&](const test::TSweepRun& run) {
    const std::string now = ReadFileBytes(path);
    EXPECT_TRUE(now == old || now == written) << now.size() << " bytes";
    if (run.Error) {
      EXPECT_NE(run.ErrorText().find(path), std::string::npos) << run.ErrorText();
    }
    for (const auto& e : std::filesystem::directory_iterator(folder.Path()))
      EXPECT_TRUE(e.is_directory() || e.path().filename() == "swept-0409.LAND") << e.path();
  }, options);
  std::printf("dictionary write-back: %s\n", summary.ToString().c_str());
}

TEST(TLanguageDictionary, MergesWithoutMarkingChanged) {
  TDictionaryFolder folder;
  WriteFileBytes(folder.File("m-0409.LAND"), kBOM + "u0409\r\nFermer=Close\r\nOuvrir=Open\r\n");
  auto d = OpenDictionary(folder.File("m-0409.LAND"));
  TXStringList lines;
  lines.Add(u"Fermer=Shut");
  lines.Add(u"Ouvrir=");
  lines.Add(u"Attention !=Warning");
  const String before = d->ETag();
  d->MergeFiles(&lines);
  EXPECT_NE(d->ETag(), before);
  EXPECT_EQ(d->Translate(u"Fermer"), u"Shut");
  EXPECT_FALSE(d->Exists(u"Ouvrir"));
  EXPECT_EQ(d->Translate(u"Attention!"), u"Warning");
  EXPECT_FALSE(d->Changed());

  auto other = std::make_unique<TLanguageDictionary>(UTF8Decode(folder.File("n-0409.LAND")));
  other->MergeWith(d.get());
  EXPECT_EQ(other->Data()->Text(), d->Data()->Text());

  // Only a dictionary of this class has entries to merge: any other (or none) is refused, and
  // the dictionary keeps what it holds.
  struct TForeignDictionary : ILanguageDictionary {
    int32_t GetReferenceLangID() const override { return 1036; }
    String GetReferenceLangIETF() const override { return u"fr-FR"; }
    int32_t GetLangID() const override { return 1033; }
    String GetLangIETF() const override { return u"en-US"; }
    TDictionaryType GetDictionaryType() const override { return dtApplication; }
    String GetETag() const override { return u"W/\"0\""; }
    bool Matches(int32_t, int32_t, TDictionaryType) const override { return true; }
    String Translate(const String& str) override { return str; }
    bool Exists(const String&) override { return false; }
    void MergeWith(ILanguageDictionary*) override {}
  } foreign;
  const String kept = other->Data()->Text();
  for (ILanguageDictionary* source : {static_cast<ILanguageDictionary*>(&foreign), static_cast<ILanguageDictionary*>(nullptr)}) {
    try {
      other->MergeWith(source);
      ADD_FAILURE() << "merged";
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Message.rfind(u"MergeWith needs a TLanguageDictionary (UMultiLang, line ", 0), 0u) << ToUTF8(e.Message);
    }
    EXPECT_EQ(other->Data()->Text(), kept);
  }
}

TEST(TLanguageDictionary, ETagIsWeakAndChangesAtEveryRefresh) {
  TDictionaryFolder folder;
  TLanguageDictionary d(1033, dtApplication);
  const String first = d.ETag();
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first.substr(0, 3), u"W/\"");
  EXPECT_EQ(first.back(), u'"');
  d.Translate(u"x");
  const String second = d.ETag();
  EXPECT_NE(second, first);
  d.Translate(u"x");  // found: no refresh
  EXPECT_EQ(d.ETag(), second);
  EXPECT_NE(TLanguageDictionary(1033, dtApplication).ETag(), second);
}

TEST(DictionaryCache, KeepsOneDictionaryPerLanguagePairAndType) {
  TDictionaryFolder folder;
  WriteFileBytes(folder.DictionaryFile("-0409.LAND"), kBOM + "u0409\r\nFermer=Close\r\n");
  const ILanguageDictionaryRef a = GetLanguageDictionary(0, 1033, dtApplication);
  EXPECT_EQ(GetLanguageDictionary(1036, 1033, dtApplication), a);
  EXPECT_NE(GetLanguageDictionary(1036, 1033, dtConfiguration), a);
  EXPECT_NE(GetLanguageDictionary(1036, 1031, dtApplication), a);
  EXPECT_EQ(a->Translate(u"Fermer"), u"Close");
  EXPECT_EQ(dynamic_cast<TLanguageDictionary*>(a.get())->ReadOnly(), !UpdateDictionaries());
  EXPECT_EQ(GetLanguageDictionary(1036, 0, dtApplication)->GetLangID(), 1036);

  // A file that cannot be read is not cached: the next lookup reads it again.
  WriteFileBytes(folder.DictionaryFile("-0407.ILAND"), kBOM + "u0");
  EXPECT_THROW(GetLanguageDictionary(1036, 1031, dtImport), EMultiLang);
  WriteFileBytes(folder.DictionaryFile("-0407.ILAND"), kBOM + "u0407\r\nFermer=Schliessen\r\n");
  EXPECT_EQ(GetLanguageDictionary(1036, 1031, dtImport)->Translate(u"Fermer"), u"Schliessen");
}

// A file whose header names another language than its name still serves the lookup it was opened
// for: one dictionary, read once, and the texts collected through every lookup all written back.
TEST(DictionaryCache, AFileOfAnotherLanguageIsCachedForItsLookup) {
  TDictionaryFolder folder;
  WriteFileBytes(folder.DictionaryFile("-0409.LAND"), kBOM + "u0407\r\nFermer=Close\r\n");
  const ILanguageDictionaryRef a = GetLanguageDictionary(1036, 1033, dtApplication);
  const ILanguageDictionaryRef b = GetLanguageDictionary(1036, 1033, dtApplication);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->GetLangID(), 1031);
  EXPECT_EQ(GetLanguageDictionary(1036, 1031, dtApplication), a);  // by its header too
  a->Translate(u"Premier");
  b->Translate(u"Second");
  ClearDictionaryCache();
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("-0409.LAND")),
            kBOM + "u0407\r\nFermer=Close\r\nPremier=Premier\r\nSecond=Second\r\n");
}

// Two threads that miss the cache together end with one dictionary, so neither one's collected
// texts are lost at the write-back.
TEST(DictionaryCache, ConcurrentMissesShareOneDictionary) {
  TDictionaryFolder folder;
  std::vector<ILanguageDictionaryRef> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&got, i] {
      got[i] = GetLanguageDictionary(1036, 1040, dtApplication);
      got[i]->Translate(u"Texte " + IntToStr(i));
    });
  for (auto& t : threads) t.join();
  for (const auto& d : got) EXPECT_EQ(d, got[0]);
  got.clear();
  ClearDictionaryCache();
  const std::string written = ReadFileBytes(folder.DictionaryFile("-0410.LAND"));
  for (int i = 0; i < 8; ++i) EXPECT_NE(written.find("Texte " + std::to_string(i)), std::string::npos) << i;
}

// The shut-down writes every changed dictionary; one that fails is logged and the others are
// still written.
TEST(DictionaryCache, ClearWritesBackAndLogsFailures) {
  TDictionaryFolder folder;
  TLogCapture log;
  GetLanguageDictionary(1036, 1033, dtApplication)->Translate(u"Un");
  GetLanguageDictionary(1036, 1031, dtApplication)->Translate(u"Deux");
  // The German file's name is taken by a directory: it cannot be written.
  ASSERT_EQ(::mkdir(folder.DictionaryFile("-0407.LAND").c_str(), 0700), 0);
  GetLanguageDictionary(1036, 1040, dtApplication)->Translate(u"Trois");
  EXPECT_NO_THROW(ClearDictionaryCache());
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("-0409.LAND")), kBOM + "u0409\r\nUn=Un\r\n");
  EXPECT_EQ(ReadFileBytes(folder.DictionaryFile("-0410.LAND")), kBOM + "u0410\r\nTrois=Trois\r\n");
  EXPECT_EQ(ReadFileBytes(folder.UserTempDir() + "vt_core_tests-0407.LAND"), kBOM + "u0407\r\nDeux=Deux\r\n");
  ASSERT_EQ(TLogCapture::Lines().size(), 1u);
  EXPECT_NE(TLogCapture::Lines()[0].find(u"vt_core_tests-0407.LAND"), String::npos);
  // The cache is empty afterwards: the next lookup reads the file again.
  EXPECT_EQ(GetLanguageDictionary(1036, 1033, dtApplication)->Translate(u"Un"), u"Un");
}

TEST(DictionaryFolder, IsTheExecutablesWhenWritable) {
  SetDictionaryFolder(u"");
  const String folder = GetDictionaryFolder();
  EXPECT_EQ(ToUTF8(folder), std::string(VT_BINARY_DIR) + "/tests/");
}

}  // namespace
}  // namespace vt
