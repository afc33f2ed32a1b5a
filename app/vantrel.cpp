// vantrel: the error-log analyzer. Starts the libraries in order (StartAnalyzerLibraries), creates
// the main window, runs the message loop until that window closes, frees the shared windows, then
// the main window, and shuts the libraries down in reverse order.
//
//   vantrel [file]     opens the error log (".errlog", or a log database) named by file
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/AnalyzerLibraries.h"
#include "app/FAnalyzerMain.h"
#include "app/FLogEntry.h"
#include "app/FTextEdit.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/InitList.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// The libraries could not start (a per-user folder that another user could reach, for instance):
// the reason goes to standard error and to a message box, and the program ends with status 1.
int ReportFailedStart(int& argc, char** argv, std::exception_ptr error) {
  const int status = vt::ReportStartFailure("vantrel", error);
  std::unique_ptr<QApplication> own;
  if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
  QMessageBox::critical(nullptr, QStringLiteral("Analyzer"),
                        QStringLiteral("Vantrel cannot start.\n\n%1").arg(QString::fromStdString(vt::StartFailureText(error))));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vt;
  // Without a display the widget set would end the process with a terse message of its own.
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "vantrel: no graphical display (DISPLAY is not set). Run it from a desktop session, "
                 "or under a virtual display: xvfb-run -a vantrel [file]\n");
    return 1;
  }
  try {
    StartAnalyzerLibraries(argc, argv);
  } catch (...) {
    return ReportFailedStart(argc, argv, std::current_exception());
  }
  try {
    Application->Initialize();
    Application->SetTitle(u"Analyzer");
    Application->CreateForm(AnalyzerMain);
    // A double click on an event shows it in the log-entry window, on the main window's database.
    SetShowLogEntryProc([](int64_t rowID) {
      LogEntryForm()->SetConnexion(AnalyzerMain->XKRConnexion);
      LogEntryForm()->Execute(rowID);
    });
    // The log-entry window's View buttons open the text in the text editor (its result is not used).
    SetLogEntryTextEditor([](const String& text, const String& title) {
      String edited = text;
      TextEditForm()->Execute(edited, title);
    });
    Application->Run();
  } catch (...) {
    Application->HandleException(nullptr, std::current_exception());
  }
  FreeAnalyzerWindows();
  delete AnalyzerMain;
  StopAnalyzerLibraries();
  return 0;
}
