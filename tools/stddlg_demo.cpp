// stddlg_demo: the standard message boxes in a real window, for tests/xcheck/stddlg_xvfb.py. Each
// box is the error box the program shows (ShowErrorMessage), opened from the loop so that the
// commands keep being answered while it is up. Commands come on stdin, one a line, answered by
// lines and "end":
//   show KIND    opens the error box on a message of KIND: "lines N" (N lines "LINE i OF N"),
//                "long N" (one line of N characters in words of capitals)
//   geom         "dialog x y w h" and "label x y w h" of the open box (screen coordinates), or
//                "dialog -"
//   shot PATH    the screen as a 24-bit BMP
//   quit
// When a box closes: "closed".
#include <QTimer>
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/UStdDlgs.h"
#include "app/AnalyzerLibraries.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

String MessageOf(const std::string& kind) {
  const size_t blank = kind.find(' ');
  const std::string what = kind.substr(0, blank);
  const int n = blank == std::string::npos ? 1 : std::atoi(kind.c_str() + blank + 1);
  std::string text;
  if (what == "lines") {
    for (int i = 1; i <= n; ++i) text += (i > 1 ? "\r\n" : "") + ("LINE " + std::to_string(i) + " OF " + std::to_string(n));
  } else {
    const char* words[] = {"ABCD", "EFGHIJ", "KLMN", "OPQRSTU", "VWXYZ"};
    for (int i = 0; static_cast<int>(text.size()) < n; ++i) text += std::string(text.empty() ? "" : " ") + words[i % 5];
    text.resize(static_cast<size_t>(n));
  }
  // "!": shown as it stands, not translated.
  return u"!" + UTF8Decode(text);
}

TStdMessageDlg* OpenBox() {
  for (int32_t i = 0; Screen && i < Screen->FormCount(); ++i)
    if (auto* box = dynamic_cast<TStdMessageDlg*>(Screen->Forms(i)); box && box->Visible()) return box;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  StartAnalyzerLibraries(argc, argv);
  {
    TDemoCommandLoop loop({{"show",
                            [](const std::string& rest) {
                              const String message = MessageOf(rest);
                              QTimer::singleShot(0, [message] {
                                ShowErrorMessage(message);
                                Say("closed");
                              });
                            }},
                           {"geom",
                            [](const std::string&) {
                              TStdMessageDlg* box = OpenBox();
                              if (!box || !box->TextLabel) {
                                Say("dialog -");
                                return;
                              }
                              Say("dialog " + ScreenRectText(box));
                              TLabel97* label = box->TextLabel;
                              Say("label " + ScreenRectText(label->Parent(), label->BoundsRect()));
                            }},
                           {"shot", SaveScreen}},
                          [] { QApplication::quit(); });
    loop.Run();
  }
  StopAnalyzerLibraries();
  return 0;
}
