// UMultiLang: dictionaries and their shared cache, the translation rules, the conventions of a
// language, and the language-id table.
#include "Libraries/UMultiLang.h"

#include <sys/stat.h>
#include <unicode/uloc.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "Libraries/UDateTime.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UMultiLangUtils.h"
#include "Libraries/UWinInet.h"
#include "Libraries/XLists.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TLanguageDictionary, TObject)

namespace {

constexpr Char kCR = u'\r';
constexpr Char kLF = u'\n';
constexpr Char kMacron = u'\u00AF';     // '=' inside a key or a stored value
constexpr Char kNoBreakSpace = u'\u00A0';
constexpr char kBOM[] = "\xEF\xBB\xBF";

const char16_t kNotATranslationFile[] = u"The file is not a translation file.";

// ---- Language ids

struct TLanguageEntry {
  int32_t ID;
  const char16_t* Tag;
};

// The Windows language ids the system knows, with their IETF tags (the locale names of the
// platform's locale functions).
constexpr TLanguageEntry kLanguages[] = {
    {1025, u"ar-SA"}, {1026, u"bg-BG"}, {1027, u"ca-ES"}, {1028, u"zh-TW"}, {1029, u"cs-CZ"},
    {1030, u"da-DK"}, {1031, u"de-DE"}, {1032, u"el-GR"}, {1033, u"en-US"}, {1035, u"fi-FI"},
    {1036, u"fr-FR"}, {1037, u"he-IL"}, {1038, u"hu-HU"}, {1039, u"is-IS"}, {1040, u"it-IT"},
    {1041, u"ja-JP"}, {1042, u"ko-KR"}, {1043, u"nl-NL"}, {1044, u"nb-NO"}, {1045, u"pl-PL"},
    {1046, u"pt-BR"}, {1048, u"ro-RO"}, {1049, u"ru-RU"}, {1050, u"hr-HR"}, {1051, u"sk-SK"},
    {1052, u"sq-AL"}, {1053, u"sv-SE"}, {1054, u"th-TH"}, {1055, u"tr-TR"}, {1057, u"id-ID"},
    {1058, u"uk-UA"}, {1060, u"sl-SI"}, {1061, u"et-EE"}, {1062, u"lv-LV"}, {1063, u"lt-LT"},
    {1066, u"vi-VN"}, {1081, u"hi-IN"}, {2052, u"zh-CN"}, {2055, u"de-CH"}, {2057, u"en-GB"},
    {2058, u"es-MX"}, {2060, u"fr-BE"}, {2064, u"it-CH"}, {2067, u"nl-BE"}, {2070, u"pt-PT"},
    {3079, u"de-AT"}, {3081, u"en-AU"}, {3082, u"es-ES"}, {3084, u"fr-CA"}, {4103, u"de-LU"},
    {4105, u"en-CA"}, {4108, u"fr-CH"}, {5127, u"de-LI"}, {5129, u"en-NZ"}, {5132, u"fr-LU"},
    {6153, u"en-IE"}, {7177, u"en-ZA"}, {11274, u"es-AR"},
};

const TLanguageEntry* FindLanguageByID(int32_t id) {
  for (const auto& e : kLanguages)
    if (e.ID == id) return &e;
  return nullptr;
}

const TLanguageEntry* FindLanguageByTag(StringView tag) {
  for (const auto& e : kLanguages)
    if (CompareTextFast(e.Tag, tag) == 0 && StringView(e.Tag).size() == tag.size()) return &e;
  return nullptr;
}

// "fr_FR.UTF-8@euro" → "fr_FR".
std::string PosixLocaleBase(const std::string& name) {
  const size_t cut = name.find_first_of(".@");
  return cut == std::string::npos ? name : name.substr(0, cut);
}

// ---- Files

bool FileExistsAt(const String& fileName) {
  struct stat st;
  return sys::stat(ToUTF8(fileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

String ExecutableBaseName() {
  const String exe = ExtractFileName(GetExecutableFileName());
  return ChangeFileExt(exe, u"");
}

// An "EXC" line of the process error log, in its own form: the class name as summary, the message
// and then the routine that met it as details. Through the hook, so that the line is lost rather
// than raised when the error log has not started (tools, tests).
void LogDictionaryError(const String& where, const Exception& e) {
  CallCrashLogHook(u"EXC", e.ClassName(), e.Message + u"\r\n" + where);
}

// ---- Entity tags

// A random text made once per process, so tags of two runs never collide.
const RawByteString& ProcessETagSeed() {
  static const RawByteString seed = UTF8Encode(RawToHex(CryptoRandomBytes(16)));
  return seed;
}

std::atomic<uint64_t> gETagCounter{0};

// The weak entity tag of a byte string: W/ followed by a quoted 64-bit xxHash.
String WeakETag(std::string_view data) {
  const uint64_t h = XXH64(data.data(), data.size(), 0);
  return u"W/\"" + IntToHex(h, 16) + u"\"";
}

// ---- Dictionary cache and folder

// A cached dictionary with the request it was opened for: a file whose header names other
// languages than its name does still serves that request, instead of being read again (and
// cached again) at every lookup, with two copies of one file overwriting each other's collected
// texts at shut-down.
struct TCachedDictionary {
  int32_t FromLangID;
  int32_t ToLangID;
  TDictionaryType DicType;
  ILanguageDictionaryRef Dictionary;
  bool Serves(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType) const {
    return (FromLangID == fromLangID && ToLangID == toLangID && DicType == dicType) ||
           Dictionary->Matches(fromLangID, toLangID, dicType);
  }
};

struct TDictionaryCache {
  std::shared_mutex Lock;
  std::vector<TCachedDictionary> Items;
};

// Heap objects that are never destroyed: a thread may still translate while the process ends,
// and nothing of this unit runs from the C++ exit handlers.
TDictionaryCache& DictionaryCache() {
  static TDictionaryCache* cache = new TDictionaryCache();
  return *cache;
}

std::mutex& DictionaryFolderLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
String gDictionaryFolder;  // guarded by DictionaryFolderLock

std::atomic<bool> gUpdateDictionaries{true};

// ---- Modes and per-thread state

std::atomic<bool> gMultiLangActive{true};
std::atomic<bool> gMultiLangDebugMarkers{false};
std::atomic<int32_t> gAppLanguageID{ReferenceLangID};

constexpr int kTranslationURLUnits = 256;
thread_local int32_t ThreadLangID = 0;
thread_local Char ThreadTranslationURL[kTranslationURLUnits] = {};

// ---- Language format settings

struct TLanguageFormatSettings {
  std::shared_mutex Lock;
  TFormatSettings Settings;
  int32_t BuiltFor = -1;
};

TLanguageFormatSettings& LanguageFormatSettings() {
  static TLanguageFormatSettings* settings = new TLanguageFormatSettings();
  return *settings;
}

// ---- Online translation

// The replies of the online service by source text, each with its expiry (a keyed store with
// per-entry expiry: an expired entry counts as absent).
class TOnlineTranslationCache {
 public:
  bool Find(const String& text, String& translation) {
    std::lock_guard<std::mutex> guard(FLock);
    const auto it = FItems.find(text);
    if (it == FItems.end() || it->second.ExpiresAt <= GetTickCount64()) return false;
    translation = it->second.Translation;
    return true;
  }
  void Put(const String& text, const String& translation, int lifetimeSeconds) {
    std::lock_guard<std::mutex> guard(FLock);
    FItems[text] = {translation, GetTickCount64() + static_cast<uint64_t>(lifetimeSeconds) * 1000};
  }
  void RemoveExpired() {
    std::lock_guard<std::mutex> guard(FLock);
    const uint64_t now = GetTickCount64();
    std::erase_if(FItems, [now](const auto& item) { return item.second.ExpiresAt <= now; });
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FItems.clear();
  }

 private:
  struct TEntry {
    String Translation;
    uint64_t ExpiresAt;
  };
  std::mutex FLock;
  std::unordered_map<String, TEntry> FItems;
};

TOnlineTranslationCache& OnlineTranslationCache() {
  static TOnlineTranslationCache* cache = new TOnlineTranslationCache();
  return *cache;
}

std::atomic<uint32_t> gOnlineCallCounter{0};

constexpr int kOnlineSuccessLifetime = 3;   // seconds
constexpr int kOnlineFailureLifetime = 10;  // seconds
// A deadline for each request, so that a service that never answers cannot hold a thread (and the
// language format settings, which are rebuilt online under their exclusive lock) for ever.
constexpr int32_t kOnlineTimeOutMS = 30000;

// ---- Registry of translatable components

struct TComponentRegistry {
  std::mutex Lock;
  std::unique_ptr<TObjectList> List;  // a shared list: it never frees the components
};

TComponentRegistry& ComponentRegistry() {
  static TComponentRegistry* registry = new TComponentRegistry();
  return *registry;
}

// ---- Translation helpers

bool IsASCIILower(Char c) { return c >= u'a' && c <= u'z'; }
bool IsASCIILetter(Char c) { return IsASCIILower(c) || (c >= u'A' && c <= u'Z'); }

// "en-US!Close": two lower-case letters, '-', two letters, '!'.
bool IsLanguageTagged(const String& text) {
  return text.size() >= 6 && IsASCIILower(text[0]) && IsASCIILower(text[1]) && text[2] == u'-' &&
         IsASCIILetter(text[3]) && IsASCIILetter(text[4]) && text[5] == u'!';
}

// The setting MultiLang/LegacyInternalFormatSettings, read once (-1: not yet read); the module's
// shut-down forgets it.
std::atomic<int> gLegacyInternalFormatSettings{-1};

bool LegacyInternalFormatSettings() {
  int value = gLegacyInternalFormatSettings.load();
  if (value < 0) {
    value = StrToBoolMultiLang(ReadSetting(u"MultiLang", u"LegacyInternalFormatSettings", u"N"), false) ? 1 : 0;
    gLegacyInternalFormatSettings = value;
  }
  return value == 1;
}

String TranslateTaggedText(int32_t langID, const String& text, TDictionaryType dicType) {
  const int32_t from = IETFToLangID(text.substr(0, 5));
  const int32_t to = langID == 0 ? ReferenceLangID : langID;
  const String rest = text.substr(6);
  if (from == to) return rest;
  return GetLanguageDictionary(from, to, dicType)->Translate(rest);
}

}  // namespace

// ---- TLanguageDictionary

TLanguageDictionary::TLanguageDictionary(const String& aFileName) : FData(std::make_unique<TXStringList>()) {
  FData->SetSorted(true);
  FData->SetCaseSensitive(true);
  FFileName = aFileName;
  const String lowered = LowerCase(aFileName);
  if (StrHasSuffix(lowered, u".land"))
    FDictionaryType = dtApplication;
  else if (StrHasSuffix(lowered, u".cland"))
    FDictionaryType = dtConfiguration;
  else if (StrHasSuffix(lowered, u".iland"))
    FDictionaryType = dtImport;
  else
    throw EMultiLang(kNotATranslationFile);
  RefreshETag();
}

namespace {

String DictionaryFileName(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType) {
  static constexpr const char16_t* kExtensions[] = {u".LAND", u".CLAND", u".ILAND"};
  if (dicType > dtImport) throw EMultiLang(kNotATranslationFile);
  const String base = GetDictionaryFolder() + ExecutableBaseName();
  const String referenceTag = LangIDToIETF(fromLangID);
  if (referenceTag == u"fr-FR")
    return base + u"-" + IntToHex(static_cast<uint32_t>(toLangID), 4) + kExtensions[dicType];
  return base + u"_" + referenceTag + u"_" + LangIDToIETF(toLangID) + kExtensions[dicType];
}

}  // namespace

TLanguageDictionary::TLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType)
    : TLanguageDictionary(DictionaryFileName(fromLangID, toLangID, dicType)) {
  FReferenceLangID = fromLangID;
  FReferenceLangIETF = LangIDToIETF(fromLangID);
  SetLangID(toLangID);
  FDictionaryType = dicType;
  RefreshETag();
}

TLanguageDictionary::TLanguageDictionary(int32_t toLangID, TDictionaryType dicType)
    : TLanguageDictionary(::vt::ReferenceLangID, toLangID, dicType) {}

TLanguageDictionary::~TLanguageDictionary() {
  try {
    SaveFile(false);
  } catch (const Exception& e) {
    LogDictionaryError(u"TLanguageDictionary.Destroy", e);
  } catch (...) {
    CallCrashLogHook(u"EXC", u"TLanguageDictionary.Destroy: the dictionary could not be written", FFileName);
  }
}

void TLanguageDictionary::SetLangID(int32_t value) {
  FLangID = value;
  FLangIETF = LangIDToIETF(value);
}

void TLanguageDictionary::SetLangIETF(const String& value) { SetLangID(IETFToLangID(value)); }

String TLanguageDictionary::GetETag() const {
  std::lock_guard<std::mutex> guard(FListCS);
  return FETag;
}

void TLanguageDictionary::SetETag(const String& value) {
  std::lock_guard<std::mutex> guard(FListCS);
  FETag = value;
}

bool TLanguageDictionary::Changed() const {
  std::lock_guard<std::mutex> guard(FListCS);
  return FChanged;
}

void TLanguageDictionary::RefreshETag() {
  const uint64_t counter = gETagCounter.fetch_add(1) + 1;
  RawByteString data = ProcessETagSeed();
  data += '|';
  data += UTF8Encode(FReferenceLangIETF);
  data += '|';
  data += IntToStrRaw(FLangID);
  data += '|';
  data += IntToStrRaw(FDictionaryType);
  data += '|';
  data += IntToStrRaw(static_cast<int64_t>(counter));
  FETag = WeakETag(data);
}

void TLanguageDictionary::OpenFile() {
  // Only a file that is not there leaves the dictionary empty: a dictionary opened empty over a
  // file it could not look at would write the file anew at shut-down without its translations.
  // Any other failure is left to the open below, which names the file and the reason.
  struct stat st;
  if (sys::stat(ToUTF8(FFileName).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return;
  }
  FReferenceLangIETF = u"fr-FR";
  FReferenceLangID = ::vt::ReferenceLangID;
  RawByteString content;
  {
    TFileStream file(FFileName, fmOpenRead | fmShareDenyWrite);
    content = file.ReadRaw(-1);
  }
  // The header: 6 bytes read over "$0000" and two spaces, so a shorter file keeps the rest.
  char header[7];
  std::memcpy(header, "$0000  ", 7);
  std::memcpy(header, content.data(), std::min<size_t>(6, content.size()));
  size_t headerStart = 0;
  if (std::memcmp(header, kBOM, 3) == 0) {
    if (content.size() < 3 + 6) throw EMultiLang("Invalid file format");
    std::memcpy(header, content.data() + 3, 6);
    headerStart = 3;
  }
  // The body of the '$', '0' and 'u' forms begins after the header line's 6 bytes (and the LF of
  // a CR LF that ends them).
  size_t bodyStart = std::min(content.size(), headerStart + 6);
  if (header[5] == '\r' && bodyStart < content.size() && content[bodyStart] == '\n') ++bodyStart;
  const std::string_view body = std::string_view(content).substr(bodyStart);
  auto headerID = [&header](bool prefixDollar) {
    const RawByteString text = TrimRaw(std::string_view(header, sizeof header));
    return StrToInt(AnsiToString(prefixDollar ? "$" + text : text));
  };

  std::vector<String> lines;
  const char kind = header[0];
  switch (kind) {
    case '$':
    case '0': {
      // A header id of 0 (an empty file reads as "$0000") keeps the constructor's language, so
      // the dictionary still matches the language it was opened for.
      const int32_t id = headerID(kind == '0');
      if (id != 0) FLangID = id;
      ForEachTextLine(body, [&lines](std::string_view line) {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
          lines.push_back(AnsiToString(line));
        else
          lines.push_back(AnsiToString(line.substr(0, eq)) + u"=" + UTF8Decode(line.substr(eq + 1)));
      });
      break;
    }
    case 'u': {
      header[0] = '$';
      int32_t id = headerID(false);
      if (id == 0) {
        // The id written in the file name: "...-0409.LAND". The file name alone is searched, so
        // a '-' in a folder name does not count.
        const String name = ExtractFileName(FFileName);
        const size_t dash = name.rfind(u'-');
        if (dash != String::npos) {
          const size_t dot = name.find(u'.', dash + 1);
          id = StrToIntDef(u"$" + name.substr(dash + 1, dot == String::npos ? String::npos : dot - dash - 1), 0);
        }
      }
      FLangID = id;
      ForEachTextLine(body, [&lines](std::string_view line) { lines.push_back(UTF8Decode(line)); });
      break;
    }
    case 'U': {
      bool first = true;
      ForEachTextLine(std::string_view(content).substr(headerStart), [&](std::string_view line) {
        if (!first) {
          lines.push_back(UTF8Decode(line));
          return;
        }
        first = false;
        // "U " reference tag, one space, target tag.
        const String text = AnsiToString(line);
        const size_t space = text.rfind(u' ');
        const String referenceTag = space != String::npos && space >= 2 ? text.substr(2, space - 2) : String();
        const String targetTag = space != String::npos ? text.substr(space + 1) : String();
        FReferenceLangID = IETFToLangID(referenceTag);
        FReferenceLangIETF = FReferenceLangID == -1 ? referenceTag : LangIDToIETF(FReferenceLangID);
        FLangID = IETFToLangID(targetTag);
        FLangIETF = FLangID == -1 ? targetTag : LangIDToIETF(FLangID);
      });
      break;
    }
    default:
      VT_ASSERT_MSG(false, u"Unknown translation file header");
  }

  std::lock_guard<std::mutex> guard(FListCS);
  if (FData->Count() == 0) {
    // One sort for the whole file instead of a sorted insertion per line.
    String text;
    for (const String& line : lines) text += line + u"\n";
    FData->SetTextStr(text);
  } else {
    TStringsUpdateGuard updating(*FData);
    for (const String& line : lines) FData->Add(line);
  }
  FChanged = false;
  RefreshETag();
}

RawByteString TLanguageDictionary::FileContent() const {
  RawByteString out = kBOM;
  if (FReferenceLangIETF == u"fr-FR")
    out += "u" + IntToHexRaw(static_cast<uint32_t>(FLangID), 4) + "\r\n";
  else
    out += "U " + StringToAnsi(FReferenceLangIETF) + " " + StringToAnsi(FLangIETF) + "\r\n";
  for (int i = 0; i < FData->Count(); ++i) {
    out += UTF8Encode(FData->Strings(i));
    out += "\r\n";
  }
  return out;
}

void TLanguageDictionary::SaveFile(bool forceSave) {
  std::lock_guard<std::mutex> guard(FListCS);
  if ((!FChanged || FReadOnly) && !forceSave) return;
  const RawByteString content = FileContent();
  try {
    SaveStringToFile(FFileName, content);
  } catch (const Exception&) {
    const String copy = GetTempDirectory() + ExtractFileName(FFileName);
    SaveStringToFile(copy, content);
    throw EMultiLang(Format(U("Echec de l'enregistrement du fichier de traduction \"%0:s\""
                              "\r\nEnregistrement d'une copie à l'emplacement \"%1:s\""
                              "\r\nVous devez disposer de droits d'accès en écriture sur ce fichier."
                              "\r\nContactez votre administrateur réseau pour la résolution de ce problème."),
                            {FFileName, copy}));
  }
  FChanged = false;
}

void TLanguageDictionary::MergeFiles(TStrings* list) {
  for (int i = 0; i < list->Count(); ++i)
    FData->SetValue(NormalizeToDictionary(list->Names(i)), NormalizeToDictionary(list->ValueFromIndex(i)));
  std::lock_guard<std::mutex> guard(FListCS);
  RefreshETag();
}

void TLanguageDictionary::MergeWith(ILanguageDictionary* dic) {
  auto* other = dynamic_cast<TLanguageDictionary*>(dic);
  VT_ASSERT_MSG(other != nullptr, u"MergeWith needs a TLanguageDictionary");
  MergeFiles(other->Data());
}

String TLanguageDictionary::NormalizeToDictionary(const String& str) {
  String mask;
  return NormalizeToDictionary(str, mask);
}

String TLanguageDictionary::NormalizeToDictionary(const String& str, String& /*attribMask*/) {
  String r;
  r.reserve(str.size());
  for (size_t i = 0; i < str.size(); ++i) {
    const Char c = str[i];
    if (c == kCR || c == kLF) {
      // Every line break is stored as "^%" (CR LF, and also a lone CR or LF), so that an entry
      // always stays on one line of the file and reads back as it was written.
      r += u"^%";
      if (c == kCR && i + 1 < str.size() && str[i + 1] == kLF) ++i;
    } else if ((c == u'!' || c == u'?') && !r.empty() && r.back() == u' ') {
      r.back() = c;
    } else if (c == u'=') {
      r.push_back(kMacron);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

String TLanguageDictionary::SpecializeFromDictionary(const String& dicStr, const String& /*attribMask*/) {
  String r;
  r.reserve(dicStr.size() + 4);
  Char previous = 0;
  for (size_t i = 0; i < dicStr.size(); ++i) {
    const Char c = dicStr[i];
    if (c == kMacron) {
      r.push_back(u'=');
    } else if (c == u':' || c == u'!' || c == u'?') {
      const bool atWordEnd = i + 1 == dicStr.size() || dicStr[i + 1] <= u' ';
      if (previous == u' ') {
        r.back() = kNoBreakSpace;
      } else if (atWordEnd && previous > u' ' && previous != kNoBreakSpace && !(previous >= u'0' && previous <= u'9')) {
        r.push_back(kNoBreakSpace);
      }
      r.push_back(c);
    } else if (c == u'%' && previous == u'^') {
      r.back() = kCR;
      r.push_back(kLF);
    } else {
      r.push_back(c);
    }
    previous = c == kMacron ? u'=' : c;
  }
  return r;
}

String TLanguageDictionary::Translate(const String& str) {
  const String key = NormalizeToDictionary(str);
  String value;
  {
    std::lock_guard<std::mutex> guard(FListCS);
    int index = FData->IndexOfName(key);
    if (index < 0) index = FData->IndexOfName(str);
    if (index < 0) {
      if (!FReadOnly) {
        FData->Add(key + u"=" + key);
        FChanged = true;
        RefreshETag();
      }
      return str;
    }
    value = FData->ValueFromIndex(index);
  }
  if (value.empty()) return String();
  if (value[0] == u'!') value.erase(0, 1);
  return SpecializeFromDictionary(value, String());
}

bool TLanguageDictionary::Exists(const String& str) {
  const String key = NormalizeToDictionary(str);
  std::lock_guard<std::mutex> guard(FListCS);
  return FData->IndexOfName(key) >= 0;
}

bool TLanguageDictionary::Matches(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType) const {
  return toLangID == FLangID && dicType == FDictionaryType && fromLangID == FReferenceLangID;
}

// ---- Folder and cache

String GetDictionaryFolder() {
  std::lock_guard<std::mutex> guard(DictionaryFolderLock());
  if (gDictionaryFolder.empty()) {
    const String exeFolder = ExtractFilePath(GetExecutableFileName());
    gDictionaryFolder = !exeFolder.empty() && IsDirectoryWritable(exeFolder) ? exeFolder : GetTempDirectory();
  }
  return gDictionaryFolder;
}

void SetDictionaryFolder(const String& folder) {
  std::lock_guard<std::mutex> guard(DictionaryFolderLock());
  gDictionaryFolder = folder.empty() ? String() : IncludeTrailingPathDelimiter(folder);
}

bool UpdateDictionaries() { return gUpdateDictionaries.load(); }

ILanguageDictionaryRef GetLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType) {
  if (toLangID == 0) toLangID = ReferenceLangID;
  if (fromLangID == 0) fromLangID = ReferenceLangID;
  TDictionaryCache& cache = DictionaryCache();
  {
    std::shared_lock<std::shared_mutex> shared(cache.Lock);
    for (const auto& d : cache.Items)
      if (d.Serves(fromLangID, toLangID, dicType)) return d.Dictionary;
  }
  std::unique_lock<std::shared_mutex> exclusive(cache.Lock);
  // Searched again: a thread that missed at the same moment may have added it meanwhile, and two
  // dictionaries of one file would overwrite each other's collected texts at shut-down.
  for (const auto& d : cache.Items)
    if (d.Serves(fromLangID, toLangID, dicType)) return d.Dictionary;
  std::shared_ptr<TLanguageDictionary> dictionary =
      fromLangID == ReferenceLangID ? std::make_shared<TLanguageDictionary>(toLangID, dicType)
                                    : std::make_shared<TLanguageDictionary>(fromLangID, toLangID, dicType);
  dictionary->OpenFile();
  dictionary->SetReadOnly(!UpdateDictionaries());
  cache.Items.push_back({fromLangID, toLangID, dicType, dictionary});
  return dictionary;
}

void ClearDictionaryCache() {
  std::vector<ILanguageDictionaryRef> items;
  {
    TDictionaryCache& cache = DictionaryCache();
    std::unique_lock<std::shared_mutex> exclusive(cache.Lock);
    for (TCachedDictionary& d : cache.Items) items.push_back(std::move(d.Dictionary));
    cache.Items.clear();
  }
  // Written here rather than from the destructors, so that each failure is reported and the
  // other dictionaries are still written.
  for (const auto& d : items) {
    auto* dictionary = dynamic_cast<TLanguageDictionary*>(d.get());
    if (dictionary == nullptr) continue;
    try {
      dictionary->SaveFile(false);
    } catch (const Exception& e) {
      LogDictionaryError(u"ClearDictionaryCache", e);
    } catch (const std::exception& e) {
      CallCrashLogHook(u"EXC", U(e.what()), u"ClearDictionaryCache: " + dictionary->FileName());
    }
    // Reported once: the release below must not try (and log) again.
    if (dictionary->Changed()) dictionary->SetReadOnly(true);
  }
}

// ---- Modes and thread state

bool MultiLangActive() { return gMultiLangActive.load(); }
bool MultiLangDebugMarkers() { return gMultiLangDebugMarkers.load(); }

void OverrideMultiLangModes(bool active, bool debugMarkers) {
  gMultiLangActive = active;
  gMultiLangDebugMarkers = debugMarkers;
}

int32_t AppLanguageID() { return gAppLanguageID.load(); }
void SetAppLanguageID(int32_t langID) { gAppLanguageID = langID; }

int32_t GetThreadLangID() { return ThreadLangID; }
void SetThreadLangID(int32_t langID) { ThreadLangID = langID; }

void SetThreadTranslationURL(const String& url) {
  const size_t n = std::min<size_t>(url.size(), kTranslationURLUnits - 1);
  std::copy_n(url.data(), n, ThreadTranslationURL);
  ThreadTranslationURL[n] = 0;
}

String GetThreadTranslationURL() { return String(ThreadTranslationURL); }
bool ThreadHasTranslationURL() { return ThreadTranslationURL[0] != 0; }

int32_t GetThreadLocaleLangID() {
  const std::string base = PosixLocaleBase(UserLocaleName("LC_MESSAGES"));
  if (base == "C" || base == "POSIX") return 1033 & 0xFFFF;
  String tag = U(base);
  std::replace(tag.begin(), tag.end(), u'_', u'-');
  const TLanguageEntry* e = FindLanguageByTag(tag);
  return e ? (e->ID & 0xFFFF) : 0;
}

// ---- Translation

String TranslateText(int32_t langID, const String& text, TDictionaryType dicType) {
  if (text.empty()) return text;
  if (MultiLangDebugMarkers()) return u"[#" + text + u"#]";
  if (MultiLangActive()) {
    if (text[0] == u'!') return text.substr(1);
    if (dicType == dtApplication && ThreadHasTranslationURL()) return TranslateOnline(text);
    if (IsLanguageTagged(text)) return TranslateTaggedText(langID, text, dicType);
    if (langID != 0 && langID != ReferenceLangID) return GetLanguageDictionary(ReferenceLangID, langID, dicType)->Translate(text);
    return text;
  }
  if (text[0] == u'!') return text;
  return u"[" + text + String(text.size() / 2, u' ') + u"]";
}

String TranslateForThread(const String& text, TDictionaryType dicType) {
  if (text.empty()) return String();
  return TranslateText(GetThreadLangID(), text, dicType);
}

String TranslateAppText(const String& text) { return TranslateForThread(text, dtApplication); }
String TranslateConfigText(const String& text) { return TranslateForThread(text, dtConfiguration); }

String TranslateMultiLangText(const String& text, const TMultiLangRecord& rec) {
  return rec.Active ? TranslateForThread(text, rec.DicType) : text;
}

bool TranslationExists(const String& text, TDictionaryType dicType) {
  return GetLanguageDictionary(ReferenceLangID, GetThreadLangID(), dicType)->Exists(text);
}

String TranslateOnline(const String& text) {
  // Once every 512 calls, the expired replies go.
  if (gOnlineCallCounter.fetch_add(1) == 511) {
    OnlineTranslationCache().RemoveExpired();
    gOnlineCallCounter = 0;
  }
  String translation;
  if (OnlineTranslationCache().Find(text, translation)) return translation;
  int lifetime = kOnlineFailureLifetime;
  try {
    TWinInetDownloader downloader;
    TContentData upload;
    upload.SetPlainText(text);  // UTF-8, "text/plain" ("; charset=utf-8" unless all ASCII)
    const int32_t status = downloader.DownloadURL(GetThreadTranslationURL(), kOnlineTimeOutMS, upload, u"POST");
    if (status == 200) {
      translation = downloader.ContentData().AsString();
      if (!translation.empty() && translation[0] == u'!') translation.erase(0, 1);
      lifetime = kOnlineSuccessLifetime;
    } else {
      translation = IntToStr(status) + u":" + downloader.ContentData().AsString();
    }
  } catch (const Exception& e) {
    // Shown to the user as the translation, so the failure is visible where the text should be.
    translation = u"0:" + e.Message;
  }
  OnlineTranslationCache().Put(text, translation, lifetime);
  return translation;
}

String TranslatedFormat(const String& format, TVarRecs args, TDictionaryType dicType) {
  String f;
  if (!format.empty() && format[0] == u'!') {
    f = format.substr(1);
  } else {
    f = TranslateForThread(format, dicType);
    if (f != format && !FormatStringCheck(format, f, fscQualifyByOrder).empty()) f = u"TRNERR:" + format;
  }
  return Format(f, args);
}

String TranslatedFormatApp(const String& format, TVarRecs args) { return TranslatedFormat(format, args, dtApplication); }

void LoadTranslatedNames(TXStringList* list, const String& names, int count) {
  const String t = TranslateAppText(names);
  list->Split(t, u";");
  if (GetThreadLangID() != 0 && t == names && !TranslationExists(names, dtApplication)) {
    for (int i = 0; i < list->Count(); ++i) list->SetStrings(i, TranslateAppText(list->Strings(i)));
  }
  while (list->Count() < count) list->Add(u"???");
  while (list->Count() > count) list->Delete(list->Count() - 1);
}

// ---- Dates and conventions

TFormatSettings BuildLanguageFormatSettings() {
  TFormatSettings fs = FormatSettings();
  fs.DateSeparator = u'/';
  fs.TimeSeparator = u':';
  fs.ListSeparator = u';';
  fs.CurrencyFormat = 0;
  fs.CurrencyString = u"\u20AC";
  fs.CurrencyDecimals = 2;
  fs.ThousandSeparator = u' ';
  fs.DecimalSeparator = u'.';
  TXStringList names;
  LoadTranslatedNames(&names, U("janv.;févr.;mars;avr.;mai;juin;juil;août;sept.;oct.;nov.;déc."), 12);
  for (int i = 0; i < 12; ++i) fs.ShortMonthNames[i] = names.Strings(i);
  LoadTranslatedNames(&names, U("janvier;février;mars;avril;mai;juin;juillet;août;septembre;octobre;novembre;décembre"), 12);
  for (int i = 0; i < 12; ++i) fs.LongMonthNames[i] = names.Strings(i);
  // The French lists begin with Monday; the settings' day names begin with Sunday.
  LoadTranslatedNames(&names, u"lun.;mar.;mer.;jeu.;ven.;sam.;dim.", 7);
  for (int i = 0; i < 7; ++i) fs.ShortDayNames[(i + 1) % 7] = names.Strings(i);
  LoadTranslatedNames(&names, u"lundi;mardi;mercredi;jeudi;vendredi;samedi;dimanche", 7);
  for (int i = 0; i < 7; ++i) fs.LongDayNames[(i + 1) % 7] = names.Strings(i);
  fs.ShortDateFormat = TranslateAppText(u"dd/mm/yyyy");
  fs.LongDateFormat = TranslateAppText(u"dddd dd mmmm yyyy");
  fs.ShortTimeFormat = TranslateAppText(u"HH:nn");
  fs.LongTimeFormat = TranslateAppText(u"HH:nn:ss");
  fs.TimeAMString = TranslateAppText(u"AM");
  fs.TimePMString = TranslateAppText(u"PM");
  return fs;
}

void GetLanguageFormatSettings(TFormatSettings& settings) {
  TLanguageFormatSettings& lfs = LanguageFormatSettings();
  const int32_t lang = GetThreadLangID();
  if (!ThreadHasTranslationURL()) {
    std::shared_lock<std::shared_mutex> shared(lfs.Lock);
    if (lfs.BuiltFor == lang) {
      settings = lfs.Settings;
      return;
    }
  }
  std::unique_lock<std::shared_mutex> exclusive(lfs.Lock);
  lfs.Settings = BuildLanguageFormatSettings();
  lfs.BuiltFor = lang;
  settings = lfs.Settings;
}

void AppendDateTimeFormat(String& result, StringView format, TDateTime dateTime, const TFormatSettings& settings) {
  result += FormatDateTime(format, dateTime, settings);
}

String FormatDateTimeForLanguage(const String& format, TDateTime dateTime) {
  TFormatSettings settings;
  if (LegacyInternalFormatSettings())
    settings = FormatSettings();
  else
    GetLanguageFormatSettings(settings);
  String result;
  AppendDateTimeFormat(result, format.empty() ? StringView(u"C") : StringView(format), dateTime, settings);
  if (result.size() > 256) result.resize(256);
  return result;
}

String TranslatedFormatDateTime(const String& format, TDateTime dateTime) {
  if (dateTime > 10000000.0) {
    // A Unix time in seconds (UTC), to the nearest millisecond.
    const double ms = std::round(dateTime * 1000.0);
    dateTime = UniversalTimeToLocal(ms / static_cast<double>(kMSecsPerDay) + kUnixDateDelta);
  }
  if (!format.empty() && format[0] == u'!') return FormatDateTime(StringView(format).substr(1), dateTime);
  return FormatDateTimeForLanguage(TranslateAppText(format), dateTime);
}

// ---- Language ids and names

String LangIDToIETF(int32_t langID) {
  if (langID == 0) langID = ReferenceLangID;
  const TLanguageEntry* e = FindLanguageByID(langID);
  return e ? String(e->Tag) : String(u"???");
}

int32_t IETFToLangID(const String& tag) {
  if (tag == u"en-US" || tag == u"en-us") return 1033;
  if (tag == u"en-GB" || tag == u"en-gb") return 2057;
  const TLanguageEntry* e = FindLanguageByTag(tag);
  return e ? e->ID : -1;
}

String LangIDToLanguageName(int32_t langID) {
  const TLanguageEntry* e = FindLanguageByID(langID);
  if (e == nullptr) return String();
  std::string locale = ToUTF8(e->Tag);
  std::replace(locale.begin(), locale.end(), '-', '_');
  const std::string display = PosixLocaleBase(UserLocaleName("LC_MESSAGES"));
  UChar buffer[256];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getDisplayName(locale.c_str(), display == "C" || display == "POSIX" ? "en" : display.c_str(),
                                        buffer, 255, &status);
  if (U_FAILURE(status) || n <= 0) return String();
  return String(reinterpret_cast<const Char*>(buffer), static_cast<size_t>(std::min(n, 255)));
}

// ---- Registry of translatable components

void RegisterMultiLangComponent(TComponent* component) {
  TComponentRegistry& r = ComponentRegistry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (r.List) r.List->Add(component);
}

void UnregisterMultiLangComponent(TComponent* component) {
  TComponentRegistry& r = ComponentRegistry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (r.List) r.List->Remove(component);
}

int MultiLangComponentCount() {
  TComponentRegistry& r = ComponentRegistry();
  std::lock_guard<std::mutex> guard(r.Lock);
  return r.List ? r.List->Count() : 0;
}

// ---- Module start-up and shut-down

void InitUMultiLang() {
  DictionaryCache();
  {
    TComponentRegistry& r = ComponentRegistry();
    std::lock_guard<std::mutex> guard(r.Lock);
    r.List.reset(TObjectList::CreateShared());
  }
  // No development environment loads these units on Linux (see the header).
  gMultiLangActive = true;
  gMultiLangDebugMarkers = FileExistsAt(ChangeFileExt(GetExecutableFileName(), u".multilangdebug"));
  ThreadLangID = 0;
  {
    TLanguageFormatSettings& lfs = LanguageFormatSettings();
    std::unique_lock<std::shared_mutex> exclusive(lfs.Lock);
    lfs.BuiltFor = -1;
  }
  SetDateDisplayTranslation(TranslateAppText, TranslatedFormatDateTime);
}

void FiniUMultiLang() {
  SetDateDisplayTranslation(nullptr, nullptr);
  OnlineTranslationCache().Clear();
  ClearDictionaryCache();
  {
    TComponentRegistry& r = ComponentRegistry();
    std::lock_guard<std::mutex> guard(r.Lock);
    r.List.reset();
  }
  TLanguageFormatSettings& lfs = LanguageFormatSettings();
  std::unique_lock<std::shared_mutex> exclusive(lfs.Lock);
  lfs.BuiltFor = -1;
  lfs.Settings = TFormatSettings();
  gLegacyInternalFormatSettings = -1;
}

}  // namespace vt
