// UPellinComps: the "97" component set, the platform's controls subclassed so that every form of
// the program paints and translates in one house style. Captions are stored untranslated and
// translated when drawn (MultiLang / MultiLangType); a caption that begins with "!" is shown
// without it. Fixed metrics scale with the control's pixels per inch as s(k) = PPI × k / 96,
// truncated. The controls paint their whole area and do not erase their background. Start-up
// (InitUPellinComps) makes THintWindow97 the application's hint window class, installs
// TPopupListEx as the process's popup list and computes DisabledTextColor. Main thread only.
#pragma once

#include "Libraries/CFastComboBox.h"
#include "Libraries/UMultiLang.h"
#include "SpellCheck/USpellCheck.h"
#include "platform/gui/ActnList.h"
#include "platform/gui/Buttons.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Menus.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

// The colour of disabled texts in all "97" controls and of the shortcut texts in menus: halfway
// between the button face and the button text colour (computed at start-up).
extern TColor DisabledTextColor;

// s(k) for a pixels-per-inch value: ppi × k / 96 in truncating integer arithmetic.
inline int32_t ScaleForPPI(int32_t k, int32_t ppi) { return ppi * k / 96; }

// ---- menus

// Measures a menu item in the house style on a canvas at a pixels-per-inch value (9-point font;
// separators s(5) × s(5); popup items s(44) + text + s(5) wide and at least s(31) high; bar items
// their text + s(5)). The text is the caption translated with the record when it is active (its
// accelerator marks stripped), else the caption unchanged; a shortcut adds two spaces and its text.
void MeasureMenuItem97(TMenuItem* item, TCanvas* canvas, int32_t& width, int32_t& height, const TMultiLangRecord& rec,
                       int32_t ppi);
// Draws a menu item in the house style: the gradient icon column (popup items) with the image
// and check mark, the background, the rounded double highlight frame, the text and shortcut (in
// DisabledTextColor when disabled; the shortcut always), or the two separator lines.
void DrawMenuItem97(TMenuItem* item, TCanvas* canvas, TRect rect, TOwnerDrawState state, TCustomImageList* images,
                    const TMultiLangRecord& rec, int32_t ppi);
// Gives every child (at any depth) without its own OnDrawItem the two handlers; a child with
// OnDrawItem keeps its own drawing, but its children are still visited.
void HookMenuItemDrawing(TMenuItem* item, const TAdvancedMenuDrawItemEvent& draw, const TMenuMeasureItemEvent& measure);
// True for a top-level item of a main menu.
bool IsMenuBarItem(const TMenuItem* item);

// The shared pictures, built on first use and kept until shut-down: the 16 × 16 check mark and
// the 8 × 8 drop-down arrow (both transparent), and the 16 × 40 menu-bar background.
TBitmap* MenuCheckBitmap();
TBitmap* MenuArrowBitmap();
TBitmap* MenuBarBitmap();

// The main menu: owner-drawn and translated; items are hooked when it is loaded and whenever
// its bar is rebuilt. When it was loaded on a screen of more than 15 bits per pixel, its bar
// shows the menu-bar background.
class TMainMenu97 : public TMainMenu {
  VT_CLASS(TMainMenu97, TMainMenu)
 public:
  explicit TMainMenu97(TComponent* owner);
  ~TMainMenu97() override;

  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v) { FMultiLang.Active = v; }
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v) { FMultiLang.DicType = v; }
  const TMultiLangRecord& MultiLangRecord() const { return FMultiLang; }

  void Loaded() override;
  // Gives the top-level items this menu's handlers, then hooks their sub-items.
  void HookItems();
  // The menu's handle; applies the menu-bar background once per handle when allowed.
  THandle GetHandle();
  // The pixels per inch of the owner when it is a control, else 96.
  int32_t MenuPPI() const;

 protected:
  void BeforeAttach() override;

 private:
  void DrawItem(TObject* sender, TCanvas* canvas, const TRect& r, TOwnerDrawState state);
  void MeasureItem(TObject* sender, TCanvas* canvas, int32_t& width, int32_t& height);
  TMultiLangRecord FMultiLang{true, dtApplication};
  bool FBackgroundAllowed = false;
  THandle FBackgroundHandle = 0;
};

// ---- popup list and action list

// The process's popup list: forwards WM_MENUSELECT, and the start and end of every menu loop as
// the messages 2301 and 2302, to the active form (same wParam and lParam) before the inherited
// handling. Nothing in the program handles 2301 and 2302; they are free for forms that follow
// menu loops.
enum : uint32_t { WM_ENTERMENULOOP97 = 2301, WM_EXITMENULOOP97 = 2302 };
class TPopupListEx : public TPopupList {
  VT_CLASS(TPopupListEx, TPopupList)
 public:
  void WndProc(TMessage& message) override;
};

// An action list whose Loaded merges each action's caption into its hint: an empty hint becomes
// the caption, a hint that differs from the caption and holds no ";" becomes "Caption;Hint".
class TActionList97 : public TActionList {
  VT_CLASS(TActionList97, TActionList)
 public:
  explicit TActionList97(TComponent* owner) : TActionList(owner) {}
  void Loaded() override;
};

// ---- tool bar

// The tool bar: paints its background (a gradient between the platform's gradient colours, or
// four bands with KeldaGradient) and every button itself, translating the captions. A drop-down
// button is drawn pressed while its menu is open.
class TToolBar97 : public TToolBar {
  VT_CLASS(TToolBar97, TToolBar)
 public:
  explicit TToolBar97(TComponent* owner);

  bool MultiLang() const { return FMultiLang.Active; }
  // Ignored while the bar is loaded from its form.
  void SetMultiLang(bool v);
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v) { FMultiLang.DicType = v; Invalidate(); }
  bool KeldaGradient() const { return FKeldaGradient; }
  void SetKeldaGradient(bool v);
  // The drop-down button whose menu CheckMenuDropdown has open (null otherwise).
  TToolButton* DropdownPressedButton() const { return FPressedDropdown; }

  void WndProc(TMessage& message) override;
  bool IsCustomDrawn(TCustomDrawTarget target, TCustomDrawStage stage) override;
  bool CustomDraw(const TRect& rect, TCustomDrawStage stage) override;
  bool CustomDrawButton(TToolButton* button, TCustomDrawState state, TCustomDrawStage stage,
                        TTBCustomDrawFlags& flags) override;
  bool CheckMenuDropdown(TToolButton* button) override;

 private:
  void PaintButton(TToolButton* button, TCustomDrawState state);
  TMultiLangRecord FMultiLang{true, dtApplication};
  bool FKeldaGradient = false;
  TToolButton* FPressedDropdown = nullptr;
};

// ---- bit button

enum TButtonGlyphAnchor { bgaCaption, bgaLeft };

// Where the glyph and the caption go on a W × H button (glyph gw × gh, caption tw × th, spacing
// between them), by layout and anchor.
struct TBitBtn97Positions {
  TPoint Glyph;
  TPoint Text;
};
TBitBtn97Positions BitBtn97Positions(TButtonLayout layout, TButtonGlyphAnchor anchor, int32_t w, int32_t h, int32_t gw,
                                     int32_t gh, int32_t tw, int32_t th, int32_t spacing);

// The bit button: it paints its face, glyph and translated caption itself; its glyph may come
// from the standard icon set by name (GlyphStandard), fetched at the first paint after the name
// changes.
class TBitBtn97 : public TBitBtn {
  VT_CLASS(TBitBtn97, TBitBtn)
 public:
  explicit TBitBtn97(TComponent* owner);
  ~TBitBtn97() override;

  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v) { FMultiLang.Active = v; Invalidate(); }
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v) { FMultiLang.DicType = v; Invalidate(); }
  bool ShowCaption() const { return FShowCaption; }
  void SetShowCaption(bool v);
  const String& GlyphStandard() const { return FGlyphStandard; }
  // A new non-empty name empties the glyph; the icon is fetched at the next paint.
  void SetGlyphStandard(const String& v);
  TButtonGlyphAnchor GlyphAnchor() const { return FGlyphAnchor; }
  void SetGlyphAnchor(TButtonGlyphAnchor v);
  // True while the mouse is over the button.
  bool Hot() const { return FHot; }

  void WndProc(TMessage& message) override;
  // Paints the face in r at the given pixels per inch, pressed or not (what CN_DRAWITEM does
  // with the control's own PPI).
  void DrawButton(TCanvas* canvas, TRect r, bool pressed, int32_t ppi);

 protected:
  void DrawItem(const TDrawItemStruct& item) override;

 private:
  TMultiLangRecord FMultiLang{true, dtApplication};
  bool FShowCaption = true;
  String FGlyphStandard;
  TButtonGlyphAnchor FGlyphAnchor = bgaCaption;
  bool FHot = false;
};

// ---- label, hint window, scroll box

enum TLabelBorderStyle { lbsNone, lbsSingle, lbsSunken, lbsRaised, lbsFlat };

// The label of every form: translation, a hover look while Active, an optional link opened by
// the shell on click, five border styles, a pill-shaped background (Rounded) with an optional
// standard icon, and word ellipsis.
class TLabel97 : public TLabel {
  VT_CLASS(TLabel97, TLabel)
 public:
  explicit TLabel97(TComponent* owner);
  ~TLabel97() override;

  TColor HotColor() const { return FHotColor; }
  void SetHotColor(TColor v) { FHotColor = v; Invalidate(); }
  bool HotUnderline() const { return FHotUnderline; }
  void SetHotUnderline(bool v) { FHotUnderline = v; Invalidate(); }
  bool Active() const { return FActive; }
  void SetActive(bool v);
  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v);
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v);
  const String& URL() const { return FURL; }
  void SetURL(const String& v) { FURL = v; }
  const String& TranslatedCaption() const { return FTranslatedCaption; }
  // Stores an already translated text, drawn instead of the caption, and empties the caption.
  void SetTranslatedCaption(const String& text);
  TLabelBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TLabelBorderStyle v);
  bool WordEllipsis() const { return FWordEllipsis; }
  void SetWordEllipsis(bool v) { FWordEllipsis = v; Invalidate(); }
  bool Rounded() const { return FRounded; }
  void SetRounded(bool v);
  const String& StdIcon() const { return FStdIcon; }
  void SetStdIcon(const String& v);
  // True while the mouse is over the label.
  bool Hot() const { return FHot; }

  void WndProc(TMessage& message) override;
  void Click() override;
  void Paint() override;
  void DoDrawText(TRect& r, uint32_t flags) override;
  void AdjustBounds() override;

 private:
  void PaintRounded();
  TColor FHotColor = clActiveCaption;
  bool FHotUnderline = true;
  bool FHot = false;
  bool FActive = false;
  TMultiLangRecord FMultiLang{true, dtApplication};
  String FURL;
  String FTranslatedCaption;
  TLabelBorderStyle FBorderStyle = lbsNone;
  bool FWordEllipsis = false;
  bool FRounded = false;
  String FStdIcon;
  int32_t FIconGap = 7;
};

// A hint text made ready for showing: a hint ending in a parenthesised suffix whose "(" is at
// position p ≥ 2 (the platform's "hint (shortcut)") has its first p − 2 characters translated
// with the application dictionary, then one space and the suffix; any other hint is translated
// whole; an empty hint gives an empty text.
String PrepareHintText(const String& hint);

// The application's hint window: translates hint texts, keeping the shortcut suffix.
class THintWindow97 : public THintWindow {
  VT_CLASS(THintWindow97, THintWindow)
 public:
  explicit THintWindow97(TComponent* owner) : THintWindow(owner) {}
  TRect CalcHintRect(int32_t maxWidth, const String& hint, void* data) override;
  void Paint() override;
};

// A scroll box that scrolls automatically.
class TScrollBox97 : public TScrollBox {
  VT_CLASS(TScrollBox97, TScrollBox)
 public:
  explicit TScrollBox97(TComponent* owner);
};

// ---- popup menu

// The menu item class of the "97" menus.
class TMenuItem97 : public TMenuItem {
  VT_CLASS(TMenuItem97, TMenuItem)
 public:
  explicit TMenuItem97(TComponent* owner) : TMenuItem(owner) {}
  // The caption is translated with the configuration dictionary instead of the menu's setting.
  bool UseConfigDictionary() const { return FUseConfigDictionary; }
  void SetUseConfigDictionary(bool v) { FUseConfigDictionary = v; }

 private:
  bool FUseConfigDictionary = false;
};

// An owner-drawn popup menu (owner drawing on, automatic hot keys off, captions translated),
// empty at creation; its items are measured and drawn in the house style. Popup
// (inherited) opens it at a screen point and returns when it has closed; the chosen item's
// OnClick then runs from the message loop.
class TPopupMenu97 : public TPopupMenu {
  VT_CLASS(TPopupMenu97, TPopupMenu)
 public:
  explicit TPopupMenu97(TComponent* owner);

  // A new item owned by the menu, appended to parent's items (the menu's top level for null).
  TMenuItem97* NewItem(TMenuItem* parent);
  // NewItem(null) with that caption, hint and click handler.
  TMenuItem97* AddItem(const String& caption, const String& hint, TNotifyEvent onClick);
  // NewItem(parent) linked to action (its caption, image, state and click), or without one a plain
  // item with that caption ("-" is a separator).
  TMenuItem97* AddActionItem(TMenuItem* parent, TBasicAction* action, const String& caption = String());
  // Pops the menu up at the mouse cursor; returns when it has closed.
  void PopupAtCursor();

  // Captions are translated when drawn, with this dictionary.
  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v) { FMultiLang.Active = v; }
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v) { FMultiLang.DicType = v; }
  const TMultiLangRecord& MultiLangRecord() const { return FMultiLang; }

  // Runs OnPopup, then hooks every item (those added since the last time too) to this menu's
  // measure and draw handlers.
  void DoPopup(TObject* sender) override;
  // The current PPI of the owner when it is a control, else that of the screen at the popup point.
  int32_t MenuPPI() const;

 private:
  void DrawItem(TObject* sender, TCanvas* canvas, const TRect& r, TOwnerDrawState state);
  void MeasureItem(TObject* sender, TCanvas* canvas, int32_t& width, int32_t& height);
  TMultiLangRecord FMultiLang{true, dtApplication};
};

// ---- edits, memo, combo box and check box

// The spelling language of an edit: the first of these greater than 0 (0 when none is): the
// edit's own id, the calling thread's language, the application's and the thread locale's.
int32_t ChooseSpellCheckLanguage(int32_t ownLangID, int32_t threadLangID, int32_t appLangID, int32_t localeLangID);
// The spell checker of an edit (none when spellCheck is off or no checker is registered for the
// language chosen as above with the current thread's and application's settings).
ISpellCheckerRef SpellCheckerFor(bool spellCheck, int32_t spellCheckLangID);

// The context menu an edit gets when it is loaded or its SpellCheck changes: while the control
// is designed or loaded, the current menu; spell check on: the shared spell-check menu in place
// of none or of the shared edit menu, else the current one; spell check off: the shared edit menu
// in place of the shared spell-check menu, else the current one (none keeps Qt's own menu).
TPopupMenu* ChooseSpellPopupMenu(TControl* control, bool spellCheck, TPopupMenu* current);

// Draws the red dotted underline of each misspelt word of the edit that can be seen: from the
// word at the client origin on, down to the first one whose underline would reach within 4
// pixels of the bottom; fontHeight is the text's height in pixels. Nothing without a checker or
// on a read-only, hidden or disabled edit. The canvas draws in client coordinates.
void DrawSpellingMarks(TCustomEdit* edit, TCanvas* canvas, ISpellChecker* checker, int32_t fontHeight);

class TCustomEdit97 : public TCustomEdit {
  VT_CLASS(TCustomEdit97, TCustomEdit)
 public:
  explicit TCustomEdit97(TComponent* owner) : TCustomEdit(owner) {}
};

// The one-line edit of every form, with optional spell checking: misspelt words get a red dotted
// underline (painted after the text at each repaint) and the context menu becomes the
// spell-check menu.
class TEdit97 : public TCustomEdit97, public ISpellCheckable {
  VT_CLASS(TEdit97, TCustomEdit97)
 public:
  explicit TEdit97(TComponent* owner) : TCustomEdit97(owner) {}

  bool SpellCheck() const { return FSpellCheck; }
  // Stores it, chooses the context menu (ChooseSpellPopupMenu) and repaints.
  void SetSpellCheck(bool v);
  int32_t SpellCheckLangID() const { return FSpellCheckLangID; }
  void SetSpellCheckLangID(int32_t v);

  ISpellCheckerRef GetSpellChecker() override { return SpellCheckerFor(FSpellCheck, FSpellCheckLangID); }
  void SetSpellCheckLanguage(int32_t languageCode) override { SetSpellCheckLangID(languageCode); }

  void Loaded() override;
  void WidgetPainted(QPainter* painter, bool frame) override;

 private:
  bool FSpellCheck = false;
  int32_t FSpellCheckLangID = 0;
};

// The memo with optional spell checking, a flat border (unless BorderStyle is bsNone) and
// Ctrl+A selecting all.
class TCustomMemo97 : public TCustomMemo, public ISpellCheckable {
  VT_CLASS(TCustomMemo97, TCustomMemo)
 public:
  explicit TCustomMemo97(TComponent* owner) : TCustomMemo(owner) {}

  bool SpellCheck() const { return FSpellCheck; }
  void SetSpellCheck(bool v);
  int32_t SpellCheckLangID() const { return FSpellCheckLangID; }
  void SetSpellCheckLangID(int32_t v);

  ISpellCheckerRef GetSpellChecker() override { return SpellCheckerFor(FSpellCheck, FSpellCheckLangID); }
  void SetSpellCheckLanguage(int32_t languageCode) override { SetSpellCheckLangID(languageCode); }

  void Loaded() override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void WidgetPainted(QPainter* painter, bool frame) override;

 private:
  bool FSpellCheck = false;
  int32_t FSpellCheckLangID = 0;
};

class TMemo97 : public TCustomMemo97 {
  VT_CLASS(TMemo97, TCustomMemo97)
 public:
  explicit TMemo97(TComponent* owner) : TCustomMemo97(owner) {}
};

// The combo box of every form: the system's own fast combo box under the set's name. The
// program's forms accept duplicate items (Duplicates dupAccept).
class TComboBox97 : public TFastComboBox {
  VT_CLASS(TComboBox97, TFastComboBox)
 public:
  explicit TComboBox97(TComponent* owner) : TFastComboBox(owner) {}
};

// Where the check box's box and caption go on a control of width w and height h at a
// pixels-per-inch value (s = ppi / 96): the box round(13s) wide (halves to even) at the left
// edge for taRightJustify, else at the right; top round(2s) + (h − round(16s)) div 2, bottom
// top + round(14s). The text rectangle is the control's with its left at box right + 5 (or its
// right at box left − 5).
struct TCheckBox97Layout {
  TRect Box;
  TRect Text;
};
TCheckBox97Layout CheckBox97Layout(TAlignment alignment, int32_t w, int32_t h, int32_t ppi);
// The classic box's DrawFrameControl state: checked for cbChecked, inactive (once) for cbGrayed
// or a disabled box.
uint32_t CheckBox97FrameState(TCheckBoxState state, bool enabled);
// The themed box's look, the window system's check-box part states (1 unchecked normal … 12
// mixed disabled): disabled, else pressed and hot, else hot, else normal; pressed without hot
// looks normal. Themes are never active here (IsThemeActive), so the classic box is drawn.
enum TCheckBoxThemeState : int32_t {
  cbsUncheckedNormal = 1, cbsUncheckedHot, cbsUncheckedPressed, cbsUncheckedDisabled,
  cbsCheckedNormal, cbsCheckedHot, cbsCheckedPressed, cbsCheckedDisabled,
  cbsMixedNormal, cbsMixedHot, cbsMixedPressed, cbsMixedDisabled,
};
TCheckBoxThemeState CheckBox97ThemeState(TCheckBoxState state, bool enabled, bool hot, bool pressed);

// The check box of every form: it paints itself (the classic box, DPI-scaled, with hot and
// pressed looks) and translates its caption when drawn.
class TCheckBox97 : public TCheckBox {
  VT_CLASS(TCheckBox97, TCheckBox)
 public:
  explicit TCheckBox97(TComponent* owner);

  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v) { FMultiLang.Active = v; Invalidate(); }
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v) { FMultiLang.DicType = v; Invalidate(); }
  // The mouse is over the box.
  bool Hot() const { return FHot; }
  // The left button went down on the box and is not released yet.
  bool Pressed() const { return FPressed; }

  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void Click() override;
  void WndProc(TMessage& message) override;
  void Paint() override;

 private:
  TMultiLangRecord FMultiLang{true, dtApplication};
  bool FHot = false;
  bool FPressed = false;
};

// Unit start-up and shut-down.
void InitUPellinComps();
void FiniUPellinComps();

}  // namespace vt
