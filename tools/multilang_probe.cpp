// multilang_probe: translation dictionaries and the language-id table from the command line, for
// the python cross-checks in tests/xcheck.
//
//   multilang_probe dict <file> <text>...   opens the dictionary file, writes each text's
//                                           translation as UTF-8 followed by a NUL byte, then
//                                           writes the dictionary back (SaveFile, not forced)
//   multilang_probe langs                   one line "id tag id-of-tag" per language id known
//   multilang_probe online <url> <arg>...   with <url> as the main thread's online address, writes
//                                           for each argument its translation as UTF-8 followed by
//                                           a NUL byte: "app:T" TranslateAppText (T), "cfg:T"
//                                           TranslateConfigText (T), "date:F" TranslatedFormatDateTime
//                                           (F, 2 Jan 2024 10:30), "display:D" DateToDisplayStr of
//                                           that date-time (D "0": of 0); "sleep:N" waits N ms
//   multilang_probe collect <folder> <langid> <text>...
//                                           with <folder> as the dictionary folder, translates each
//                                           text into <langid>; the shut-down writes the dictionary
//
// Exit code 0 on success; 1 with the error's message on stderr otherwise.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UMultiLang.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

int Dictionary(int argc, char** argv) {
  using namespace vt;
  TLanguageDictionary d(UTF8Decode(argv[2]));
  d.OpenFile();
  for (int i = 3; i < argc; ++i) {
    const RawByteString out = UTF8Encode(d.Translate(UTF8Decode(argv[i])));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc(0, stdout);
  }
  d.SaveFile(false);
  return 0;
}

int Languages() {
  using namespace vt;
  for (int32_t id = 1; id < 65536; ++id) {
    const String tag = LangIDToIETF(id);
    if (tag == u"???") continue;
    std::printf("%d %s %d\n", id, ToUTF8(tag).c_str(), IETFToLangID(tag));
  }
  return 0;
}

void WriteText(const vt::String& text) {
  const vt::RawByteString out = vt::UTF8Encode(text);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc(0, stdout);
}

int Online(int argc, char** argv) {
  using namespace vt;
  SetThreadTranslationURL(UTF8Decode(argv[2]));
  const TDateTime sample = ComposeDateTime(EncodeDate(2024, 1, 2), EncodeTime(10, 30, 0, 0));
  for (int i = 3; i < argc; ++i) {
    const String arg = UTF8Decode(argv[i]);
    const size_t colon = arg.find(u':');
    const String kind = arg.substr(0, colon);
    const String value = colon == String::npos ? String() : arg.substr(colon + 1);
    if (kind == u"app") {
      WriteText(TranslateAppText(value));
    } else if (kind == u"cfg") {
      WriteText(TranslateConfigText(value));
    } else if (kind == u"date") {
      WriteText(TranslatedFormatDateTime(value, sample));
    } else if (kind == u"display") {
      WriteText(DateToDisplayStr(value == u"0" ? 0 : sample));
    } else if (kind == u"sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(StrToInt(value)));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}

int Collect(int argc, char** argv) {
  using namespace vt;
  SetDictionaryFolder(UTF8Decode(argv[2]));
  SetThreadLangID(StrToInt(UTF8Decode(argv[3])));
  for (int i = 4; i < argc; ++i) WriteText(TranslateAppText(UTF8Decode(argv[i])));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vt;
  const std::string command = argc >= 2 ? argv[1] : "";
  const bool dict = argc >= 3 && command == "dict";
  const bool langs = argc == 2 && command == "langs";
  const bool online = argc >= 3 && command == "online";
  const bool collect = argc >= 4 && command == "collect";
  if (!dict && !langs && !online && !collect) {
    std::fprintf(stderr,
                 "usage: multilang_probe dict <file> <text>... | langs | online <url> <arg>... | "
                 "collect <folder> <langid> <text>...\n");
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  int rc = 0;
  try {
    rc = dict ? Dictionary(argc, argv) : langs ? Languages() : online ? Online(argc, argv) : Collect(argc, argv);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
