#include "Libraries/UPopupListBox.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>

#include "platform/gui/ControlWidget.h"

namespace vt {

namespace {

// The popup window's widget. Qt's own handling of a press on a popup closes it when the press
// lies outside; here the press has gone to the list already (through the form's MouseDown) and
// the list decides, so the default handling is left out.
class TPopupFormWidget : public TControlWidget {
 public:
  using TControlWidget::TControlWidget;

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
};

// The list's widget keeps the mouse events it gets: an ignored event would travel on to the form,
// which hands what reaches it to the list, so the list would see it twice.
class TPopupListWidget : public TControlWidget {
 public:
  using TControlWidget::TControlWidget;

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }
};

// A popup keeps the window system's drop shadow (Qt leaves it on unless NoDropShadowWindowHint is
// given): the drop-shadow class style of the original window.
constexpr Qt::WindowFlags kPopupFlags = Qt::Popup | Qt::FramelessWindowHint;

}  // namespace

VT_IMPLEMENT_CLASS(TICCItemAreaBase, TICCSquareArea)
VT_IMPLEMENT_CLASS(TICCItemAreaDefault, TICCItemAreaBase)
VT_IMPLEMENT_CLASS(TICCItemAreaCustom, TICCItemAreaBase)
VT_IMPLEMENT_CLASS(TPopupListBox, TInteractiveCustomControl)
VT_IMPLEMENT_CLASS(TPopupListBoxForm, TForm)

// ---- rows

TPopupListBox* TICCItemAreaBase::List() const { return static_cast<TPopupListBox*>(FOwner); }

void TICCItemAreaBase::DoMouseMove(int32_t x, int32_t y) {
  TICCSquareArea::DoMouseMove(x, y);
  List()->SetItemIndex(Command());
}

void TICCItemAreaBase::DoMouseDown(int32_t x, int32_t y) {
  TICCSquareArea::DoMouseDown(x, y);
  List()->FGotMouseDown = true;
}

void TICCItemAreaBase::PrepareCanvas(TCanvas* canvas) const {
  const bool selected = Command() == List()->ItemIndex();
  canvas->Brush()->SetColor(selected ? clHighlight : clWindow);
  canvas->Font()->SetColor(selected ? clHighlightText : clWindowText);
}

void TICCItemAreaDefault::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer*) {
  PrepareCanvas(canvas);
  canvas->FillRect(FRect);
  static constexpr uint32_t kAlign[] = {DT_LEFT, DT_RIGHT, DT_CENTER};
  TRect r = FRect;
  r.Left += 2;
  canvas->DrawText(TranslateMultiLangText(ParamString(), List()->MultiLang()), r,
                   DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX | kAlign[List()->Alignment()]);
}

void TICCItemAreaCustom::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer*) {
  PrepareCanvas(canvas);
  TPopupListBox* list = List();
  list->FCurrentCanvas = canvas;
  if (list->OnDrawItem) list->OnDrawItem(list, Command(), FRect, Command() == list->ItemIndex() ? odSelected : 0);
}

// ---- TPopupListBox

TPopupListBox::TPopupListBox(TComponent* AOwner) : TInteractiveCustomControl(AOwner) { SetAutoFocus(false); }

TPopupListBox::~TPopupListBox() { RemoveScrollBar(); }

QWidget* TPopupListBox::CreateWidget() { return new TPopupListWidget(this, nullptr); }

void TPopupListBox::SetItems(TStrings* v) {
  FItems = v;
  InvalidateBitmap();
}

void TPopupListBox::SetItemIndex(int32_t v) {
  const int32_t count = FItems ? FItems->Count() : 0;
  v = std::max(-1, std::min(v, count - 1));
  if (v == FItemIndex) return;
  FItemIndex = v;
  if (v >= 0) {
    if (v < FTopIndex)
      SetTopIndex(v);
    else if (v > FTopIndex + FItemsVisible - 1)
      SetTopIndex(v - FItemsVisible + 1);
  }
  InvalidateBitmap();
  DoChange();
}

void TPopupListBox::SetTopIndex(int32_t v) {
  if (v == FTopIndex) return;
  FTopIndex = v;
  InvalidateBitmap();
}

void TPopupListBox::SetItemHeight(int32_t v) {
  if (v == FItemHeight) return;
  FItemHeight = v;
  UpdateLayout();
}

void TPopupListBox::SetItemsVisible(int32_t v) {
  if (v == FItemsVisible) return;
  FItemsVisible = v;
  UpdateLayout();
}

void TPopupListBox::SetAlignment(TAlignment v) {
  FAlignment = v;
  InvalidateBitmap();
}

void TPopupListBox::SetMultiLang(const TMultiLangRecord& v) {
  FMultiLang = v;
  InvalidateBitmap();
}

void TPopupListBox::UpdateLayout() {
  SetHeight(FItemsVisible * FItemHeight);
  const int32_t count = FItems ? FItems->Count() : 0;
  if (FTopIndex + FItemsVisible > count) FTopIndex = count - FItemsVisible;
  if (FTopIndex < 0) FTopIndex = 0;
  InvalidateBitmap();
}

void TPopupListBox::RemoveScrollBar() {
  if (!FScrollBar) return;
  FScrollBar->CancelCapture();
  ExtractScrollBar(FScrollBar);
  delete FScrollBar;
  FScrollBar = nullptr;
}

void TPopupListBox::ScrollBarChange(TObject*) { SetTopIndex(FScrollBar->Position()); }

void TPopupListBox::TakeMouseCapture() {
  if (Widget()->window()->windowType() != Qt::Popup) SetMouseCapture(true);
}

void TPopupListBox::DoValidated() {
  if (OnValidated) OnValidated(this);
}

void TPopupListBox::DoCanceled() {
  if (OnCanceled) OnCanceled(this);
}

void TPopupListBox::DoChange() {
  if (OnChange) OnChange(this);
}

void TPopupListBox::RenderToCache(TCanvas*, TBMPWRRenderer*) {
  TRect r = ClientRect();
  const int32_t count = FItems ? FItems->Count() : 0;
  if (FItemsVisible < count) {
    if (!FScrollBar) {
      FScrollBar = AddVertScrollBar(r);
      FScrollBar->SetMin(0);
      FScrollBar->SetUndying(true);
      FScrollBar->OnChange = [this](TObject* sender) { ScrollBarChange(sender); };
    }
    FScrollBar->AlignRightInContainer(r);
    FScrollBar->SetMax(count);
    FScrollBar->SetPosition(FTopIndex);
    FScrollBar->SetPageSize(FItemsVisible);
    r.Right = FScrollBar->Left();
  } else {
    RemoveScrollBar();
  }
  r.Bottom = r.Top + FItemHeight;
  // Rows only for existing items: a render may run between a change of the owner's list and the
  // drop-down's closing, which the owner posts.
  for (int32_t i = FTopIndex; i < FTopIndex + FItemsVisible; ++i) {
    if (i >= 0 && i < count) {
      TICCItemAreaBase* row = OnDrawItem ? static_cast<TICCItemAreaBase*>(new TICCItemAreaCustom(this))
                                         : static_cast<TICCItemAreaBase*>(new TICCItemAreaDefault(this));
      row->SetRect(r);
      AddArea(row);
      row->SetCommand(i);
      row->SetParamString(FItems->Get(i));
      row->SetParam(FItems->GetObject(i));
    }
    r.Top += FItemHeight;
    r.Bottom += FItemHeight;
  }
}

void TPopupListBox::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TInteractiveCustomControl::MouseDown(button, shift, x, y);
  if (!ClientRect().Contains({x, y})) DoCanceled();
}

void TPopupListBox::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  const bool captured = CaptureArea() != nullptr;
  TInteractiveCustomControl::MouseUp(button, shift, x, y);
  if (captured && !CaptureArea()) RegainPopupGrab();
  if (FGotMouseDown)
    DoValidated();
  else
    TakeMouseCapture();
}

// The popup's pointer grab is what brings it the presses on other programs' windows (and on the
// bare screen). A thumb drag of the scroll bar grabs the mouse for the list itself, and the end of
// that grab gives up the window's grab with it: the popup takes it back.
void TPopupListBox::RegainPopupGrab() {
  QWidget* window = Widget()->window();
  if (window->windowType() != Qt::Popup || !window->isVisible()) return;
  if (QWindow* handle = window->windowHandle()) handle->setMouseGrabEnabled(true);
}

bool TPopupListBox::DoMouseWheel(TShiftState, int32_t wheelDelta, TPoint) {
  if (!FScrollBar) return false;
  if (wheelDelta < 0)
    FScrollBar->IncPosition(-wheelDelta / 20);
  else if (wheelDelta > 0)
    FScrollBar->DecPosition(wheelDelta / 20);
  return true;
}

// ---- TPopupListBoxForm

TPopupListBoxForm::TPopupListBoxForm(TComponent* AOwner) : TForm(AOwner) {
  SetPosition(poDesigned);
  SetBorderStyle(bsNone);
  SetFormStyle(fsStayOnTop);
  SetColor(clWindow);
  // The styles above give an ordinary top-level window; the drop-down is a popup.
  Widget()->setWindowFlags(kPopupFlags);
}

TPopupListBoxForm::~TPopupListBoxForm() { FList = nullptr; }

// The platform form's CreateParams (WS_EX_NOACTIVATE, WS_EX_TOOLWINDOW, the desktop as parent
// window) in Qt's terms: a top-level popup without task-bar entry, shown without activation.
QWidget* TPopupListBoxForm::CreateWidget() {
  auto* w = new TPopupFormWidget(this, nullptr, kPopupFlags);
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setAttribute(Qt::WA_NoMouseReplay);
  // A drop-down menu to the window manager, whose compositor draws the shadow of such windows.
  w->setAttribute(Qt::WA_X11NetWmWindowTypeDropDownMenu);
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ToQColor(Color()));
  w->setPalette(pal);
  return w;
}

void TPopupListBoxForm::ShowNoActivate() { TWinControl::SetVisible(true); }

TWinControl* TPopupListBoxForm::TagControl() const {
  return FList ? reinterpret_cast<TWinControl*>(FList->Tag()) : nullptr;
}

void TPopupListBoxForm::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (FList) FList->MouseDown(button, shift, x - FList->Left(), y - FList->Top());
}

void TPopupListBoxForm::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  if (FList) FList->MouseMove(shift, x - FList->Left(), y - FList->Top());
}

void TPopupListBoxForm::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (FList) FList->MouseUp(button, shift, x - FList->Left(), y - FList->Top());
}

bool TPopupListBoxForm::DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) {
  if (TWinControl* box = TagControl()) return box->DoMouseWheel(shift, wheelDelta, mousePos);
  return FList && FList->DoMouseWheel(shift, wheelDelta, mousePos);
}

void TPopupListBoxForm::KeyDown(uint16_t& key, TShiftState shift) {
  if (TWinControl* box = TagControl()) box->KeyDown(key, shift);
}

void TPopupListBoxForm::KeyPress(Char& key) {
  if (TWinControl* box = TagControl()) box->KeyPress(key);
}

void TPopupListBoxForm::PaintWidget(QPainter* painter) {
  FCanvas.BindPainter(painter, QSize(Width(), Height()));
  FCanvas.Brush()->SetColor(FrameColor);
  FCanvas.FrameRect(ClientRect());
  FCanvas.Unbind();
}

void TPopupListBoxForm::WidgetHidden() {
  TForm::WidgetHidden();
  // Hidden by the window system while still in use (the program lost the activation): the box
  // closes it as after a press outside.
  if (FList && FList->OnCanceled) FList->OnCanceled(FList);
}

}  // namespace vt
