// UStdDlgs: the system's one way to show an error, ask a question or show an information. A
// code-built modal dialog, TStdMessageDlg, sized to its text, shows a standard icon on the left,
// the text on the right and a row of "97" buttons along the bottom. The routines below wrap it;
// a process-wide silent mode turns every box into a log line instead (and so do calls from a
// thread other than the main one, which may not show windows). The dialog's built-in texts exist
// in French (language 1) and English (language 2); the language is fixed at the first
// GetSilentDialogs call: English when the translation layer's language is 1033.
#pragma once

#include <functional>
#include <vector>

#include "Libraries/UMultiLang.h"
#include "Libraries/UPellinComps.h"
#include "platform/gui/Forms.h"

namespace vt {

// ---- layout

// What the layout needs to know of the world: the text and button captions already translated,
// the dialog's pixels per inch, the screen, the scroll-bar extents, and how texts measure in the
// dialog's font (one line; and word-broken within a width, tabs expanded, no '&' prefixes).
struct TStdDlgLayoutInput {
  String Text;
  std::vector<String> Buttons;
  int32_t PPI = 96;
  int32_t ScreenWidth = 0;
  int32_t ScreenHeight = 0;
  int32_t VScrollWidth = 0;
  int32_t HScrollHeight = 0;
  std::function<TSize(const String& text)> MeasureLine;
  std::function<TSize(const String& text, int32_t width)> MeasureWrapped;
};

// Where everything goes: the client size, the margin and icon size, whether the text was cut at
// 32,000 pixels (shown with a word ellipsis) and whether it needs a scroll box, the text
// container's and the label's bounds (the label's relative to its container: the form or the
// scroll box), the button row.
struct TStdDlgLayout {
  int32_t Margin = 0;
  int32_t IconSize = 0;
  int32_t TextWidth = 0;
  int32_t TextHeight = 0;
  bool Clipped = false;
  bool Wrapped = false;
  bool Scrolls = false;
  TRect ScrollBoxBounds;
  TRect LabelBounds;
  bool LabelWordWrap = false;
  bool CentreVertically = false;
  int32_t ClientWidth = 0;
  int32_t ClientHeight = 0;
  int32_t ButtonAreaHeight = 0;
  std::vector<TRect> ButtonBounds;
};

TStdDlgLayout ComputeStdDlgLayout(const TStdDlgLayoutInput& input);

// ---- the dialog

class TStdMessageDlg : public TForm {
  VT_CLASS(TStdMessageDlg, TForm)
 public:
  // CreateNew: the empty form with its translation settings active.
  TStdMessageDlg(TComponent* owner, int dummy = 0);
  ~TStdMessageDlg() override;

  // Stores the captions and prepares the form; the first OnShow lays the dialog out.
  void SetupDlg(const std::vector<String>& buttons);
  void DoSetupFirstShow(TObject* sender);
  void DoSetupDlg(const std::vector<String>& buttons);
  // The clicked button's untranslated caption goes to Hint; the dialog closes with "OK".
  void ButtonClick(TObject* sender);
  // Shows the dialog modally: the clicked button's caption, or "" after Escape or the close box.
  String Execute();
  // defaultButton: the index of the button that has the focus when the dialog shows and takes
  // Enter (Enter clicks the focused button; the default one while no button has the focus).
  static String ExecuteDlg(const String& captionText, const String& messageText, const std::vector<String>& buttons,
                           const String& iconName, int32_t defaultButton = 0);

  void KeyPress(Char& key) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void PaintWidget(QPainter* painter) override;
  virtual void Paint();

  String MessageText;
  String MessageTextTranslated;
  TScrollBox97* TextScrollBox = nullptr;
  TLabel97* TextLabel = nullptr;
  String IconName;
  int32_t DefaultButton = 0;

  int32_t ButtonAreaHeight() const { return FButtonAreaHeight; }
  int32_t Margin() const { return FMargin; }
  const std::vector<TBitBtn97*>& ButtonControls() const { return FButtonControls; }
  TCanvas* Canvas() { return &FCanvas; }

 private:
  TMultiLangRecord FMultiLang{true, dtApplication};
  int32_t FButtonAreaHeight = 0;
  std::vector<String> FButtons;
  int32_t FMargin = 12;
  std::vector<TBitBtn97*> FButtonControls;
  TCanvas FCanvas;
};

// ---- routines

void SetSilentDialogs(bool flag);
// The flag; its first call also fixes the dialog language.
bool GetSilentDialogs();
// 1 French, 2 English (0 until GetSilentDialogs first ran).
int32_t StdDlgLanguage();

// The built-in texts of the dialog language.
enum TStdDlgText { sdtYes, sdtNo, sdtCancel, sdtAll, sdtRetry, sdtError, sdtProblem };
String StdDlgText(TStdDlgText entry);

void ShowErrorMessage(const String& text);
// questionKind 1 shows "png_SaveQuestion", 2 "png_ExitQuestion", any other "png_question_green_32".
bool AskQuestion(const String& text, bool defaultAnswer = true, int questionKind = 0);
bool AskQuestionYesNoAllCancel(const String& text, bool& all, bool& cancel, bool defaultAnswer = true);
void ShowInformation(const String& text);
// The text formatted with TranslatedFormatApp, shown with "!" in front (not translated again).
void ShowErrorMessageFmt(const String& format, TVarRecs values);
bool AskQuestionFmt(const String& format, TVarRecs values, bool defaultAnswer = true);
void ShowInformationFmt(const String& format, TVarRecs values);

// Unit start-up: the error box of LogAndShowError becomes ShowErrorMessage, and the dialog hooks
// of the lower layers (UDialogHooks) reach ShowErrorMessage and AskQuestion.
void InitUStdDlgs();
void FiniUStdDlgs();

}  // namespace vt
