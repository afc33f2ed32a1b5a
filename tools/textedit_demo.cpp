// textedit_demo: the text editor in a real window, started like the program (the same libraries
// in the same order, the report preview registered), for tests/xcheck/textedit_xvfb.py and for screenshots. It opens the editor
// modally on the text of a file (UTF-8) with a title; when the window closes it prints "ok" and
// the returned text as JSON (UTF-8), or "cancel".
//   textedit_demo <text file> <title>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/AnalyzerLibraries.h"
#include "app/FTextEdit.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: textedit_demo <text file> <title>\n");
    return 2;
  }
  const std::string bytes = ReadWholeFile(argv[1]);
  const std::string title = argv[2];
  StartAnalyzerLibraries(argc, argv);
  int rc = 0;
  try {
    Application->Initialize();
    Application->SetTitle(u"Analyzer");
    String text = UTF8Decode(bytes);
    if (TextEditForm()->Execute(text, UTF8Decode(title))) {
      std::printf("ok\n%s\n", nlohmann::json(ToUTF8(text)).dump().c_str());
    } else {
      std::printf("cancel\n");
    }
    std::fflush(stdout);
  } catch (...) {
    Application->HandleException(nullptr, std::current_exception());
    rc = 1;
  }
  StopAnalyzerLibraries();
  return rc;
}
