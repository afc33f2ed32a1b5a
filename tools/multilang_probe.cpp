// multilang_probe: translation dictionaries and the language-id table from the command line, for
// the python cross-checks in tests/xcheck.
//
//   multilang_probe dict <file> <text>...   opens the dictionary file, writes each text's
//                                           translation as UTF-8 followed by a NUL byte, then
//                                           writes the dictionary back (SaveFile, not forced)
//   multilang_probe langs                   one line "id tag id-of-tag" per language id known
//
// Exit code 0 on success; 1 with the error's message on stderr otherwise.
#include <cstdio>
#include <cstring>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UMultiLang.h"
#include "platform/rtl/InitList.h"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace vt;
  const bool dict = argc >= 3 && std::strcmp(argv[1], "dict") == 0;
  const bool langs = argc == 2 && std::strcmp(argv[1], "langs") == 0;
  if (!dict && !langs) {
    std::fprintf(stderr, "usage: multilang_probe dict <file> <text>... | multilang_probe langs\n");
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  int rc = 0;
  try {
    rc = dict ? Dictionary(argc, argv) : Languages();
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
