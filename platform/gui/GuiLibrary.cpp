// The Qt application subclass catches what escapes an event handler (QApplication::notify) and
// hands it to the application object's exception hook; the queue drainer is a QObject to which
// the main-thread queue's wake-up posts one event at a time.
#include "platform/gui/GuiLibrary.h"

#include <QApplication>
#include <QKeyEvent>
#include <atomic>
#include <memory>

#include "Libraries/CIVirtualGrid.h"
#include "Libraries/DInteractiveCustomControl.h"
#include "Libraries/UGraphicUtils.h"
#include "Libraries/UPellinComps.h"
#include "Libraries/UPellinPopups.h"
#include "Libraries/USpellCheckPopup.h"
#include "Libraries/UStandardIcons.h"
#include "Libraries/UStdDlgs.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Fonts.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GraphicFormats.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/MainThread.h"

namespace vt {

namespace {

// Start-up makes sure a Qt application exists, creates the Application and Screen objects, and
// then connects the main-thread queue, the key filter and the window units. Queued work travels
// from the wake-up through a posted event to the drainer, which runs it inside Qt's loop. What
// start-up must find again at shut-down sits in one TGuiState.
class TVtApplication : public QApplication {
 public:
  TVtApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* e) override {
    try {
      return QApplication::notify(receiver, e);
    } catch (...) {
      TObject* sender = nullptr;
      // A receiver that is no widget, such as a timer or the drainer, leaves the sender null.
      if (auto* w = qobject_cast<QWidget*>(receiver)) sender = TControl::FromWidget(w);
      if (Application)
        Application->HandleException(sender, std::current_exception());
      return false;
    }
  }
};

// Tracks the keys that go down and up anywhere in the application, for GetKeyState.
class TKeyStateFilter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
      auto* k = static_cast<QKeyEvent*>(e);
      // While a key is held, Qt can send release and press pairs marked as auto-repeat. Such a
      // release is skipped, so the key counts as down until the real one arrives.
      if (!k->isAutoRepeat() || e->type() == QEvent::KeyPress)
        TrackKeyState(VirtualKeyFromQt(k->key(), k->modifiers() & Qt::KeypadModifier), e->type() == QEvent::KeyPress);
    }
    // False lets the event travel on to its receiver; the filter only watches.
    return false;
  }
};

class TQueueDrainer : public QObject {
 public:
  static QEvent::Type EventType() {
    // Registered once: a second call would reserve another number, and posted events would no
    // longer match.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  std::atomic<bool> Pending{false};
  bool event(QEvent* e) override {
    if (e->type() != EventType()) return QObject::event(e);
    // Cleared before the queue runs, so work arriving meanwhile posts a new event. Clearing it
    // afterwards could swallow that wake-up and leave the work waiting.
    Pending = false;
    ProcessMainThreadQueue();
    return true;
  }
};

struct TGuiState {
  // Stays null when a Qt application already existed; shut-down then leaves that one alone.
  std::unique_ptr<QApplication> App;
  TQueueDrainer* Drainer = nullptr;
  TKeyStateFilter* KeyFilter = nullptr;
};

TGuiState& State() {
  static TGuiState s;
  return s;
}

// The start-up steps of the units that draw or show windows, in order (one unit per line).
const TInitStep kGuiUnitSteps[] = {
    {"UGraphicUtils", &InitGraphicUtils, &FiniGraphicUtils},
    {"UStandardIcons", &InitStandardIcons, &FiniStandardIcons},
    {"UPellinComps", &InitUPellinComps, &FiniUPellinComps},
    {"UPellinPopups", nullptr, &FiniUPellinPopups},
    {"USpellCheckPopup", nullptr, &FiniUSpellCheckPopup},
    {"UStdDlgs", &InitUStdDlgs, &FiniUStdDlgs},
    {"CIVirtualGrid", &InitCIVirtualGrid, &FiniCIVirtualGrid},
    {"DInteractiveCustomControl", nullptr, &FinalizeDInteractiveCustomControl},
};

}  // namespace

// Qt keeps the reference to argc, so it and argv must outlive the application object.
void InitGuiLibrary(int& argc, char** argv) {
  auto& st = State();
  if (!QCoreApplication::instance()) st.App = std::make_unique<TVtApplication>(argc, argv);
  InstallFontSubstitutes();
  Application = new TApplication(nullptr);
  Screen = new TScreen(nullptr);
  st.Drainer = new TQueueDrainer();
  TQueueDrainer* drainer = st.Drainer;
  SetMainThreadWakeup([drainer]() {
    // Only the caller that turns Pending from false to true posts: three wake-ups before the loop
    // turns give one event.
    if (!drainer->Pending.exchange(true)) QCoreApplication::postEvent(drainer, new QEvent(TQueueDrainer::EventType()));
  });
  SetMainThreadExceptionHook([](std::exception_ptr e) {
    if (Application) Application->HandleException(nullptr, e);
  });
  // Work queued before the loop existed.
  if (MainThreadQueueLength() > 0) QCoreApplication::postEvent(drainer, new QEvent(TQueueDrainer::EventType()));
  st.KeyFilter = new TKeyStateFilter();
  QCoreApplication::instance()->installEventFilter(st.KeyFilter);
  RegisterStandardGraphicClasses();
  RegisterStandardClipboardFormats();
  RunInitSteps(kGuiUnitSteps);
  FollowLanguageInQtTexts();
}

void FiniGuiLibrary() {
  UnregisterClipboardPort();
  RunFiniSteps(kGuiUnitSteps);
  auto& st = State();
  // The wake-up holds a plain pointer to the drainer, so it is unhooked before the drainer is
  // deleted.
  SetMainThreadWakeup(nullptr);
  SetMainThreadExceptionHook(nullptr);
  delete Application;
  Application = nullptr;
  delete Screen;
  Screen = nullptr;
  delete st.Drainer;
  st.Drainer = nullptr;
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(st.KeyFilter);
  delete st.KeyFilter;
  st.KeyFilter = nullptr;
  // Comes last, as the objects deleted above are still tied to Qt.
  st.App.reset();
}

}  // namespace vt
