#include "Libraries/CFastComboBox.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// The units an item may hold at one place of its beginning for that place to match a typed unit,
// ignoring case as CommonPrefixLengthIgnoreCase does: the unit's Latin-1 case partners (compared
// while both units are below 256), and every unit whose lower case in the user locale begins with
// the typed unit's lower case (compared once a unit of 256 or above is met). Those units may stand
// at several places of the list's order (Turkish "i" lowers to "i" as "\u0130" does, but "\u0130"
// sorts after "\u0131", "I" and "i"; Turkish "\u00CD" sorts with "I" and its partner "\u00ED" with
// "\u0130"), so an alternative stands for each place met: one unit of each. The Turkish and Azeri
// lower case of "I\u0307" is the one "i": two units of an item for one typed place, an alternative
// of its own. Made once per collation locale.
class TTypeAheadForms {
 public:
  static TTypeAheadForms& Instance() {
    static TTypeAheadForms forms;
    return forms;
  }
  std::mutex Lock;

  // The alternatives for a typed unit, null where LowerOne has none: the typed text then no longer
  // lines up, place by place, with its lower case or with that of the items.
  const std::vector<String>* Alternatives(Char typed) {
    Prepare();
    const uint32_t lower = LowerOne(typed);
    if (lower == kNotOne) return nullptr;
    auto known = FAlternatives.find(typed);
    if (known != FAlternatives.end()) return &known->second;

    std::vector<Char> members(FByLowerFirst.begin() + FLowerStart[lower],
                              FByLowerFirst.begin() + FLowerStart[lower + 1]);
    if (typed < 256)
      for (int u = 0; u < 256; ++u) {
        const Char unit = static_cast<Char>(u);
        if (CommonPrefixLengthIgnoreCase(StringView(&unit, 1), StringView(&typed, 1)) == 1) members.push_back(unit);
      }
    std::vector<String> alternatives;
    std::vector<std::vector<uint64_t>> places;
    const auto add = [&](String form) {
      std::vector<uint64_t> keys;
      for (const Char c : form) keys.push_back(TextOrderKey(c));
      if (std::find(places.begin(), places.end(), keys) != places.end()) return;
      places.push_back(std::move(keys));
      alternatives.push_back(std::move(form));
    };
    for (const Char m : members) add(String(1, m));
    for (const auto& [contracted, unit] : FDotted)
      if (contracted == lower) add(String{unit, u'\u0307'});
    return &FAlternatives.emplace(typed, std::move(alternatives)).first->second;
  }

  // The lower case of a unit when it is one unit, else kNotOne; kNotOne too for a unit that ends
  // the longer lower case of another ("\u0307" of "i\u0307" for "\u0130" outside Turkish): an item
  // of that other unit then matches one typed place more than it has units at those places.
  uint32_t LowerOne(Char c) {
    Prepare();
    if (c >= 0xD800 && c <= 0xDFFF) return kNotOne;
    const uint32_t lower = FLowerOne[c];
    return lower == kNotOne || FEndsLonger[lower] ? kNotOne : lower;
  }

  static constexpr uint32_t kNotOne = 0xFFFFFFFF;

 private:
  void Prepare() {
    if (FMade && FMadeFor == UserCollationLocale()) return;
    FLowerOne.assign(0x10000, kNotOne);
    FEndsLonger.assign(0x10000, false);
    FDotted.clear();
    std::vector<std::pair<Char, Char>> byFirst;  // (first unit of the lower case, unit)
    for (int u = 0; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      const Char unit = static_cast<Char>(u);
      const String l = LocaleLowerCase(StringView(&unit, 1));
      if (l.empty()) continue;
      if (l.size() == 1) FLowerOne[static_cast<size_t>(u)] = l[0];
      for (size_t k = 1; k < l.size(); ++k) FEndsLonger[l[k]] = true;
      byFirst.emplace_back(l[0], unit);
      const Char dotted[] = {unit, u'\u0307'};
      const String d = LocaleLowerCase(StringView(dotted, 2));
      if (d.size() == 1) FDotted.emplace_back(d[0], unit);
    }
    std::sort(byFirst.begin(), byFirst.end());
    FByLowerFirst.clear();
    FLowerStart.assign(0x10001, 0);
    for (const auto& [first, unit] : byFirst) {
      FByLowerFirst.push_back(unit);
      ++FLowerStart[static_cast<size_t>(first) + 1];
    }
    for (size_t i = 1; i < FLowerStart.size(); ++i) FLowerStart[i] += FLowerStart[i - 1];
    FAlternatives.clear();
    FMadeFor = UserCollationLocale();
    FMade = true;
  }

  bool FMade = false;
  std::string FMadeFor;
  std::vector<uint32_t> FLowerOne;
  std::vector<bool> FEndsLonger;
  // (the lower case, the unit) for each unit that lowers with a "\u0307" after it to one unit.
  std::vector<std::pair<Char, Char>> FDotted;
  // Every unit, grouped by the first unit of its lower case: those of lower-case first unit c are
  // FByLowerFirst[FLowerStart[c] .. FLowerStart[c + 1]).
  std::vector<Char> FByLowerFirst;
  std::vector<uint32_t> FLowerStart;
  std::unordered_map<Char, std::vector<String>> FAlternatives;
};

// The most ranges of items that begin with the first typed places in different ways (each is
// narrowed by two binary searches for each alternative of the next place) before the type-ahead
// walks the items instead.
constexpr size_t kMaxTypeAheadRanges = 16;

// The type-ahead's answer on a sorted list that ignores case, by binary searches; kWalk when the
// typed text does not lend itself to them.
constexpr int32_t kWalk = -2;

int32_t SearchSortedTypeAhead(const TXStringList& items, StringView typed) {
  // Each item that shares the first n typed units (ignoring case) begins with one alternative of
  // each of those places (TTypeAheadForms), and the items beginning with the units of the same
  // places in the list's order (CompareTextFastLetters) stand together. Those ranges are narrowed
  // place by place, an empty one ending its branch; the answer is the first item (in the list's
  // order) sharing n units among the ranges of n places, for the longest n that has one. Only items
  // of the same places that the case-insensitive match refuses (other accents, "\u0131" for a typed
  // "i" in Turkish) are passed over on the way.
  TTypeAheadForms& forms = TTypeAheadForms::Instance();
  std::lock_guard<std::mutex> guard(forms.Lock);
  const size_t wanted = typed.size();
  std::vector<const std::vector<String>*> alternatives;
  String lowered;
  for (const Char c : typed) {
    const std::vector<String>* a = forms.Alternatives(c);
    if (a == nullptr) return kWalk;
    alternatives.push_back(a);
    lowered += static_cast<Char>(forms.LowerOne(c));
  }
  // The places must line up with the lower case of the whole text, which heeds the context (a
  // final Greek sigma).
  if (LocaleLowerCase(typed) != lowered) return kWalk;

  struct TRange {
    String Start;
    int32_t Low, High;
  };
  // ranges[n]: the items beginning with each combination of alternatives of the first n places.
  std::vector<std::vector<TRange>> ranges(wanted + 1);
  ranges[0].push_back({String(), 0, items.Count()});
  for (size_t place = 0; place < wanted && !ranges[place].empty(); ++place) {
    for (const TRange& parent : ranges[place])
      for (const String& alternative : *alternatives[place]) {
        const String start = parent.Start + alternative;
        const auto order = [&](int32_t i) {
          const String item = items.Get(i);
          return CompareTextFastLetters(StringView(item).substr(0, start.size()), start);
        };
        int32_t low = parent.Low, high = parent.High;
        while (low < high) {
          const int32_t mid = low + (high - low) / 2;
          if (order(mid) < 0)
            low = mid + 1;
          else
            high = mid;
        }
        int32_t end = parent.High;
        for (int32_t l = low; l < end;) {
          const int32_t mid = l + (end - l) / 2;
          if (order(mid) <= 0)
            l = mid + 1;
          else
            end = mid;
        }
        if (low < end) ranges[place + 1].push_back({start, low, end});
      }
    if (ranges[place + 1].size() > kMaxTypeAheadRanges) return kWalk;
  }
  // The ranges of n places lie inside those of fewer places, and the walk reaches n only when no
  // item of more places matched: each item of the ranges of more places was walked, and is not
  // walked again ("\u00E9\u00E9\u00E9\u2026" items for a typed "eee" share every place, not the
  // match). firstSharing[m]: the first item walked so far that shares m units.
  constexpr int32_t kNone = std::numeric_limits<int32_t>::max();
  std::vector<int32_t> firstSharing(wanted + 1, kNone);
  std::vector<std::pair<int32_t, int32_t>> walked;  // the ranges of n + 1 places, in order
  for (size_t n = wanted; n >= 1; --n) {
    int32_t best = firstSharing[n];
    for (const TRange& r : ranges[n]) {
      size_t w = 0;
      for (int32_t i = r.Low; i < r.High && i < best; ++i) {
        while (w < walked.size() && walked[w].second <= i) ++w;
        if (w < walked.size() && walked[w].first <= i) {
          i = walked[w].second - 1;
          continue;
        }
        const int64_t length = CommonPrefixLengthIgnoreCase(items.Get(i), typed);
        if (length >= static_cast<int64_t>(n)) {
          best = i;
          break;
        }
        for (int64_t m = 1; m <= length; ++m) firstSharing[m] = std::min(firstSharing[m], i);
      }
    }
    if (best != kNone) return best;
    walked.clear();
    for (const TRange& r : ranges[n]) walked.emplace_back(r.Low, r.High);
    std::sort(walked.begin(), walked.end());
  }
  return -1;
}

}  // namespace

int32_t TFastComboBox::TypeAheadMatch(const TXStringList& items, StringView typed) {
  // The first item whose common prefix with the typed text (ignoring case) is all of it; else the
  // first of those with the longest common prefix, if that is a character at least.
  if (typed.empty()) return -1;
  if (items.Sorted() && !items.CaseSensitive()) {
    const int32_t found = SearchSortedTypeAhead(items, typed);
    if (found != kWalk) return found;
  }
  const int32_t count = items.Count();
  const int64_t wanted = static_cast<int64_t>(typed.size());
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
