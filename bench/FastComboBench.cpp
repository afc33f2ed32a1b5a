// FastComboBench: a filter box of 200,000 distinct texts: filled inside BeginUpdate/EndUpdate,
// its list opened (and painted) and closed, one type-ahead key; next to QComboBox on the same
// texts (addItems, showPopup and hidePopup, the same key), both offscreen, in the same run.
// Prints the time ratio.
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "Libraries/CFastComboBox.h"
#include "Libraries/CoreLibrary.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"

namespace vt {
namespace {

constexpr int kTexts = 200000;
std::vector<String> GTexts;
QStringList GQTexts;
TForm* GForm = nullptr;
QWidget* GQtParent = nullptr;

void BM_FastComboBox(benchmark::State& state) {
  for (auto _ : state) {
    auto* box = new TFastComboBox(GForm);
    box->SetBounds(10, 10, 200, 21);
    box->SetParent(GForm);
    box->BeginUpdate();
    for (const String& s : GTexts) box->Items()->Add(s);
    box->EndUpdate();
    box->DoDropDown();
    QApplication::processEvents();
    box->DoCancelDropDown();
    QApplication::processEvents();
    Char key = u'7';
    box->KeyPress(key);
    benchmark::DoNotOptimize(box->ItemIndex());
    delete box;
  }
}

void BM_QComboBox(benchmark::State& state) {
  for (auto _ : state) {
    auto* box = new QComboBox(GQtParent);
    box->setGeometry(10, 40, 200, 21);
    box->show();
    box->addItems(GQTexts);
    box->showPopup();
    QApplication::processEvents();
    box->hidePopup();
    QApplication::processEvents();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, "7");
    QApplication::sendEvent(box, &key);
    benchmark::DoNotOptimize(box->currentIndex());
    delete box;
  }
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  // Distinct texts in the shape of a filter column (a machine or user name and a number).
  for (int i = 0; i < kTexts; ++i) {
    GTexts.push_back(u"host-" + IntToStr((i * 7919) % kTexts) + u"-" + IntToStr(i));
    GQTexts.push_back(QString::fromStdU16String(GTexts.back()));
  }
  GForm = new TForm(Application);
  GForm->SetBounds(0, 0, 300, 100);
  GForm->Show();
  GQtParent = new QWidget();
  GQtParent->resize(300, 100);
  GQtParent->show();
  QApplication::processEvents();

  benchmark::RegisterBenchmark("fast_combo_box", BM_FastComboBox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  benchmark::RegisterBenchmark("qcombobox", BM_QComboBox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Seconds["fast_combo_box/iterations:3/real_time"];
  const double qt = reporter.Seconds["qcombobox/iterations:3/real_time"];
  std::printf("\n%d texts: fast combo box %.1f ms, QComboBox %.1f ms; time ratio %.3f (goal <= 0.25)\n", kTexts,
              ours * 1e3, qt * 1e3, qt > 0 ? ours / qt : 0.0);
  delete GQtParent;
  delete GForm;
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
