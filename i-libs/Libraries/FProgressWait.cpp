/*
 * Shows a wait window and keeps it alive from inside the caller's own loop. Execute or
 * ExecuteModal places and shows it, Start sets the clock from which Progress measures, and Stop
 * hides it, ending the modal state if there was one. Start must precede Progress, since the
 * estimate and the refresh limit both depend on FStartTime and FLastTick. The interrupt button and
 * the task share only FInterruptRequested. Several methods process pending messages, so event
 * handlers can run before they return.
 */
#include "Libraries/FProgressWait.h"

#include <QWidget>
#include <QWindow>
#include <cmath>

#include "Libraries/UMultiLang.h"
#include "platform/rtl/DateUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TProgressWaitForm, TForm)

namespace {

constexpr int32_t kClientWidth = 520, kClientHeight = 106;

// The dialog's illustration: a clock face on a transparent ground.
TBitmap* MakeIllustration() {
  auto* bmp = new TBitmap();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(103, 104);
  TCanvas* c = bmp->Canvas();
  // White is both the ground and the transparent colour set below, so the clock is drawn in shades
  // other than pure white to stay visible.
  c->Brush()->SetColor(clWhite);
  c->FillRect(TRect(0, 0, 103, 104));
  c->Pen()->SetColor(RGB(0x2E, 0x5C, 0x8A));
  c->Pen()->SetWidth(4);
  c->Brush()->SetColor(RGB(0xE8, 0xF0, 0xF8));
  // The box from (14, 15) to (90, 91) is centred on (52, 53), the point where both hands start.
  c->Ellipse(14, 15, 90, 91);
  c->Pen()->SetWidth(5);
  c->MoveTo(52, 53);
  c->LineTo(52, 28);
  c->Pen()->SetWidth(3);
  c->MoveTo(52, 53);
  c->LineTo(71, 62);
  c->Brush()->SetColor(RGB(0x2E, 0x5C, 0x8A));
  c->Ellipse(48, 49, 57, 58);
  bmp->SetTransparentColor(clWhite);
  bmp->SetTransparent(true);
  return bmp;
}

}  // namespace

String ProgressWaitETRText(double elapsedDays, double percent) {
  // Also keeps the division below from dividing by zero.
  if (percent <= 0) return u"ETR ???";
  // Assumes a steady pace: half a day spent on 16 percent gives 0.5 / 16 × 84 = 2.625 days, shown
  // as "ETR 2 d 15:00:00".
  const double left = elapsedDays / percent * (100 - percent);
  if (left > 1) {
    // Whole days are split off because hh shows only the hour within a day.
    const double days = std::floor(left);
    return u"ETR " + IntToStr(static_cast<int64_t>(days)) + u" d" + FormatDateTime(u" hh:nn:ss", left - days);
  }
  return u"ETR" + FormatDateTime(u" hh:nn:ss", left);
}

TPoint ProgressWaitPlacement(int32_t screenWidth, int32_t screenHeight, int32_t width, int32_t height) {
  // Half the offset that would centre the window, so it sits above and left of the middle: a 522 ×
  // 108 window on a 1920 × 1080 screen goes to (349, 243).
  return TPoint{(screenWidth / 2 - width / 2) / 2, (screenHeight / 2 - height / 2) / 2};
}

TProgressWaitForm::TProgressWaitForm(TComponent* owner) : TForm(owner) {
  SetBorderStyle(bsNone);
  SetFormStyle(fsStayOnTop);
  SetBorderWidth(1);
  SetColor(clBlack);  // seen as the one-pixel frame around PABack
  SetCaption(u"En cours ...");
  Font()->SetName(u"Arial");
  Font()->SetHeight(-11);
  // The extra 2 is the border of 1 on both sides, which leaves the panel its full client size.
  SetBounds(0, 0, kClientWidth + 2, kClientHeight + 2);

  // Shared by the panel and the controls on it except the button, because a press on a child
  // control goes to that child and not to the panel.
  auto mouseDown = [this](TObject* sender, TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
    PABackMouseDown(sender, button, shift, x, y);
  };

  PABack = new TPanel(this);
  PABack->SetParent(this);
  PABack->SetBevelOuter(bvNone);
  PABack->SetShowCaption(false);
  PABack->SetColor(clWhite);
  PABack->SetAlign(alClient);
  PABack->OnMouseDown = mouseDown;

  Image1 = new TImage(this);
  Image1->SetParent(PABack);
  Image1->SetBounds(1, 1, 103, 104);
  Image1->SetGraphic(MakeIllustration());
  Image1->OnMouseDown = mouseDown;

  LALibelle = new TLabel97(this);
  LALibelle->SetParent(PABack);
  LALibelle->SetAutoSize(false);
  LALibelle->SetBounds(118, 19, 290, 18);
  LALibelle->SetCaption(u"En cours...");
  LALibelle->SetEllipsisPosition(epEndEllipsis);
  LALibelle->SetParentFont(false);
  LALibelle->Font()->SetName(u"Arial");
  LALibelle->Font()->SetHeight(-15);
  LALibelle->Font()->SetStyle(fsBold | fsItalic);
  LALibelle->SetTransparent(true);
  LALibelle->OnMouseDown = mouseDown;

  // A plain label sizes itself to its text: the estimate grows past its design width (64) once
  // it counts days, and already "ETR 00:00:00" is wider in Arial 11 px.
  LAetr = new TLabel(this);
  LAetr->SetParent(PABack);
  LAetr->SetBounds(118, 50, 64, 14);
  LAetr->SetCaption(u"ETR 00:00:00");
  LAetr->SetParentFont(false);
  LAetr->Font()->SetName(u"Arial");
  LAetr->Font()->SetHeight(-11);
  LAetr->Font()->SetColor(clBtnShadow);
  LAetr->SetTransparent(true);
  // Hidden until Start, as there is no elapsed time to estimate from before that.
  LAetr->SetVisible(false);
  LAetr->OnMouseDown = mouseDown;

  BUCancel = new TBitBtn97(this);
  BUCancel->SetParent(PABack);
  BUCancel->SetBounds(415, 16, 87, 27);
  BUCancel->SetCaption(u"Interrompre");
  BUCancel->OnClick = [this](TObject* sender) { BUCancelClick(sender); };

  Gauge = new TProgressBar(this);
  Gauge->SetParent(PABack);
  Gauge->SetBounds(118, 65, 384, 21);
  Gauge->SetSmooth(true);
  Gauge->SetMin(0);
  Gauge->SetMax(100);
  Gauge->OnMouseDown = mouseDown;

  Timer = new TTimer97(this);
  // A TTimer97 starts running in its constructor. Disabling it first prevents an early tick and
  // lets SetInterval store the value without a restart.
  Timer->SetEnabled(false);
  Timer->SetInterval(100);
  Timer->OnTimer = [this](TObject* sender) { TimerTimer(sender); };
}

TProgressWaitForm::~TProgressWaitForm() = default;

String TProgressWaitForm::Libelle() const { return LALibelle->Caption(); }

void TProgressWaitForm::SetLibelle(const String& v) {
  LALibelle->SetCaption(v);
  LALibelle->Invalidate();
  // A click on the interrupt button may be handled in here, so the request can be set by the time
  // this returns.
  if (Application) Application->ProcessMessages();
}

bool TProgressWaitForm::InterruptButtonVisible() const { return BUCancel->Visible(); }

void TProgressWaitForm::SetInterruptButtonVisible(bool v) {
  BUCancel->SetVisible(v);
  FInterruptButtonVisible = v;
}

void TProgressWaitForm::SetInterrupted(bool v) {
  FInterruptRequested = v;
  // Passing false clears the request but does not enable the button again; Start does that.
  if (v) BUCancel->SetEnabled(false);
}

void TProgressWaitForm::Execute(const String& aTitle, const String& aLibelle, bool canInterrupt) {
  SetTitle(TranslateAppText(aTitle));
  SetLibelle(aLibelle);
  SetInterruptButtonVisible(canInterrupt);
  // Cleared after SetLibelle, which processes messages and could still deliver a click meant for
  // the previous run.
  FInterruptRequested = false;
  FModal = false;
  const TPoint at = ProgressWaitPlacement(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), Width(), Height());
  SetBounds(at.X, at.Y, Width(), Height());
  Show();
}

void TProgressWaitForm::ExecuteModal(const String& aTitle, const String& aLibelle, bool canInterrupt) {
  // Set before the window is shown, because Qt applies a change of modality only when a window is
  // next shown.
  Widget()->setWindowModality(Qt::ApplicationModal);
  Execute(aTitle, aLibelle, canInterrupt);
  // Set after Execute, which resets it to false; Stop reads it to choose how to end.
  FModal = true;
}

void TProgressWaitForm::Start() {
  LAetr->SetVisible(true);
  FStartTime = Now();
  // With the last refresh at 0, Progress first updates the display once more than a quarter of a
  // second has passed since FStartTime.
  FLastTick = 0;
  FInterruptRequested = false;
  BUCancel->SetEnabled(true);
  Gauge->SetStyle(pbstNormal);
  Progress(0);
  if (Application) Application->ProcessMessages();
  Timer->SetEnabled(true);
}

void TProgressWaitForm::StartUndefined() {
  Start();
  // Has to follow Start, which sets the normal style.
  Gauge->SetStyle(pbstMarquee);
}

void TProgressWaitForm::StepIt() {
  // Ends the busy style left by StartUndefined, so the position becomes visible.
  Gauge->SetStyle(pbstNormal);
  Gauge->SetPosition(Gauge->Position() >= 100 ? 0 : Gauge->Position() + 1);
}

bool TProgressWaitForm::Progress(float percent) {
  const TDateTime elapsed = Now() - FStartTime;
  // Times are in days, so 86400 converts the difference to seconds: with the last refresh at 9.8
  // s, a call at 10.0 s is skipped and one at 10.1 s refreshes.
  if ((elapsed - FLastTick) * 86400 > 0.25) {
    LAetr->SetCaption(ProgressWaitETRText(elapsed, percent));
    // Halfway between two integers goes to the even one (the default rounding mode).
    Gauge->SetPosition(static_cast<int32_t>(std::nearbyint(static_cast<double>(percent))));
    if (Application) Application->ProcessMessages();
    FLastTick = elapsed;
  }
  // Read after the messages were processed, so a click handled during this call is reported by
  // this call. Skipped refreshes report the current state too.
  return !FInterruptRequested;
}

void TProgressWaitForm::Stop() {
  // Comes first, since a tick after this point would show the window again; one already posted is
  // dropped because its timer is no longer registered.
  Timer->SetEnabled(false);
  if (FModal) {
    // The end of the modal run: the window goes, the others take input again and the main form
    // comes to the front.
    Hide();
    Widget()->setWindowModality(Qt::NonModal);
    if (Application && Application->MainForm()) Application->MainForm()->Activate();
    FModal = false;
    return;
  }
  Hide();
}

void TProgressWaitForm::BUCancelClick(TObject*) {
  FInterruptRequested = true;
  // One click is enough: the button stays disabled until the next Start.
  BUCancel->SetEnabled(false);
}

void TProgressWaitForm::TimerTimer(TObject*) {
  // Makes the timer fire once per Start: about 100 ms in, the dialog is raised again. Disabling it
  // before ProcessMessages also keeps a further tick from re-entering this method.
  Timer->SetEnabled(false);
  SetFormStyle(fsStayOnTop);
  Show();
  if (Application) Application->ProcessMessages();
}

void TProgressWaitForm::PABackMouseDown(TObject*, TMouseButton button, TShiftState, int32_t, int32_t) {
  // Qt's windowHandle() is null until the native window exists; in that case the press is ignored.
  if (button != mbLeft) return;
  // The window is dragged by any part but the button: the window system moves it when it can.
  if (QWindow* window = Widget()->windowHandle()) window->startSystemMove();
}

}  // namespace vt
