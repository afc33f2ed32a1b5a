// FProgressWait: the wait dialog. A small borderless window that stays on top while a long task
// runs on the main thread: one line of text, a progress bar, an estimate of the time left and, on
// request, an interrupt button. The task drives it between its steps (Progress, Libelle); those
// calls process the pending messages, which is how the interrupt button's click arrives. The
// dialog never stops the task: it records the request, which the task reads from Progress or
// Interrupted. Main thread only.
#pragma once

#include "Libraries/CTimer.h"
#include "Libraries/UPellinComps.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

// The estimate of the time left, in days, as LAetr shows it: "ETR ???" when percent ≤ 0; else
// left := elapsed / percent × (100 − percent), "ETR <days> d hh:mm:ss" above one day, else
// "ETR hh:mm:ss".
String ProgressWaitETRText(double elapsedDays, double percent);
// Where Execute puts a w × h window on a W × H screen: ((W div 2 − w div 2) div 2, (H div 2 −
// h div 2) div 2).
TPoint ProgressWaitPlacement(int32_t screenWidth, int32_t screenHeight, int32_t width, int32_t height);

class TProgressWaitForm : public TForm {
  VT_CLASS(TProgressWaitForm, TForm)
 public:
  explicit TProgressWaitForm(TComponent* owner);
  ~TProgressWaitForm() override;

  // The form's caption, read and written as is.
  const String& Title() const { return Caption(); }
  void SetTitle(const String& v) { SetCaption(v); }
  String Libelle() const;
  // Sets the label's caption, repaints it and processes the pending messages.
  void SetLibelle(const String& v);
  bool InterruptButtonVisible() const;
  void SetInterruptButtonVisible(bool v);
  bool Interrupted() const { return FInterruptRequested; }
  void SetInterrupted(bool v);

  void Execute(const String& aTitle, const String& aLibelle, bool canInterrupt);
  // Execute as an application-modal window: the other windows take no input until Stop.
  void ExecuteModal(const String& aTitle, const String& aLibelle, bool canInterrupt);
  void Start();
  // Start with a busy bar that shows no position.
  void StartUndefined();
  // The bar one step further (+1), from 100 back to 0.
  void StepIt();
  // Refreshes the display at most every quarter of a second; false once an interrupt was asked.
  bool Progress(float percent);
  void Stop();

  void BUCancelClick(TObject* sender);
  void TimerTimer(TObject* sender);
  void PABackMouseDown(TObject* sender, TMouseButton button, TShiftState shift, int32_t x, int32_t y);

  TPanel* PABack = nullptr;
  TImage* Image1 = nullptr;
  TLabel97* LALibelle = nullptr;
  TLabel* LAetr = nullptr;
  TBitBtn97* BUCancel = nullptr;
  TProgressBar* Gauge = nullptr;
  TTimer97* Timer = nullptr;

  // The fields, for the tests: the moment of the last Start and the elapsed time at the last
  // refresh (days).
  TDateTime StartTime() const { return FStartTime; }
  TDateTime LastTick() const { return FLastTick; }
  bool ModalRun() const { return FModal; }

 private:
  TDateTime FStartTime = 0;
  TDateTime FLastTick = 0;
  bool FInterruptRequested = false;
  bool FInterruptButtonVisible = false;
  bool FModal = false;
};

}  // namespace vt
