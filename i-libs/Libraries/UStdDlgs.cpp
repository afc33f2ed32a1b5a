/*
 * Shows message and question boxes and returns the caption of the button pressed. The Show and Ask
 * routines first test ActSilent, and then either log the text and return the default or run
 * ExecuteDlg, which creates a TStdMessageDlg, shows it modally and frees it. The dialog builds its
 * controls only at its first show, when DoSetupDlg measures the texts and hands them to
 * ComputeStdDlgLayout, which works on numbers and measuring callbacks alone. The answer travels
 * through the form's Hint: ButtonClick stores it and Execute reads it back.
 */
#include "Libraries/UStdDlgs.h"

#include <QPainter>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "Libraries/UColor.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UDialogHooks.h"
#include "Libraries/UGraphicUtils.h"
#include "Libraries/UStandardIcons.h"
#include "platform/gui/Clipbrd.h"
#include "platform/rtl/MainThread.h"

namespace vt {

VT_IMPLEMENT_CLASS(TStdMessageDlg, TForm)

namespace {

constexpr int32_t kMaxTextWidth = 32000;

// Scales a size given at 96 ppi, cutting fractions: 12 becomes 18 at 144 ppi.
int32_t S(int32_t v, int32_t ppi) { return v * ppi / 96; }

std::atomic<bool> gSilent{false};
// Stays 0 until the first call of GetSilentDialogs, then holds 1 or 2 for good.
std::atomic<int32_t> gLanguage{0};
std::once_flag gLanguageOnce;

// The built-in texts: language 1 French, language 2 English.
const char16_t* const kTexts[][2] = {
    {u"Oui", u"Yes"},        {u"Non", u"No"},     {u"Abandon", u"Cancel"},   {u"Tous", u"All"},
    {u"Recommencer", u"Retry"}, {u"Erreur", u"Error"}, {u"Probl\u00e8me", u"Problem"},
};

// Dialogs show on the main thread only; elsewhere a routine acts as in silent mode.
bool ActSilent() { return GetSilentDialogs() || !IsMainThread() || !Application; }

void ErrorBox(const String& text) { ShowErrorMessage(text); }

}  // namespace

// ---- layout

TStdDlgLayout ComputeStdDlgLayout(const TStdDlgLayoutInput& in) {
  // At 96 ppi on a 1920 by 1080 screen, a 200 by 15 text with two short buttons gives m = 12, ic =
  // 32, bw = 96 and th = 32. The buttons ask for 2 * 96 + 16 = 208, more than the text, so w = 208
  // + 36 + 32 + 2 = 278 and h = 32 + 60 + 2 = 94. Nothing wraps or scrolls, and the label gets
  // (56, 12, 266, 46).
  TStdDlgLayout out;
  const int32_t ppi = in.PPI;
  const int32_t n = static_cast<int32_t>(in.Buttons.size());
  int32_t bw = S(96, ppi);
  for (const String& caption : in.Buttons) bw = std::max(bw, in.MeasureLine(caption).cx + 2);
  const int32_t m = S(12, ppi);
  const int32_t ic = S(32, ppi);
  out.Margin = m;
  out.IconSize = ic;

  TSize extent = in.MeasureLine(in.Text);
  int32_t tw = extent.cx, th = extent.cy;
  if (tw > kMaxTextWidth) {
    tw = kMaxTextWidth;
    out.Clipped = true;
  }
  // The text row is at least as tall as the icon, so a single line does not cut the icon off.
  th = std::max(th, ic);

  int32_t w = std::max(tw, std::max(100, n * bw + 16)) + 3 * m + ic;
  w = std::max(w, n * 100);
  // The screen limit comes last and wins over the buttons' wishes: 1350 of a 1920 wide screen.
  w = std::min(w, in.ScreenWidth * 90 / 128);
  if (w < tw + 3 * m + ic) {
    out.Wrapped = true;
    // Room for a vertical scroll bar is taken off before it is known whether one will be needed,
    // because the wrapped height that decides it depends on this width.
    const TSize wrapped = in.MeasureWrapped(in.Text, w - 3 * m - ic - in.VScrollWidth - 8);
    th = std::max(wrapped.cy, ic);
    // A clipped text keeps tw at 32000, which on ordinary screens is wider than w, so the test
    // below gives it a scroll box.
    if (!out.Clipped) tw = wrapped.cx;
  }
  int32_t h = std::min(th + 5 * m, in.ScreenHeight - 128);
  // The 2 spare units are added after the limits, so a box that no limit cut passes the test below
  // and does not scroll.
  w += 2;
  h += 2;
  if (tw + 3 * m + ic > w || th + 5 * m > h) {
    out.Scrolls = true;
    h += in.HScrollHeight + 8;
    out.ScrollBoxBounds = TRect(2 * m + ic - 2, m, 2 * m + ic - 2 + (w - 3 * m - ic + 2), m + (h - 5 * m));
    out.LabelBounds = TRect(2, 0, 2 + tw, th);
    out.LabelWordWrap = false;
  } else {
    out.LabelBounds = TRect(2 * m + ic, m, 2 * m + ic + (w - 3 * m - ic), m + (h - 5 * m));
    out.LabelWordWrap = true;
  }
  out.CentreVertically = th < S(48, ppi);
  out.TextWidth = tw;
  out.TextHeight = th;
  out.ClientWidth = w;
  out.ClientHeight = h;

  if (n > 0) {
    // In the example above, g = min((278 - 32 - 192) / 3, 32) = 18 and x0 = 9 + 278 - 228 = 59:
    // the buttons start at 59 and 173, and the last ends 9 short of the right edge. The cap on bw
    // makes crowded buttons narrower instead of letting them run out of the box.
    bw = std::min(bw, (w - ic) / n);
    const int32_t g = std::min((w - ic - n * bw) / (n + 1), ic);
    const int32_t x0 = g / 2 + w - n * (bw + g);
    out.ButtonAreaHeight = h - 3 * m;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t left = x0 + i * (bw + g), top = out.ButtonAreaHeight + m / 2 + 1;
      out.ButtonBounds.push_back(TRect(left, top, left + bw, top + 2 * m));
    }
  } else {
    out.ButtonAreaHeight = h - 3 * m;
  }
  return out;
}

// ---- the dialog

TStdMessageDlg::TStdMessageDlg(TComponent* owner, int) : TForm(owner) { FMultiLang.Active = true; }

TStdMessageDlg::~TStdMessageDlg() = default;

void TStdMessageDlg::SetupDlg(const std::vector<String>& buttons) {
  FButtons = buttons;
  SetPosition(poScreenCenter);
  SetBorderStyle(bsDialog);
  SetFormStyle(fsStayOnTop);
  SetKeyPreview(true);
  // Building waits for the show, so callers can still set the texts, the icon and the default
  // button after this call.
  OnShow = [this](TObject* sender) { DoSetupFirstShow(sender); };
}

void TStdMessageDlg::DoSetupFirstShow(TObject*) {
  // Clearing the handler first makes this a one-time step; a second show would otherwise add a
  // second set of controls.
  OnShow = nullptr;
  DoSetupDlg(FButtons);
}

void TStdMessageDlg::DoSetupDlg(const std::vector<String>& buttons) {
  if (IconName.empty()) IconName = u"png_information_blue_32";
  const int32_t ppi = CurrentPPI();
  Font()->SetName(u"Segoe UI");
  // Nine points in pixels, with 36 as half of 72 for rounding: -(864 + 36) / 72 is -12 at 96 ppi.
  // A negative height sets the character height without the internal leading.
  Font()->SetHeight(-(9 * ppi + 36) / 72);
  SetParentFont(false);
  SetColor(clWindow);
  FMargin = S(12, ppi);

  // With an empty MessageText, whatever is already in MessageTextTranslated is shown, and it is
  // not translated again.
  if (!MessageText.empty()) MessageTextTranslated = TranslateMultiLangText(MessageText, FMultiLang);

  // Texts measure in the dialog's font on a scratch canvas.
  TBitmap scratch;
  // One pixel is enough, as the canvas only measures with DT_CALCRECT. The callbacks below hold a
  // pointer to it, so scratch must outlive the layout call.
  scratch.SetSize(1, 1);
  TCanvas* canvas = scratch.Canvas();
  canvas->Font()->Assign(Font());
  TStdDlgLayoutInput in;
  in.Text = MessageTextTranslated;
  for (const String& caption : buttons) in.Buttons.push_back(TranslateMultiLangText(caption, FMultiLang));
  in.PPI = ppi;
  in.ScreenWidth = Screen ? Screen->Width() : 1024;
  in.ScreenHeight = Screen ? Screen->Height() : 768;
  in.VScrollWidth = GetSystemMetricsForDpi(SM_CXVSCROLL, ppi);
  in.HScrollHeight = GetSystemMetricsForDpi(SM_CYHSCROLL, ppi);
  // A message's extent "on one line" is its extent without word breaks: the widest of its lines
  // and the height of all of them. A text extent proper would take a message of several lines
  // (an error's heading, class and message) for one line, and its box would cut them.
  in.MeasureLine = [canvas](const String& text) {
    TRect r(0, 0, 0, 0);
    canvas->DrawText(text, r, DT_CALCRECT | DT_EXPANDTABS | DT_NOPREFIX);
    return TSize{r.Width(), r.Height()};
  };
  in.MeasureWrapped = [canvas](const String& text, int32_t width) {
    // On a narrow screen the width left for the text can reach zero or below, hence the floor of
    // 1.
    TRect r(0, 0, std::max(width, 1), 0);
    canvas->DrawText(text, r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    return TSize{r.Width(), r.Height()};
  };
  const TStdDlgLayout layout = ComputeStdDlgLayout(in);

  TWinControl* container = this;
  if (layout.Scrolls) {
    TextScrollBox = new TScrollBox97(this);
    TextScrollBox->SetParent(this);
    TextScrollBox->Font()->Assign(Font());
    TextScrollBox->SetBounds(layout.ScrollBoxBounds.Left, layout.ScrollBoxBounds.Top, layout.ScrollBoxBounds.Width(),
                             layout.ScrollBoxBounds.Height());
    container = TextScrollBox;
  }
  // The client size, centred again on the screen now that it is known.
  const int32_t left = Screen ? (Screen->Width() - layout.ClientWidth) / 2 : Left();
  const int32_t top = Screen ? (Screen->Height() - layout.ClientHeight) / 2 : Top();
  SetBounds(std::max(left, 0), std::max(top, 0), layout.ClientWidth, layout.ClientHeight);

  TextLabel = new TLabel97(this);
  TextLabel->SetParent(container);
  TextLabel->SetParentFont(true);
  TextLabel->SetMultiLang(true);
  TextLabel->SetShowAccelChar(false);
  TextLabel->SetWordEllipsis(layout.Clipped);
  TextLabel->SetAutoSize(false);
  TextLabel->SetWordWrap(layout.LabelWordWrap);
  TextLabel->SetBounds(layout.LabelBounds.Left, layout.LabelBounds.Top, layout.LabelBounds.Width(), layout.LabelBounds.Height());
  if (layout.CentreVertically) TextLabel->SetLayout(tlCenter);
  if (!MessageText.empty())
    TextLabel->SetCaption(MessageText);
  else
    TextLabel->SetTranslatedCaption(MessageTextTranslated);

  FButtonAreaHeight = layout.ButtonAreaHeight;
  FButtonControls.clear();
  for (size_t i = 0; i < buttons.size() && i < layout.ButtonBounds.size(); ++i) {
    auto* button = new TBitBtn97(this);
    button->SetParent(this);
    button->SetMultiLang(true);
    button->SetCaption(buttons[i]);
    const TRect& b = layout.ButtonBounds[i];
    button->SetBounds(b.Left, b.Top, b.Width(), b.Height());
    button->OnClick = [this](TObject* sender) { ButtonClick(sender); };
    FButtonControls.push_back(button);
  }
  // An index outside the buttons, such as -1, leaves the dialog without a default button.
  if (DefaultButton >= 0 && DefaultButton < static_cast<int32_t>(FButtonControls.size())) {
    TBitBtn97* button = FButtonControls[static_cast<size_t>(DefaultButton)];
    button->SetDefault(true);
    SetActiveControl(button);
  }
  Invalidate();
}

void TStdMessageDlg::ButtonClick(TObject* sender) {
  // The caption is the answer that callers compare with the texts they passed in, so the captions
  // within one dialog must differ.
  if (auto* button = dynamic_cast<TBitBtn97*>(sender)) SetHint(button->Caption());
  SetModalResult(mrOk);
}

void TStdMessageDlg::KeyPress(Char& key) {
  if (key == Char(VK_ESCAPE)) {
    // A zero key marks the press as handled.
    key = 0;
    SetModalResult(mrCancel);
    return;
  }
  TForm::KeyPress(key);
}

void TStdMessageDlg::KeyDown(uint16_t& key, TShiftState shift) {
  const TShiftState modifiers = shift & (ssShift | ssAlt | ssCtrl);
  // Copies the whole message, including what a scroll box hides; the key still goes on to the
  // inherited handler.
  if (modifiers == ssCtrl && (key == 'C' || key == VK_INSERT)) Clipboard()->SetAsText(MessageTextTranslated);
  if (key == VK_RETURN && modifiers == 0) {
    TBitBtn97* target = nullptr;
    // A focused button replaces a default one found earlier and is not replaced by one found
    // later, so Enter presses the focused button wherever it stands in the row.
    for (TBitBtn97* button : FButtonControls)
      if (button->Focused() || (!target && button->Default())) target = button;
    if (target) {
      key = 0;
      target->Click();
      return;
    }
  }
  TForm::KeyDown(key, shift);
}

void TStdMessageDlg::PaintWidget(QPainter* painter) {
  FCanvas.BindPainter(painter, Widget()->size());
  try {
    Paint();
  } catch (...) {
    // The canvas must let go of the painter even when Paint throws, because the painter is valid
    // only during this paint event.
    FCanvas.Unbind();
    throw;
  }
  FCanvas.Unbind();
}

void TStdMessageDlg::Paint() {
  TCanvas* canvas = &FCanvas;
  const int32_t w = Width(), h = Height();
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(TRect(0, 0, w, h));
  const int32_t ppi = CurrentPPI();
  // Asking for 96 ppi at any density returns the shared cached bitmap; scaling happens while
  // drawing, so no resized clone is made at each paint.
  if (Ref<IBitmap> icon = GetStandardIcon(IconName, 96)) {
    if (ppi != 96)
      icon->BlendTo(canvas, FMargin, FMargin, icon->GetWidth() * ppi / 96, icon->GetHeight() * ppi / 96);
    else
      icon->BlendTo(canvas, FMargin, FMargin);
  }
  canvas->Brush()->SetColor(BlendColors(ColorToRGB(clWindow), ColorToRGB(clBtnFace), 0.66f));
  canvas->FillRect(TRect(0, FButtonAreaHeight, w, h));
  // A line one pixel high, with a gap of one pixel above the button band.
  canvas->FillRect(TRect(0, FButtonAreaHeight - 2, w, FButtonAreaHeight - 1));
}

String TStdMessageDlg::Execute() {
  // Clears the last answer. Escape ends with mrCancel and so returns an empty string, which
  // matches no button.
  SetHint(String());
  if (ShowModal() != mrOk) return String();
  return Hint();
}

String TStdMessageDlg::ExecuteDlg(const String& captionText, const String& messageText, const std::vector<String>& buttons,
                                  const String& iconName, int32_t defaultButton) {
  // The dialog comes first because its own FMultiLang translates the caption. It is freed on both
  // paths, also when the setup or the modal loop throws.
  auto* dlg = new TStdMessageDlg(Application, 0);
  String result;
  try {
    dlg->IconName = iconName;
    dlg->DefaultButton = defaultButton;
    dlg->SetCaption(TranslateMultiLangText(captionText, dlg->FMultiLang));
    dlg->MessageText = messageText;
    dlg->SetupDlg(buttons);
    result = dlg->Execute();
  } catch (...) {
    delete dlg;
    throw;
  }
  delete dlg;
  return result;
}

// ---- routines

void SetSilentDialogs(bool flag) { gSilent = flag; }

bool GetSilentDialogs() {
  // The language is settled here once, even with several threads calling: 1033 is the Windows
  // language identifier for US English, and any other gives French.
  std::call_once(gLanguageOnce, [] { gLanguage = AppLanguageID() == 1033 ? 2 : 1; });
  return gSilent;
}

int32_t StdDlgLanguage() { return gLanguage; }

String StdDlgText(TStdDlgText entry) {
  // Called only to have the language decided before the table is read.
  GetSilentDialogs();
  return kTexts[entry][gLanguage == 2 ? 1 : 0];
}

void ShowErrorMessage(const String& text) {
  if (ActSilent()) {
    LogText(u"ERRMSG: " + text);
    return;
  }
  TStdMessageDlg::ExecuteDlg(StdDlgText(sdtError), text, {u"Ok"}, u"png_error_red_32");
}

bool AskQuestion(const String& text, bool defaultAnswer, int questionKind) {
  if (ActSilent()) {
    LogText(u"QUEMSG: " + text);
    return defaultAnswer;
  }
  const char16_t* icon = questionKind == 1 ? u"png_SaveQuestion" : questionKind == 2 ? u"png_ExitQuestion" : u"png_question_green_32";
  const String yes = StdDlgText(sdtYes);
  // Closing the box with Escape gives an empty answer and therefore false, whatever defaultAnswer
  // says; the default only picks the button that starts focused.
  return TStdMessageDlg::ExecuteDlg(u"Confirmation", text, {yes, StdDlgText(sdtNo)}, icon, defaultAnswer ? 0 : 1) == yes;
}

// Choosing All also returns true, with all set. In silent mode all and cancel keep the values the
// caller gave them, so set both before the call.
bool AskQuestionYesNoAllCancel(const String& text, bool& all, bool& cancel, bool defaultAnswer) {
  if (ActSilent()) {
    LogText(u"QUEMSG: " + text);
    return defaultAnswer;
  }
  const String yes = StdDlgText(sdtYes), allText = StdDlgText(sdtAll), cancelText = StdDlgText(sdtCancel);
  const String answer = TStdMessageDlg::ExecuteDlg(u"Confirmation", text, {yes, StdDlgText(sdtNo), allText, cancelText},
                                                   u"png_question_green_32", defaultAnswer ? 0 : 1);
  all = answer == allText;
  cancel = answer == cancelText;
  return answer == yes || answer == allText;
}

void ShowInformation(const String& text) {
  if (ActSilent()) {
    LogText(u"INFMSG: " + text);
    return;
  }
  TStdMessageDlg::ExecuteDlg(u"Information", text, {u"Ok"}, String());
}

void ShowErrorMessageFmt(const String& format, TVarRecs values) {
  // The "!" marks a text that is already translated. It is part of the text passed on, so it also
  // appears in the log in silent mode.
  ShowErrorMessage(u"!" + TranslatedFormatApp(format, values));
}

bool AskQuestionFmt(const String& format, TVarRecs values, bool defaultAnswer) {
  return AskQuestion(u"!" + TranslatedFormatApp(format, values), defaultAnswer, 0);
}

void ShowInformationFmt(const String& format, TVarRecs values) {
  ShowInformation(u"!" + TranslatedFormatApp(format, values));
}

namespace {

// The hook takes a function of two arguments, and a default argument does not carry over into a
// function pointer, so the question kind is fixed here.
bool AskQuestionForLowerLayers(const String& text, bool defaultAnswer) { return AskQuestion(text, defaultAnswer, 0); }

}  // namespace

void InitUStdDlgs() {
  SetErrorBoxProc(&ErrorBox);
  SetDialogHooks(&ShowErrorMessage, &AskQuestionForLowerLayers);
}

// Takes the hooks out in the reverse order of InitUStdDlgs, so that later messages from lower
// layers no longer reach this unit.
void FiniUStdDlgs() {
  SetDialogHooks(nullptr, nullptr);
  SetErrorBoxProc(nullptr);
}

}  // namespace vt
