// The settings file: how INI text is parsed and written back, both stored forms (plain and
// protected), reading other encodings, and replacing the file without ever leaving a part of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "Libraries/UBase64.h"
#include "Libraries/UCryptedIniFile.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::ReadFileBytes;
using vt::test::TTempDir;
using vt::test::WriteFileBytes;

namespace {

// Installs a protector for the test's lifetime and puts the default back.
class TProtectorScope {
 public:
  explicit TProtectorScope(std::shared_ptr<IDataProtector> p) { SetCurrentUserDataProtector(std::move(p)); }
  ~TProtectorScope() { SetCurrentUserDataProtector(nullptr); }
};

// The plain form the file gets after being loaded from `content` and written back.
RawByteString Rewritten(const RawByteString& content) {
  TTempDir dir;
  WriteFileBytes(dir.File("s.ini"), content);
  TCryptedIniFile ini(dir.FileW("s.ini"));
  ini.UpdateFile();
  return ReadFileBytes(dir.File("s.ini"));
}

String LoadError(const String& fileName) {
  try {
    TCryptedIniFile ini(fileName);
  } catch (const Exception& e) {
    return e.Message;
  }
  return u"(no error)";
}

}  // namespace

// Parsing as the settings reader sees it, shown by the text written back.
TEST(CryptedIniFile, ParsesAndWritesBackTheINIText) {
  struct Case {
    const char* what;
    RawByteString content, written;
  };
  const Case cases[] = {
      {"one section", "[a]\nk=v\n", "[a]\r\nk=v\r\n\r\n"},
      {"blanks around idents, values and names", "  [ a b ]  \r\n  key  =  some value  \r\n", "[a b]\r\nkey=some value\r\n\r\n"},
      {"comments and blank lines skipped", "[a]\n; note\n\n\t\nk=v\n", "[a]\r\nk=v\r\n\r\n"},
      {"lines before the first section dropped", "x=1\nloose\n[a]\nk=v\n", "[a]\r\nk=v\r\n\r\n"},
      {"a line without '=' kept as it reads", "[a]\n  just text  \n", "[a]\r\njust text\r\n\r\n"},
      {"split at the first '='", "[a]\nk = v=w \n", "[a]\r\nk=v=w\r\n\r\n"},
      {"an empty section keeps its header", "[a]\n[b]\nk=v\n", "[a]\r\n\r\n[b]\r\nk=v\r\n\r\n"},
      {"a repeated section stays a second section", "[a]\nk=1\n[A]\nk=2\n", "[a]\r\nk=1\r\n\r\n[A]\r\nk=2\r\n\r\n"},
      {"'[' alone is a line, not a section", "[a]\n[\n", "[a]\r\n[\r\n\r\n"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewritten(c.content), c.written) << c.what;
}

TEST(CryptedIniFile, LookupsAndChanges) {
  TTempDir dir;
  WriteFileBytes(dir.File("s.ini"), "[Main]\nName = value\nEmpty=\nflag\n[main]\nName=hidden\n[Other]\nx=1\n");
  TCryptedIniFile ini(dir.FileW("s.ini"));
  EXPECT_FALSE(ini.Crypted());
  EXPECT_NEAR(static_cast<double>(ini.LoadTimeStamp()), static_cast<double>(std::time(nullptr)), 5);

  // Sections and idents are found without regard to case; the first of a repeated section wins.
  EXPECT_EQ(ini.ReadString(u"MAIN", u"name", u"def"), u"value");
  EXPECT_EQ(ini.ReadString(u"Main", u"Empty", u"def"), u"");
  EXPECT_EQ(ini.ReadString(u"Main", u"flag", u"def"), u"def");
  EXPECT_EQ(ini.ReadString(u"Missing", u"Name", u"def"), u"def");
  EXPECT_EQ(ini.ReadString(u"Main", u"Missing", u"def"), u"def");

  TStringList list;
  ini.ReadSections(&list);
  EXPECT_EQ(list.Text(), u"Main\r\nmain\r\nOther\r\n");
  ini.ReadSection(u"Main", &list);
  EXPECT_EQ(list.Text(), u"Name\r\nEmpty\r\n\r\n");
  ini.ReadSectionValues(u"Main", &list);
  EXPECT_EQ(list.Text(), u"Name=value\r\nEmpty=\r\nflag\r\n");
  ini.ReadSection(u"Missing", &list);
  EXPECT_EQ(list.Count(), 0);

  ini.WriteString(u"Other", u"x", u"2");         // replaced in place
  ini.WriteString(u"Other", u"y", u"3");         // added at the end of its section
  ini.WriteString(u"New", u"z", u"4");           // a new section goes last
  ini.WriteString(u"Main", u"Name", u"");        // an empty value deletes the line
  ini.DeleteKey(u"Main", u"Empty");
  ini.EraseSection(u"main");                     // the first one of that name: "Main"
  ini.UpdateFile();
  EXPECT_EQ(ReadFileBytes(dir.File("s.ini")), "[main]\r\nName=hidden\r\n\r\n[Other]\r\nx=2\r\ny=3\r\n\r\n[New]\r\nz=4\r\n\r\n");

  EXPECT_TRUE(ini.ValueExists(u"other", u"Y"));
  EXPECT_TRUE(ini.SectionExists(u"MAIN")) << "the second section of that name is reached now";
  EXPECT_FALSE(ini.SectionExists(u"Missing"));
  EXPECT_EQ(ini.ReadInteger(u"Other", u"x", 7), 2);
  EXPECT_EQ(ini.ReadInteger(u"New", u"missing", 7), 7);
  ini.WriteBool(u"New", u"b", true);
  EXPECT_TRUE(ini.ReadBool(u"New", u"b", false));
  EXPECT_FALSE(ini.ReadBool(u"New", u"z2", false));
  const TDateTime when = EncodeDate(2022, 12, 29) + EncodeTime(14, 2, 0, 0);
  ini.WriteDateTime(u"New", u"when", when);
  EXPECT_EQ(ini.ReadString(u"New", u"when", u""), u"29/12/2022 14:02:00");
  EXPECT_DOUBLE_EQ(ini.ReadDateTime(u"New", u"when", 0), when);
  EXPECT_DOUBLE_EQ(ini.ReadDate(u"New", u"z", 1.5), 1.5) << "a value that is no date gives the default";
}

// A byte-order mark chooses the encoding; other bytes are UTF-8 when valid, else Windows-1252, so
// a file edited in an 8-bit editor keeps its values instead of reading as empty.
TEST(CryptedIniFile, ReadsByteOrderMarksAndEightBitFiles) {
  struct Case {
    const char* what;
    RawByteString content;
  };
  const Case cases[] = {
      {"UTF-8", "[s]\nk=\xC3\xA9t\xC3\xA9\n"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[s]\nk=\xC3\xA9t\xC3\xA9\n"},
      {"UTF-16 LE with BOM", RawByteString("\xFF\xFE[\0s\0]\0\n\0k\0=\0\xE9\0t\0\xE9\0\n\0", 22)},
      {"UTF-16 BE with BOM", RawByteString("\xFE\xFF\0[\0s\0]\0\n\0k\0=\0\xE9\0t\0\xE9\0\n", 22)},
      {"Windows-1252", "[s]\nk=\xE9t\xE9\n"},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    WriteFileBytes(dir.File("s.ini"), c.content);
    TCryptedIniFile ini(dir.FileW("s.ini"));
    EXPECT_EQ(ini.ReadString(u"s", u"k", u"?"), U("été")) << c.what;
    ini.UpdateFile();
    EXPECT_EQ(ReadFileBytes(dir.File("s.ini")), "[s]\r\nk=\xC3\xA9t\xC3\xA9\r\n\r\n") << c.what << ": written as UTF-8";
  }
}

TEST(CryptedIniFile, MissingFileReadsEmptyButAMissingFolderRaises) {
  TTempDir dir;
  TCryptedIniFile ini(dir.FileW("none.ini"));
  TStringList sections;
  ini.ReadSections(&sections);
  EXPECT_EQ(sections.Count(), 0);
  EXPECT_THROW(TCryptedIniFile(dir.FileW("no-folder/none.ini")), EOSError);
  EXPECT_THROW(TCryptedIniFile(UTF8Decode(dir.Path())), EOSError) << "a folder is no settings file";
}

// The protected form made with the null protector: header line, base64 in lines of 76, zlib.
TEST(CryptedIniFile, ProtectedLayout) {
  TProtectorScope scope(NewNullDataProtector());
  const String text = u"[Section]\r\nKey=" + String(200, u'x') + U("é") + u"\r\n\r\n";
  const RawByteString encoded = EncodeCryptedText(text, {});
  const RawByteString header = "!CP " + UTF8Encode(GetCurrentUserName()) + " on " + UTF8Encode(GetLocalComputerName()) + "\r\n";
  ASSERT_EQ(encoded.compare(0, header.size(), header), 0) << encoded.substr(0, 80);
  const RawByteString body = encoded.substr(header.size());
  for (size_t start = 0, eol; start < body.size(); start = eol + 2) {
    eol = body.find("\r\n", start);
    if (eol == RawByteString::npos) {
      EXPECT_LE(body.size() - start, 76u);
      break;
    }
    EXPECT_EQ(eol - start, 76u) << "every full line holds 76 characters";
  }
  const RawByteString zlib = Base64Decode(body);
  EXPECT_EQ(static_cast<uint8_t>(zlib[0]), 0x78) << "an RFC 1950 stream";
  EXPECT_EQ(static_cast<uint8_t>(zlib[1]), 0xDA) << "at the best compression level";
  EXPECT_EQ(DecodeCryptedText(encoded, {}), text);
  // An empty text skips the zlib step: the body is the protection of nothing.
  EXPECT_EQ(EncodeCryptedText(u"", {}), header);
  EXPECT_EQ(DecodeCryptedText(header, {}), u"");
}

TEST(CryptedIniFile, ProtectedFileRoundTripAndEmptySettings) {
  TTempDir dir;
  TProtectorScope scope(NewUserKeyDataProtector(dir.FileW("user.key")));
  {
    TCryptedIniFile ini(dir.FileW("s.ini"));
    ini.SetCrypted(true);
    ini.WriteString(u"Alias", u"PASSWORD", u"s3cret");
    ini.UpdateFile();
  }
  const RawByteString stored = ReadFileBytes(dir.File("s.ini"));
  EXPECT_EQ(stored.compare(0, 4, "!CP "), 0);
  EXPECT_EQ(stored.find("s3cret"), RawByteString::npos);
  {
    TCryptedIniFile ini(dir.FileW("s.ini"));
    EXPECT_TRUE(ini.Crypted());
    EXPECT_EQ(ini.ReadString(u"Alias", u"PASSWORD", u""), u"s3cret");
    ini.EraseSection(u"Alias");
    ini.UpdateFile();  // no sections left: the protection of a single CR LF
  }
  const RawByteString empty = ReadFileBytes(dir.File("s.ini"));
  EXPECT_EQ(DecodeCryptedText(empty, {}), u"\r\n");
  EXPECT_TRUE(TCryptedIniFile(dir.FileW("s.ini")).Crypted());
}

// A protected file does not open under another user's key (another user, another machine), nor
// when damaged; the error names the file and gives the reason on one line.
TEST(CryptedIniFile, ProtectedFileOfAnotherKeyOrDamagedDoesNotOpen) {
  TTempDir dir;
  {
    TProtectorScope scope(NewUserKeyDataProtector(dir.FileW("mine.key")));
    TCryptedIniFile ini(dir.FileW("s.ini"));
    ini.SetCrypted(true);
    ini.WriteString(u"s", u"k", u"v");
    ini.UpdateFile();
  }
  WriteFileBytes(dir.File("garbage.ini"), "!CP\r\n%%%% not base64 at all \r\n");
  TProtectorScope other(NewUserKeyDataProtector(dir.FileW("other.key")));
  for (const char* name : {"s.ini", "garbage.ini"}) {
    const String message = LoadError(dir.FileW(name));
    const String prefix = u"Unable to read crypted ini file \"" + dir.FileW(name) + u"\" (";
    EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << ToUTF8(message);
    EXPECT_EQ(message.back(), u')');
    EXPECT_EQ(message.find_first_of(u"\r\n"), String::npos) << ToUTF8(message);
  }
  EXPECT_THROW(DecodeCryptedText("[s]\r\nk=v\r\n", {}), EAssertionFailed);
}

// A protected body whose compressed settings are damaged is refused with zlib's reason ("truncated
// data" for a stream cut short).
TEST(CryptedIniFile, DamagedCompressedSettingsAreRefusedWithTheReason) {
  TProtectorScope scope(NewNullDataProtector());
  const RawByteString encoded = EncodeCryptedText(u"[s]\r\nk=" + String(300, u'v') + u"\r\n", {});
  const size_t bodyAt = encoded.find("\r\n") + 2;
  const RawByteString zlib = Base64Decode(encoded.substr(bodyAt));
  RawByteString badCheck = zlib;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
  struct Case {
    const char* what;
    RawByteString zlib;
    const char16_t* message;
  };
  const Case cases[] = {
      {"cut short", zlib.substr(0, zlib.size() / 2), u"zlib decompression failed: truncated data"},
      {"not a zlib header", "\x78\x00" + zlib.substr(2), u"zlib decompression failed: incorrect header check"},
      {"wrong checksum", badCheck, u"zlib decompression failed: incorrect data check"},
  };
  for (const auto& c : cases) {
    try {
      DecodeCryptedText(encoded.substr(0, bodyAt) + Base64Encode(c.zlib), {});
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
  }
}

// A protected value that inflates beyond any sane settings file (64 MiB) is refused with a clear
// error before it takes more memory, wherever the bomb comes from.
TEST(CryptedIniFile, ProtectedValueBeyondTheSettingsCapIsRefused) {
  TTempDir dir;
  TProtectorScope scope(NewUserKeyDataProtector(dir.FileW("mine.key")));
  const RawByteString bomb = EncodeCryptedText(String((64 << 20) + 1, u'a'), {});
  ASSERT_LT(bomb.size(), 1u << 20);
  vt::test::ResetPeakRSS();
  const int64_t before = vt::test::PeakRSS();
  try {
    DecodeCryptedText(bomb, {});
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"zlib decompression failed: the decoded settings exceed 64 MiB");
  }
  if (!vt::test::UnderAddressSanitizer()) {
    EXPECT_LT(vt::test::PeakRSS() - before, 160 << 20);
  }
  WriteFileBytes(dir.File("bomb.ini"), bomb);
  EXPECT_EQ(LoadError(dir.FileW("bomb.ini")), u"Unable to read crypted ini file \"" + dir.FileW("bomb.ini") +
                                                  u"\" (zlib decompression failed: the decoded settings exceed 64 MiB)");
  EXPECT_EQ(DecodeCryptedText(EncodeCryptedText(String(64 << 20, u'b'), {}), {}).size(), 64u << 20);  // the cap itself reads
}

// Only a regular file is replaced: through a link it is the linked file, anything else at the path
// (or at the end of the link) is refused and left as it was.
TEST(CryptedIniFile, UpdateFileRefusesTargetsThatAreNotRegularFiles) {
  TTempDir dir;
  const auto paths = vt::test::MakeSpecialPaths(dir);
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    // Loaded from a regular file, which something else has replaced by the time it is saved.
    const std::string path = dir.File("s-" + std::to_string(i) + ".ini");
    WriteFileBytes(path, "[s]\r\nk=old\r\n");
    TCryptedIniFile ini(UTF8Decode(path));
    ini.WriteString(u"s", u"k", u"v");
    std::filesystem::remove(path);
    std::filesystem::rename(p.Path, path);
    const std::string before = vt::test::DescribePath(path);
    if (p.What == "symbolic link to a file") {
      ini.UpdateFile();
      EXPECT_EQ(ReadFileBytes(dir.File("link-target")), "[s]\r\nk=v\r\n\r\n") << p.What;
      continue;
    }
    try {
      ini.UpdateFile();
      ADD_FAILURE() << p.What << ": accepted";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message.find(UTF8Decode(p.SaveRefusal)), String::npos) << p.What << ": " << ToUTF8(e.Message);
    }
    EXPECT_EQ(vt::test::DescribePath(path), before) << p.What;
  }
}

// The file is replaced in one step: a new file beside it, then a rename, keeping its permissions
// and leaving nothing else behind; a link keeps pointing at the rewritten file.
TEST(CryptedIniFile, UpdateFileReplacesTheFileInOneStep) {
  TTempDir dir;
  const std::string path = dir.File("s.ini");
  WriteFileBytes(path, "[s]\nk=old\n");
  ::chmod(path.c_str(), 0640);
  struct stat before {}, after {};
  ::stat(path.c_str(), &before);
  {
    TCryptedIniFile ini(dir.FileW("s.ini"));
    ini.WriteString(u"s", u"k", u"new");
    ini.UpdateFile();
  }
  ::stat(path.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed into place";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFileBytes(path), "[s]\r\nk=new\r\n\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  std::filesystem::create_symlink(path, dir.File("link.ini"));
  TCryptedIniFile viaLink(dir.FileW("link.ini"));
  viaLink.WriteString(u"s", u"k", u"linked");
  viaLink.UpdateFile();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.ini")));
  EXPECT_EQ(ReadFileBytes(path), "[s]\r\nk=linked\r\n\r\n");
}

// A folder that refuses new files fails the update: the file, though writable itself, is never
// rewritten in place, so it keeps its old content whole and the sections stay in memory.
TEST(CryptedIniFile, UpdateFileFailsWhenTheFolderRefusesNewFiles) {
  TTempDir dir;
  const std::string folder = dir.File("ro");
  std::filesystem::create_directory(folder);
  WriteFileBytes(folder + "/s.ini", "[s]\nk=old\n");
  ::chmod(folder.c_str(), 0500);
  {
    test::TWithoutPermissionOverride asUser;
    TCryptedIniFile ini(UTF8Decode(folder + "/s.ini"));
    ini.WriteString(u"s", u"k", u"new");
    try {
      ini.UpdateFile();
      ADD_FAILURE() << "accepted";
    } catch (const EOSError& e) {
      EXPECT_NE(e.Message.find(UTF8Decode(folder + "/s.ini")), String::npos) << ToUTF8(e.Message);
      EXPECT_NE(e.Message.find(SysErrorMessage(EACCES)), String::npos) << ToUTF8(e.Message);
    }
    EXPECT_EQ(ini.ReadString(u"s", u"k", u""), u"new");
  }
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(ReadFileBytes(folder + "/s.ini"), "[s]\nk=old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(CryptedIniFile, UpdateFileErrorKeepsTheSectionsInMemory) {
  TTempDir dir;
  TCryptedIniFile ini(dir.FileW("s.ini"));
  ini.WriteString(u"s", u"k", u"v");
  std::filesystem::create_directory(dir.File("s.ini"));  // the name is now taken by a folder
  EXPECT_THROW(ini.UpdateFile(), EOSError);
  EXPECT_EQ(ini.ReadString(u"s", u"k", u""), u"v");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no temporary file left";
}
