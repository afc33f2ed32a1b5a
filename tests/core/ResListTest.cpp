// Resource lists: the parallel lists staying in step, lookups by name acting on the first
// resource, the stored record (and its older layout), the two name=value texts and saving to a
// directory with valid file names.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <filesystem>

#include "Libraries/UResList.h"
#include "Libraries/UStreams.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;
using test::Hex;
using test::ToHex;

namespace {

// name|data|mime|hash per resource, to compare all parallel lists at once.
std::vector<std::string> Rows(const TWebRessourceList& list) {
  std::vector<std::string> rows;
  for (int i = 0; i < list.Count(); ++i) {
    std::string row = ToUTF8(list.GetNames(i)) + "|" + list.GetData(i) + "|" + ToUTF8(list.GetMimeType(i));
    // The hash column exists only while hashing is on. It is computed afresh from the data with
    // seed 0, so a hash left behind by a move or a change shows as "bad".
    if (list.HashData()) row += list.DataHash(i) == XXH32(list.GetData(i).data(), list.GetData(i).size(), 0) ? "|#" : "|bad";
    rows.push_back(row);
  }
  return rows;
}

// Records each index passed to the DataChanged hook, which lets a test tell the calls that report
// a change from those that stay silent.
class TRecordingList : public TStringRessourceList {
 public:
  std::vector<int> Changed;

 protected:
  void DataChanged(int index) override { Changed.push_back(index); }
};

RawByteString Stored(TLoadSaveAble& object) { return object.SaveToString(); }

}  // namespace

TEST(ResList, ParallelListsStayInStep) {
  TWebRessourceList list;
  // Switched on before the first entry, so every later add, delete and move has to keep the hashes
  // in step as well.
  list.SetHashData(true);
  list.AddNamedRessource(u"a", "1", "text/plain");
  list.AddNamedRessource(u"b", "2", "image/png");
  list.AddNamedRessource(u"c", "3", RawByteString("text/html; charset=\xC3\xA9"));
  list.SetNamedRessource(u"d", "4");  // added through the plain form: an empty MIME type
  using R = std::vector<std::string>;
  EXPECT_EQ(Rows(list), (R{"a|1|text/plain|#", "b|2|image/png|#", "c|3|text/html; charset=é|#", "d|4||#"}));
  list.Delete(1);
  EXPECT_EQ(Rows(list), (R{"a|1|text/plain|#", "c|3|text/html; charset=é|#", "d|4||#"}));
  // From a, c, d the exchange gives d, c, a, and moving entry 0 to place 1 then gives c, d, a.
  list.Exchange(0, 2);
  list.Move(0, 1);
  EXPECT_EQ(Rows(list), (R{"c|3|text/html; charset=é|#", "d|4||#", "a|1|text/plain|#"}));
  list.SetData(1, "changed");
  EXPECT_EQ(Rows(list)[1], "d|changed||#");
  list.SetHashData(false);
  list.SetHashData(true);  // rebuilt from the data
  EXPECT_EQ(Rows(list)[1], "d|changed||#");
  EXPECT_EQ(list.DataHash(2), XXH32("1", 1, 0));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  list.AddNamedRessource(u"", "");
  // The XXH32 value of empty input with seed 0. It also shows that Clear empties the list but
  // leaves hashing on.
  EXPECT_EQ(list.DataHash(0), 0x02CC5D05u);
}

TEST(ResList, LookupsByNameActOnTheFirst) {
  TRecordingList list;
  list.AddNamedRessource(u"k", "first");
  list.AddNamedRessource(u"k", "second");
  EXPECT_EQ(list.Count(), 2) << "names may repeat";
  EXPECT_EQ(list.DataFromName(u"K"), "first") << "names compare without case by default";
  // Replaces the data of the first "k" only and does not call DataChanged, as the empty record
  // below confirms.
  list.SetNamedRessource(u"k", "replaced");
  EXPECT_EQ(list.GetData(0), "replaced");
  EXPECT_EQ(list.GetData(1), "second");
  EXPECT_TRUE(list.Changed.empty());
  list.SetDataFromName(u"k", "again");
  list.SetDataFromName(u"new", "appended");
  // Only the call that changed an existing resource is reported; the one that appended "new" is
  // not.
  EXPECT_EQ(list.Changed, std::vector<int>{0});
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetNames(2), u"new");
  EXPECT_EQ(list.DataFromName(u"missing"), "");
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf(u"K"), -1);

  // SetValues and GetValues convert between text and UTF-8 bytes, while DataFromName returns the
  // stored bytes as they are.
  list.SetValues(u"text", U("été"));
  EXPECT_EQ(list.DataFromName(u"text"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(list.GetValues(u"text"), U("été"));

  TStringList src;
  src.Add(u"x=1");
  // Only the first '=' separates name from value, so the value here is "é=2". The next line has no
  // '=' and becomes a name with empty data.
  src.Add(u"y=é=2");
  src.Add(u"bare");
  TStringRessourceList added;
  added.AddStringsAsUTF8(&src);
  added.SetStringsAsUTF8(&src);  // replaces, adds nothing
  ASSERT_EQ(added.Count(), 3);
  EXPECT_EQ(added.GetValueFromIndex(1), u"é=2");
  EXPECT_EQ(added.GetNames(2), u"bare");

  TStringRessourceList target;
  target.AddNamedRessource(u"y", "old");
  // Merges by name: "y" already exists and gets new data in its place, then "x" and "bare" are
  // appended. That is why "y" leads the expected text.
  target.SetDatas(&added);
  // This text shows one character per stored byte, so the two UTF-8 bytes of "é" appear as two
  // characters.
  EXPECT_EQ(target.NameValuesText(), u"y=\u00C3\u00A9=2\r\nx=1\r\nbare=\r\n");
}

// The stored record: names (version 0), then the data (version 1), then the MIME types.
TEST(ResList, StoredRecordRoundTrip) {
  TWebRessourceList list;
  list.AddNamedRessource(u"page", "<p>", "text/html");
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // literal at once.
  list.AddNamedRessource(u"bin", RawByteString("\0\xFF", 2), "application/octet-stream");
  list.SetNameID(7);
  list.SetRessourceNameFormat(u"R%d");
  const RawByteString bytes = Stored(list);
  // The first row is the names part: version, the names as a list closed by 00, then the name ID 7
  // and the name format. The second holds version 1, the count 2 and the two data strings. The
  // third is the web list's own part, with the MIME types as another closed list; 18 is the length
  // 24 of the second type.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("02 00  01 06 04 70 61 67 65 06 03 62 69 6E 00  02 07  06 03 52 25 64"
                                    "02 01  02 02  06 03 3C 70 3E  06 02 00 FF"
                                    "02 00  01 06 09") + "text/html" + Hex("06 18") + "application/octet-stream" + Hex("00")));
  TWebRessourceList back;
  back.LoadFromString(bytes);
  EXPECT_EQ(Rows(back), Rows(list));
  EXPECT_EQ(back.NameID(), 7);
  EXPECT_EQ(back.RessourceNameFormat(), u"R%d");
  EXPECT_EQ(back.NameTickCount(0), 0) << "tick counts are not stored";
  // Adding a resource does set a tick count, so the zero above comes from reading and not from a
  // count that is never filled.
  EXPECT_NE(list.NameTickCount(0), 0);

  // Built by class name through the registry, as stored objects are.
  const TClass c = FindClass(u"TStringRessourceList");
  ASSERT_NE(c, nullptr);
  std::unique_ptr<TObject> made(c->Create());
  auto* strings = dynamic_cast<TStringRessourceList*>(made.get());
  ASSERT_NE(strings, nullptr);
  TStringRessourceList plain;
  plain.SetHashData(true);
  plain.AddNamedRessource(u"a", "x");
  // Hashing is switched on in the reading list before it loads, so the load itself has to produce
  // the hash checked below.
  strings->SetHashData(true);
  strings->LoadFromString(Stored(plain));
  EXPECT_EQ(strings->DataHash(0), XXH32("x", 1, 0)) << "hashes follow the data read";
}

// Older files keep the data in the byte-string list's own layout, object slots included.
TEST(ResList, ReadsTheOlderDataLayout) {
  const RawByteString names = Hex("02 00  01 06 01 61 06 01 62 00  02 00  06 05") + "RES%d";
  TStringRessourceList list;
  // After the version, 09 is true and says that an object slot follows each string. "v1" is
  // followed by 5, and the empty string by a two-byte integer, low byte first: 00 01 is 256.
  list.LoadFromString(names + Hex("02 00  09  02 02  06 02 76 31  02 05  06 00  03 00 01"));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetData(0), "v1");
  EXPECT_EQ(list.GetData(1), "");
  // The slots hold plain integers kept as pointers. They may be compared but must not be
  // dereferenced.
  EXPECT_EQ(list.GetDataObject(0), reinterpret_cast<TObject*>(intptr_t{5}));
  EXPECT_EQ(list.GetDataObject(1), reinterpret_cast<TObject*>(intptr_t{256}));
  TStringRessourceList without;
  // Here the flag is 08, false, so the strings follow one another with no slots between them.
  without.LoadFromString(names + Hex("02 00  08  02 02  06 01 78  06 01 79"));
  EXPECT_EQ(without.NameValuesText(), u"a=x\r\nb=y\r\n");
}

TEST(ResList, RefusesUnknownVersionsAndUnevenLists) {
  // A complete names part with the single name "a", so the bytes appended in the cases are read as
  // the data part.
  const RawByteString names = Hex("02 00  01 06 01 61 00  02 00  06 00");
  struct Case {
    const char* what;
    RawByteString bytes;
    const char16_t* message;
  };
  const Case cases[] = {
      {"names version", Hex("02 03"), u"TStringRessourceList.ReadFromFiler : unknown archive version 3"},
      {"data version", names + Hex("02 07"), u"TStringRessourceList.ReadFromFiler : unknown archive version 7"},
      {"two data for one name", names + Hex("02 01 02 02 06 00 06 00"), u"TStringRessourceList.ReadFromFiler : 1 names for 2 entries"},
  };
  for (const auto& c : cases) {
    TStringRessourceList list;
    // An entry from before the load, to show that a failed read also drops the old content.
    list.AddNamedRessource(u"kept?", "no");
    try {
      list.LoadFromString(c.bytes);
      ADD_FAILURE() << c.what;
    } catch (const EFilerException& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
    EXPECT_EQ(list.Count(), 0) << c.what << ": emptied, never uneven";
  }
  // The web list's own part (its MIME types) follows the list's: an unknown version of it empties
  // the whole list too, never a list of resources without their types.
  TStringRessourceList plain;
  plain.AddNamedRessource(u"a", "x");
  TWebRessourceList web;
  web.AddNamedRessource(u"a", "x");
  const RawByteString base = plain.SaveToString();
  RawByteString stored = web.SaveToString();
  // The web list's record must begin with exactly the bytes of the plain list's. Only then is
  // base.size() the place of the MIME part's version, and the assertions stop the test before
  // other bytes get patched.
  ASSERT_EQ(stored.compare(0, base.size(), base), 0);
  ASSERT_EQ(stored.substr(base.size(), 2), Hex("02 00"));
  stored.replace(base.size(), 2, Hex("02 05"));
  try {
    web.LoadFromString(stored);
    ADD_FAILURE() << "read";
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message, u"TWebRessourceList.ReadFromFiler : unknown archive version 5");
  }
  // The names and data had already been read when the version was refused, so the list has to be
  // emptied afterwards.
  EXPECT_EQ(web.Count(), 0);
}

TEST(ResList, NameValueTexts) {
  TStringRessourceList list;
  list.AddNamedRessource(u"a", "x\"y");
  EXPECT_EQ(list.NameValuesCommaText(), u"\"a=x\"\"y\"");
  list.SetNameValuesCommaText(list.NameValuesCommaText());
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetData(0), "x\"y");

  // A quote in a name is doubled too, so the text reads back.
  list.Clear();
  list.AddNamedRessource(u"q\"n", "v");
  // A lone 0xE9 is not valid UTF-8, yet it survives because the comma text maps each byte to one
  // character. The comma and space in the data cause the entry to be quoted.
  list.AddNamedRessource(u"e", "\xE9, z");
  const String comma = list.NameValuesCommaText();
  EXPECT_EQ(comma, u"\"q\"\"n=v\",\"e=\u00E9, z\"");
  TStringRessourceList back;
  // In comma text an entry without '=' is read as data with an empty name. SetNameValuesText below
  // does the opposite and takes it as a name with empty data.
  back.SetNameValuesCommaText(comma + u",bare");
  EXPECT_EQ(back.NameValuesText(), u"q\"n=v\r\ne=\u00E9, z\r\n=bare\r\n");
  EXPECT_EQ(TStringRessourceList().NameValuesCommaText(), u"");

  struct Case {
    const char* what;
    const char16_t* text;
    const char16_t* readBack;
  };
  // A name runs up to the next '=' and a value up to the next CR. So in "a\nb=1" the line break
  // belongs to the name, and in "a=b=c" the second '=' belongs to the value.
  const Case cases[] = {
      {"two entries", u"a=1\r\nb=2\r\n", u"a=1\r\nb=2\r\n"},
      {"no final line break, LF alone", u"a=1\rb=2", u"a=1\r\nb=2\r\n"},
      {"an entry with empty name and value skipped", u"=\r\na=\r\n", u"a=\r\n"},
      {"a name runs across a line break", u"a\nb=1\r\n", u"a\nb=1\r\n"},
      {"no '=' at all", u"name", u"name=\r\n"},
      {"value up to CR", u"a=b=c\r\n", u"a=b=c\r\n"},
  };
  for (const auto& c : cases) {
    // The same list is used for every case, so the text read back is right only if each call
    // replaces the earlier content.
    back.SetNameValuesText(c.text);
    EXPECT_EQ(back.NameValuesText(), c.readBack) << c.what;
  }
}

TEST(ResList, SaveToDirectoryWithValidFileNames) {
  test::TTempDir dir;
  TStringRessourceList list;
  list.AddNamedRessource(u"CON", "device");
  list.AddNamedRessource(u"../up", "traversal");
  list.AddNamedRessource(u"a/b:c", "slash");
  list.AddNamedRessource(u"..", "dots");
  list.AddNamedRessource(u"same", "first");
  list.AddNamedRessource(u"same", "second");
  list.SaveToDirectory(UTF8Decode(dir.Path()));  // no trailing delimiter
  using F = std::pair<std::string, std::string>;
  std::vector<F> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    files.emplace_back(entry.path().filename().string(), test::ReadFileBytes(entry.path().string()));
  // The directory iterator returns entries in no defined order, so they are sorted before the
  // comparison.
  std::sort(files.begin(), files.end());
  // Separators and the colon become '_', while ".." and the device name CON get a '_' in front.
  // Six resources leave five files, because the second "same" overwrites the first.
  EXPECT_EQ(files, (std::vector<F>{{".._up", "traversal"}, {"_..", "dots"}, {"_CON", "device"}, {"a_b_c", "slash"},
                                   {"same", "second"}}));
  // The target directory must already exist; saving raises instead of creating it.
  EXPECT_THROW(list.SaveToDirectory(UTF8Decode(dir.File("missing/"))), Exception);
}
