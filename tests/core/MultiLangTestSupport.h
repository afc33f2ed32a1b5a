// What the translation-layer tests share: a private folder that takes the dictionary files and the
// per-user temporary folder for the time of one test, and a log of the lines handed to the crash
// log hook.
#pragma once

#include <string>
#include <vector>

#include "Libraries/UMultiLang.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt::test {

// Dictionaries are read from and written to Path(); the per-user temporary folder lies below it.
// At the end the cache is written back and emptied, the thread's language and address are reset
// and the computed folder comes back.
class TDictionaryFolder {
 public:
  TDictionaryFolder() : FTmpDir("TMPDIR", FDir.Path().c_str()) { SetDictionaryFolder(UTF8Decode(FDir.Path())); }
  ~TDictionaryFolder() {
    ClearDictionaryCache();
    SetDictionaryFolder(u"");
    SetThreadLangID(0);
    SetThreadTranslationURL(u"");
  }
  const std::string& Path() const { return FDir.Path(); }
  std::string File(const std::string& name) const { return FDir.File(name); }
  String FileW(const std::string& name) const { return FDir.FileW(name); }
  // The file name the system gives a dictionary of this folder: "vt_core_tests" + suffix.
  std::string DictionaryFile(const std::string& suffix) const { return FDir.File("vt_core_tests" + suffix); }
  // The per-user temporary folder inside this one.
  std::string UserTempDir() const { return ToUTF8(GetTempDirectory()); }

 private:
  TTempDir FDir;
  TScopedEnv FTmpDir;
};

// Collects the lines handed to the crash log hook while it lives.
class TLogCapture {
 public:
  TLogCapture() {
    Lines().clear();
    SetCrashLogHook(&Collect);
  }
  ~TLogCapture() { SetCrashLogHook(nullptr); }
  static std::vector<String>& Lines() {
    static std::vector<String> lines;
    return lines;
  }

 private:
  static void Collect(const String& entryClass, const String& summary, const String& details) {
    Lines().push_back(entryClass + u"|" + summary + u"|" + details);
  }
};

}  // namespace vt::test
