#include "Libraries/CFastComboBox.h"

#include <array>
#include <mutex>
#include <string>

#include "Libraries/UPopupListBox.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Locale.h"

namespace vt {

namespace {

enum : uint32_t { WM_DISMISSDROPDOWN = WM_USER + 1, WM_POSTEDCHANGE = WM_USER + 2 };

constexpr uint32_t kAlignFlags[] = {DT_LEFT, DT_RIGHT, DT_CENTER};

}  // namespace

VT_IMPLEMENT_CLASS(TFastComboBox, TCustomControl)

TFastComboBox::TFastComboBox(TComponent* AOwner) : TCustomControl(AOwner), FItems(new TXStringList()) {
  SetControlStyle(ControlStyle() | csCaptureMouse | csOpaque | csDoubleClicks | csReflector);
  SetTabStop(true);
  SetDoubleBuffered(true);
  SetBounds(Left(), Top(), 120, 21);
  SetColor(clWindow);
  FItems->OnChange = [this](TObject* sender) { ItemsChanged(sender); };
}

TFastComboBox::~TFastComboBox() {
  DoCancelDropDown();
  FItems->OnChange = nullptr;
  delete FItems;
}

// ---- selection

void TFastComboBox::SetItemIndex(int32_t v) {
  if (v != FItemIndex) {
    if (v < 0 || v >= FItems->Count()) v = -1;
    if (v != FItemIndex) {
      FItemIndex = v;
      if (!(ComponentState() & csDesigning)) PostChange();
      Invalidate();
    }
  }
  if (FDDList && FItemIndex >= 0) {
    FDDList->SetItemIndex(FItemIndex);
    const int32_t rows = FDDList->ItemHeight() > 0 ? FDDList->Height() / FDDList->ItemHeight() : 0;
    if (FItemIndex < FDDList->TopIndex())
      FDDList->SetTopIndex(FItemIndex);
    else if (FItemIndex > FDDList->TopIndex() + rows - 1)
      FDDList->SetTopIndex(std::max(FItemIndex + 1 - rows, 0));
  }
}

void TFastComboBox::ItemIndexOffset(int32_t delta) {
  const int32_t start = FDDList ? FDDList->ItemIndex() : FItemIndex;
  SetItemIndex(std::max(0, std::min(start + delta, FItems->Count() - 1)));
}

String TFastComboBox::Text() const {
  return FItemIndex >= 0 && FItemIndex < FItems->Count() ? FItems->Get(FItemIndex) : String();
}

void TFastComboBox::SetText(const String& v) { SetItemIndex(FItems->IndexOf(v)); }

TObject* TFastComboBox::SelectedObject() const {
  return FItemIndex >= 0 && FItemIndex < FItems->Count() ? FItems->GetObject(FItemIndex) : nullptr;
}

void TFastComboBox::SetSelectedObject(TObject* v) { SetItemIndex(FItems->IndexOfObject(v)); }

void TFastComboBox::PostChange() { PostMessage(WM_POSTEDCHANGE); }

void TFastComboBox::Change() {
  if (ComponentState() & csLoading) return;
  if (OnChange) OnChange(this);
}

void TFastComboBox::ItemsChanged(TObject*) {
  DismissDropDown();
  if (FItemIndex > FItems->Count() - 1) SetItemIndex(-1);
  Invalidate();
}

void TFastComboBox::BeginUpdate() { FItems->BeginUpdate(); }
void TFastComboBox::EndUpdate() { FItems->EndUpdate(); }

// ---- properties

void TFastComboBox::SetItems(TStrings* v) {
  if (v != FItems) FItems->Assign(v);
}

void TFastComboBox::SetDroppedDown(bool v) {
  if (v)
    DoDropDown();
  else
    DoCancelDropDown();
}

void TFastComboBox::SetItemHeight(int32_t v) {
  if (v == FItemHeight) return;
  FItemHeight = v;
  if (FDDForm) {
    DoCancelDropDown();
    DoDropDown();
  }
}

void TFastComboBox::SetDropdownCount(int32_t v) {
  if (v != FDropdownCount) FDropdownCount = std::max(v, 1);
}

void TFastComboBox::SetAlignment(TAlignment v) {
  if (v == FAlignment) return;
  FAlignment = v;
  Invalidate();
}

void TFastComboBox::SetVisualStyle(TFastComboBoxVisualStyle v) {
  if (v == FVisualStyle) return;
  FVisualStyle = v;
  Invalidate();
}

void TFastComboBox::SetStyle(TComboBoxStyle v) {
  if (v == FStyle) return;
  FStyle = v;
  Invalidate();
}

void TFastComboBox::SetShowHighLight(bool v) {
  FShowHighLight = v;
  Invalidate();
}

void TFastComboBox::SetMultiLang(bool v) {
  FMultiLang.Active = v;
  Invalidate();
}

void TFastComboBox::SetMultiLangType(TDictionaryType v) {
  FMultiLang.DicType = v;
  Invalidate();
}

// ---- the drop-down

void TFastComboBox::DoDropDown() {
  if ((ComponentState() & csDesigning) || FDDForm || FItems->Count() == 0) return;
  if (OnDropDown) OnDropDown(this);
  if (FDDForm || FItems->Count() == 0) return;  // the event opened it or emptied the items
  const int32_t ppi = CurrentPPI();
  const int32_t pad = ppi * 4 / 96;
  const int32_t row = FItemHeight * ppi / 96 + pad;
  const int32_t n = std::min(FItems->Count(), FDropdownCount);

  auto* form = new TPopupListBoxForm(nullptr);
  const TPoint bottomLeft = ClientToScreen({0, Height()});
  int32_t top = bottomLeft.Y;
  const int32_t height = n * row + pad;
  if (top + height > Screen->WorkAreaRectAt(bottomLeft).Bottom) top -= height + Height();
  form->SetBounds(bottomLeft.X, top, Width(), height);
  form->SetFont(Parent() ? Parent()->Font() : Font());

  auto* list = new TPopupListBox(form);
  list->SetParent(form);
  list->SetBounds(pad / 2, pad / 2, form->Width() - pad, form->Height() - pad);
  list->SetMultiLang(FMultiLang);
  list->SetAlignment(FAlignment);  // the list lines its items up as the box does its text
  list->SetItems(FItems);
  list->SetItemHeight(row);
  list->SetItemsVisible(std::min(FDropdownCount, FItems->Count()));
  list->SetItemIndex(FItemIndex);
  list->OnValidated = [this](TObject* sender) { ListValidated(sender); };
  list->OnCanceled = [this](TObject* sender) { ListCanceled(sender); };
  if (OwnerDraw())
    list->OnDrawItem = [this](TWinControl* c, int32_t i, TRect r, TOwnerDrawState s) { ListDrawItem(c, i, r, s); };
  list->SetTag(reinterpret_cast<NativeInt>(static_cast<TWinControl*>(this)));
  form->SetList(list);
  FDDForm = form;
  FDDList = list;

  form->ShowNoActivate();
  // With the button still down the release hands the capture over (MouseUp).
  if (!LeftButtonIsDown()) list->TakeMouseCapture();
  FPressingButton = false;
  form->SetTag(1);
}

void TFastComboBox::DoCancelDropDown() {
  if (!FDDForm) return;
  if (OnCancelDropDown) OnCancelDropDown(this);
  FPressingButton = false;
  TPopupListBoxForm* form = FDDForm;
  if (TPopupListBox* list = FDDList) {
    list->OnValidated = nullptr;
    list->OnCanceled = nullptr;
    list->OnDrawItem = nullptr;
    list->SetTag(0);
    // The items are the box's: a list waiting for its release must not reach them after the box.
    list->SetItems(nullptr);
  }
  FDDList = nullptr;
  FDDForm = nullptr;
  // Hidden now: an open Qt popup keeps every press until it goes.
  form->Hide();
  form->Release();
  Invalidate();
}

void TFastComboBox::DismissDropDown() {
  if (FDDForm) PostMessage(WM_DISMISSDROPDOWN);
}

void TFastComboBox::ListValidated(TObject*) {
  if (FDDList) SetItemIndex(FDDList->ItemIndex());
  DismissDropDown();
}

void TFastComboBox::ListCanceled(TObject*) { DismissDropDown(); }

void TFastComboBox::ListDrawItem(TWinControl*, int32_t index, TRect rect, TOwnerDrawState state) {
  if (!OnDrawItem || !FDDList) return;
  FCurrentCanvas = FDDList->CurrentCanvas();
  OnDrawItem(this, index, rect, state);
}

// ---- drawing

TRect TFastComboBox::ButtonRect(const TRect& r) {
  TRect b{r.Left, r.Top + 2, r.Right - 2, r.Bottom - 2};
  const int32_t h = r.Height();
  b.Left = h > 27 ? b.Right - (h - 28) / 2 - 26 : b.Right - h + 2;
  return b;
}

void TFastComboBox::DrawTo(TCanvas* destCanvas, const TRect& destRect) {
  FCurrentCanvas = destCanvas;
  TRect r = destRect;
  if (FVisualStyle == cbvsFlat) {
    DrawEdge(destCanvas, r, BDR_SUNKENOUTER, BF_RECT | BF_FLAT);
    destCanvas->Brush()->SetColor(clWindow);
  } else {
    DrawEdge(destCanvas, r, BDR_SUNKENOUTER, BF_RECT);
    destCanvas->Brush()->SetColor(clBtnFace);
  }
  InflateRect(r, -1, -1);
  destCanvas->FrameRect(r);
  InflateRect(r, -1, -1);

  TRect button = ButtonRect(destRect);
  r.Right = button.Left;
  const String text = TranslateMultiLangText(Text(), FMultiLang);
  destCanvas->Brush()->SetColor(Enabled() ? Color() : clBtnFace);
  destCanvas->SetFont(Font());
  const bool focused = Focused();
  if (focused && FShowHighLight) {
    destCanvas->FrameRect(r);
    InflateRect(r, -1, -1);
    destCanvas->Brush()->SetColor(clHighlight);
    destCanvas->FillRect(r);
    destCanvas->Font()->SetColor(clHighlightText);
  } else {
    destCanvas->FillRect(r);
    if (!Enabled()) destCanvas->Font()->SetColor(clBtnShadow);
    InflateRect(r, -1, -1);
  }
  if (!OwnerDraw()) {
    TRect t = r;
    OffsetRect(t, 1, 0);
    destCanvas->DrawText(text, t, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX | kAlignFlags[FAlignment]);
    if (focused) destCanvas->DrawFocusRect(r);
  } else if (OnDrawItem && FItemIndex >= 0) {
    TOwnerDrawState state = odComboBoxEdit | odSelected;
    if (focused) state |= odFocused;
    if (!Enabled()) state |= odDisabled;
    OnDrawItem(this, FItemIndex, r, state);
  }

  // Visual styles are never active here: the classic frame control.
  FDropButtonHighlighted = false;
  uint32_t buttonState = DFCS_SCROLLCOMBOBOX;
  if (FPressingButton) buttonState |= DFCS_PUSHED | DFCS_FLAT;
  if (!Enabled() || FItems->Count() == 0) buttonState |= DFCS_INACTIVE;
  DrawFrameControl(destCanvas, button, DFC_SCROLL, buttonState);
  FCurrentCanvas = nullptr;
}

void TFastComboBox::Paint() {
  TCustomControl::Paint();
  DrawTo(Canvas(), ClientRect());
}

// ---- mouse and keys

void TFastComboBox::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TCustomControl::MouseDown(button, shift, x, y);
  if (CanFocus()) SetFocus();
  if (button != mbLeft) return;
  if (ClientRect().Contains({x, y})) {
    if (FDDForm)
      DoCancelDropDown();
    else
      DoDropDown();
    FPressingButton = ButtonRect(ClientRect()).Contains({x, y});
  } else {
    FPressingButton = false;
  }
  Invalidate();
}

void TFastComboBox::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  TCustomControl::MouseMove(shift, x, y);
  if (!(shift & ssLeft)) return;
  const bool over = ButtonRect(ClientRect()).Contains({x, y});
  if (over != FPressingButton) {
    FPressingButton = over;
    Invalidate();
  }
}

void TFastComboBox::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TCustomControl::MouseUp(button, shift, x, y);
  if (FDDList) FDDList->TakeMouseCapture();
  if (button == mbLeft) {
    FPressingButton = false;
    Invalidate();
  }
}

bool TFastComboBox::DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) {
  if (ClientRect().Contains(ScreenToClient(mousePos))) {
    ItemIndexOffset(-wheelDelta / 120);
    return true;
  }
  if (FDDList) return FDDList->DoMouseWheel(shift, wheelDelta, mousePos);
  return false;
}

void TFastComboBox::KeyDown(uint16_t& key, TShiftState shift) {
  TCustomControl::KeyDown(key, shift);
  switch (key) {
    case VK_SPACE:
    case VK_F4:
      if (FDDForm)
        DismissDropDown();
      else
        DoDropDown();
      break;
    case VK_RETURN:
    case VK_ESCAPE:
      DismissDropDown();
      break;
    case VK_END:
      SetItemIndex(FItems->Count() - 1);
      break;
    case VK_HOME:
      SetItemIndex(0);
      break;
    case VK_LEFT:
    case VK_UP:
      ItemIndexOffset(-1);
      break;
    case VK_DOWN:
      if (shift == ssCtrl && !FDDForm)
        DoDropDown();
      else
        ItemIndexOffset(1);
      break;
    case VK_RIGHT:
      ItemIndexOffset(1);
      break;
    default:
      break;
  }
}

void TFastComboBox::KeyPress(Char& key) {
  TCustomControl::KeyPress(key);
  if (key == 0) return;
  const TDateTime now = Now();
  if (now - FLastKeyPress > cFastComboTypeAheadDays)
    FKeyPressBuffer.assign(1, key);
  else
    FKeyPressBuffer += key;
  FLastKeyPress = now;
  key = 0;

  const int32_t best = TypeAheadMatch(*FItems, FKeyPressBuffer);
  if (best >= 0) SetItemIndex(best);
}

namespace {

// For each unit below 256, whether a unit of 256 or above has the same lower case in the user
// locale but another place in the list's order ("\u0130" and "i", "\u0131" and "I" in Turkish):
// an item beginning with it matches the typed unit ignoring case, yet stands away from the items
// that begin with the unit itself. Made once per collation locale.
bool HasCasePartnerElsewhere(Char c) {
  static std::mutex lock;
  static std::string madeFor;
  static std::array<bool, 256> partners{};
  static bool made = false;
  std::lock_guard<std::mutex> guard(lock);
  if (!made || madeFor != UserCollationLocale()) {
    partners.fill(false);
    std::array<String, 256> lower;
    for (int u = 0; u < 256; ++u) lower[static_cast<size_t>(u)] = LocaleLowerCase(String(1, static_cast<Char>(u)));
    for (int u = 256; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      const Char unit = static_cast<Char>(u);
      const String l = LocaleLowerCase(StringView(&unit, 1));
      if (l.empty() || l[0] >= 256) continue;  // "i\u0307" for "\u0130" begins with an "i" too
      for (int v = 0; v < 256; ++v) {
        const Char other = static_cast<Char>(v);
        const String& mine = lower[static_cast<size_t>(v)];
        if (StringView(l).substr(0, mine.size()) == StringView(mine) &&
            CompareTextFastLetters(StringView(&unit, 1), StringView(&other, 1)) != 0)
          partners[static_cast<size_t>(v)] = true;
      }
    }
    madeFor = UserCollationLocale();
    made = true;
  }
  return partners[c];
}

}  // namespace

int32_t TFastComboBox::TypeAheadMatch(const TXStringList& items, StringView typed) {
  // The first item whose common prefix with the typed text (ignoring case) is all of it; else the
  // first of those with the longest common prefix, if that is a character at least.
  const int32_t count = items.Count();
  const int64_t wanted = static_cast<int64_t>(typed.size());
  const bool ranged = items.Sorted() && !items.CaseSensitive() && std::all_of(typed.begin(), typed.end(), [](Char c) {
                        return c < 256 && !HasCasePartnerElsewhere(c);
                      });
  if (!ranged) {
    int32_t best = -1;
    int64_t bestLength = 0;
    for (int32_t i = 0; i < count; ++i) {
      const int64_t length = CommonPrefixLengthIgnoreCase(items.Get(i), typed);
      if (length == wanted) return i;
      if (length > bestLength) {
        best = i;
        bestLength = length;
      }
    }
    return best;
  }
  // A sorted list that ignores case: the items sharing the first n typed characters (ignoring
  // case, also through the locale's lower case) all begin with units of the same places in the
  // list's order (CompareTextFastLetters), and those stand together; the first of them that
  // shares the n characters is the answer for the longest n that has one. Only items of the same
  // letters with other accents are passed over on the way.
  for (int64_t n = wanted; n >= 1; --n) {
    const StringView prefix = typed.substr(0, static_cast<size_t>(n));
    const auto order = [&](int32_t i) {
      const String item = items.Get(i);
      return CompareTextFastLetters(StringView(item).substr(0, prefix.size()), prefix);
    };
    int32_t low = 0, high = count;
    while (low < high) {
      const int32_t mid = low + (high - low) / 2;
      if (order(mid) < 0)
        low = mid + 1;
      else
        high = mid;
    }
    for (int32_t i = low; i < count && order(i) == 0; ++i)
      if (CommonPrefixLengthIgnoreCase(items.Get(i), typed) >= n) return i;
  }
  return -1;
}

void TFastComboBox::WndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_ERASEBKGND:
      message.Result = 1;
      return;
    case WM_GETDLGCODE:
      message.Result = DLGC_WANTARROWS | DLGC_WANTCHARS;
      return;
    case WM_SETFOCUS:
      Invalidate();
      message.Result = 0;
      return;
    case WM_KILLFOCUS:
      TCustomControl::WndProc(message);
      Invalidate();
      DismissDropDown();
      return;
    case CM_ENABLEDCHANGED:
      Invalidate();
      break;
    case WM_DISMISSDROPDOWN:
      DoCancelDropDown();
      return;
    case WM_POSTEDCHANGE:
      Change();
      return;
    default:
      break;
  }
  TCustomControl::WndProc(message);
}

}  // namespace vt
