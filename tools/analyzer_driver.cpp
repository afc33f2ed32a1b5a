// analyzer_driver: the analyzer's main window in a real window, started like the program (the
// same libraries in the same order, the exception hook attached) with the log named on its
// command line, and driven from stdin for tests/xcheck/analyzer_xvfb.py. It prints "ready" once the
// log is listed (or after 30 s without), then answers each command with its lines and "end":
//   state             "state loaded=<0|1> refresh=<0|1> rows=<n> caption=<text>" and
//                     "status <text of the count panel>"
//   boxes             one line per filter box in the order they are filled:
//                     "box {"name":..,"index":..,"enabled":..,"items":[..]}" (JSON, UTF-8)
//   rows N            the first N grid lines, "row [tag, time ms, client ip, client name, client
//                     user, tse client name, pid, thread id, prog name, prog version, prog user,
//                     entry class, summary]" (JSON)
//   choose BOX TEXT   selects the item TEXT of the box ("*all*" for item 0): "chosen <index>"
//   geom NAME         "geom x y w h" of a control (EDSummary, VGData, Panel1, BitBtn971, Label971
//                     to Label974, a box, or Form: the window's client area) on the screen
//   shot PATH         the window as a 24-bit BMP
//   gridshot PATH     the event list as the screen shows it, as a 24-bit BMP
//   repaint           the event list rendered anew in full and painted at once
//   widen COL W       the event list's column COL made W pixels wide (at 96 ppi): "widened
//                     <its width before>", then as hbar (or "widened none" for no such column)
//   hbar              "hbar x y w h position" of the event list's horizontal scroll bar on the
//                     screen, or "hbar none"
//   sorted            "sorted <column> <up|down>" of the column whose sort arrow the list shows,
//                     or "sorted none"
//   open PATH         opens the file as the window's own open does (errors in the real error
//                     box, which the caller closes): "opened <0|1>"
//   quit
//   analyzer_driver <log file>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <string>

#include "DemoCommandLoop.h"
#include "app/AnalyzerLibraries.h"
#include "app/FAnalyzerMain.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

void SayHorzBar(TAnalyzerMain* f) {
  TICCScrollBar* bar = f->VGData->HScrollBar();
  if (!bar) {
    Say("hbar none");
    return;
  }
  const TPoint at = f->VGData->ClientToScreen({bar->Left(), bar->Top()});
  Say("hbar " + std::to_string(at.X) + " " + std::to_string(at.Y) + " " + std::to_string(bar->Width()) + " " +
      std::to_string(bar->Height()) + " " + std::to_string(bar->Position()));
}

std::vector<std::pair<const char*, TComboBox97*>> Boxes(TAnalyzerMain* f) {
  return {{"CBClientIP", f->CBClientIP},       {"CBClientName", f->CBClientName}, {"CBProgName", f->CBProgName},
          {"CBProgVersion", f->CBProgVersion}, {"CBTSEClientName", f->CBTSEClientName},
          {"CBProgUser", f->CBProgUser},       {"CBClientUser", f->CBClientUser}, {"CBClass", f->CBClass}};
}

TControl* ControlNamed(TAnalyzerMain* f, const std::string& name) {
  if (name == "EDSummary") return f->EDSummary;
  if (name == "VGData") return f->VGData;
  if (name == "Form") return f;
  if (name == "Panel1") return f->Panel1;
  if (name == "BitBtn971") return f->BitBtn971;
  if (name == "Label971") return f->Label971;
  if (name == "Label972") return f->Label972;
  if (name == "Label973") return f->Label973;
  if (name == "Label974") return f->Label974;
  for (const auto& [n, box] : Boxes(f))
    if (name == n) return box;
  return nullptr;
}

std::map<std::string, TDemoCommandLoop::THandler> Commands(TAnalyzerMain* f) {
  return {{"state",
           [f](const std::string&) {
             Say("state loaded=" + std::to_string(f->FLoaded) + " refresh=" + std::to_string(f->TIRefresh->Enabled()) +
                 " rows=" + std::to_string(f->VGData->RowCount()) + " caption=" + ToUTF8(f->Caption()));
             Say("status " + ToUTF8(f->StatusText()));
           }},
          {"boxes",
           [f](const std::string&) {
             for (const auto& [name, box] : Boxes(f)) {
               nlohmann::json items = nlohmann::json::array();
               for (int i = 0; i < box->Items()->Count(); ++i) items.push_back(ToUTF8(box->Items()->Strings(i)));
               Say("box " + nlohmann::json{{"name", name}, {"index", box->ItemIndex()}, {"enabled", box->Enabled()}, {"items", items}}.dump());
             }
           }},
          {"rows",
           [f](const std::string& rest) {
             const int n = std::min(std::atoi(rest.c_str()), f->VGData->RowCount());
             for (int i = 0; i < n; ++i) {
               TIVirtualGridLine* l = f->VGData->Lines()->Lines(i);
               nlohmann::json row = nlohmann::json::array({l->Tag(), l->CellData(0)});
               for (int c = 1; c <= 11; ++c)
                 if (c == 5 || c == 6)
                   row.push_back(l->CellData(c));
                 else
                   row.push_back(ToUTF8(l->CellCaption(c)));
               Say("row " + row.dump());
             }
           }},
          {"choose",
           [f](const std::string& rest) {
             const size_t b = rest.find(' ');
             TControl* c = ControlNamed(f, rest.substr(0, b));
             auto* box = dynamic_cast<TComboBox97*>(c);
             const String text = UTF8Decode(b == std::string::npos ? "" : rest.substr(b + 1));
             if (box) box->SetItemIndex(box->Items()->IndexOf(text));
             Say("chosen " + std::to_string(box ? box->ItemIndex() : -2));
           }},
          {"geom",
           [f](const std::string& rest) {
             if (TControl* c = ControlNamed(f, rest)) Say("geom " + ScreenRectText(c));
           }},
          {"open",
           [f](const std::string& rest) {
             const bool ok = f->OpenLogFileReporting(UTF8Decode(rest));
             Say("opened " + std::to_string(ok));
           }},
          {"shot",
           [f](const std::string& rest) {
             const TPoint at = f->ClientToScreen({0, 0});
             SaveScreenShot(rest, at.X, at.Y, f->Width(), f->Height());
           }},
          {"gridshot",
           [f](const std::string& rest) {
             const TPoint at = f->VGData->ClientToScreen({0, 0});
             SaveScreenShot(rest, at.X, at.Y, f->VGData->Width(), f->VGData->Height());
           }},
          {"repaint",
           [f](const std::string&) {
             f->VGData->InvalidateBitmap();
             f->VGData->Widget()->repaint();
           }},
          {"widen",
           [f](const std::string& rest) {
             const int column = std::atoi(rest.c_str());
             const size_t b = rest.find(' ');
             const int width = b == std::string::npos ? 0 : std::atoi(rest.c_str() + b + 1);
             if (column < 0 || column >= f->VGData->Columns()->Count() || width <= 0) {
               Say("widened none");
               return;
             }
             TITVColumn* c = f->VGData->Columns()->GetItems(column);
             Say("widened " + std::to_string(c->Width()));
             c->SetWidth(width);
             f->VGData->Widget()->repaint();
             SayHorzBar(f);
           }},
          {"hbar", [f](const std::string&) { SayHorzBar(f); }},
          {"sorted",
           [f](const std::string&) {
             TITVColumn* c = f->VGData->LastSortColumn();
             Say(c ? "sorted " + std::to_string(f->VGData->LastSortColumnIndex()) +
                         (f->VGData->LastSortDirection() == sdAscending ? " up" : " down")
                   : std::string("sorted none"));
           }}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    StartAnalyzerLibraries(argc, argv);
  } catch (...) {
    return ReportStartFailure("analyzer_driver", std::current_exception());
  }
  Application->CreateForm(AnalyzerMain);
  TAnalyzerMain* form = AnalyzerMain;

  // "ready" once the command line's log is listed (or after 30 s without).
  QTimer ready;
  int waited = 0;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    waited += 50;
    if ((form->FLoaded && !form->TIRefresh->Enabled() && !form->StatusText().empty()) || waited > 30000) {
      ready.stop();
      Say("ready");
    }
  });
  ready.start(50);

  TDemoCommandLoop loop(Commands(form), [form] { form->Close(); });
  Application->Run();
  FreeAnalyzerWindows();
  delete form;
  StopAnalyzerLibraries();
  return 0;
}
