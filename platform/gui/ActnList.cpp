/*
 * Carries state changes from actions to the clients that show them, and executes actions directly
 * or by shortcut. An action holds plain pointers to its clients: Change calls ActionChanged on
 * each, and the destructor calls ActionFreed so that they can drop their link. Actions and lists
 * also point at each other without ownership, and whichever is destroyed first clears the other
 * side. Loops that call clients or handlers run over a copy, since such a call may alter the list.
 */
#include "platform/gui/ActnList.h"

#include <algorithm>

#include "platform/gui/Controls.h"

namespace vt {

VT_IMPLEMENT_CLASS(TBasicAction, TComponent)
VT_IMPLEMENT_CLASS(TAction, TBasicAction)
VT_IMPLEMENT_CLASS(TActionList, TComponent)

TShortCut ShortCut(uint16_t key, uint16_t shiftState) {
  // The key sits in the low byte and the modifiers in the top bits, so Ctrl with F5 (0x74) gives
  // 0x4074.
  TShortCut s = key & 0xFF;
  if (shiftState & ssShift) s |= scShift;
  if (shiftState & ssCtrl) s |= scCtrl;
  if (shiftState & ssAlt) s |= scAlt;
  return s;
}

String ShortCutToText(TShortCut s) {
  if (s == scNone) return String();
  String out;
  if (s & scCtrl) out += u"Ctrl+";
  if (s & scShift) out += u"Shift+";
  if (s & scAlt) out += u"Alt+";
  const uint16_t k = s & 0xFF;
  if ((k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9')) {
    out += static_cast<Char>(k);
  } else if (k >= VK_F1 && k <= VK_F12) {
    out += u"F";
    const int n = k - VK_F1 + 1;
    // The tens digit is written only from F10 on: F12 gives n = 12, so '1' then '2', while F5
    // gives just '5'.
    if (n >= 10) out += static_cast<Char>(u'0' + n / 10);
    out += static_cast<Char>(u'0' + n % 10);
  } else {
    switch (k) {
      case VK_BACK: out += u"BkSp"; break;
      case VK_TAB: out += u"Tab"; break;
      case VK_RETURN: out += u"Enter"; break;
      case VK_ESCAPE: out += u"Esc"; break;
      case VK_SPACE: out += u"Space"; break;
      case VK_PRIOR: out += u"PgUp"; break;
      case VK_NEXT: out += u"PgDn"; break;
      case VK_END: out += u"End"; break;
      case VK_HOME: out += u"Home"; break;
      case VK_LEFT: out += u"Left"; break;
      case VK_UP: out += u"Up"; break;
      case VK_RIGHT: out += u"Right"; break;
      case VK_DOWN: out += u"Down"; break;
      case VK_INSERT: out += u"Ins"; break;
      case VK_DELETE: out += u"Del"; break;
      default: out += static_cast<Char>(k); break;
    }
  }
  return out;
}

void LinkActionClient(TActionClient* client, TBasicAction*& current, TBasicAction* next) {
  // The old link goes first, so the client never listens to two actions through `current`. With a
  // null `next` the client is not called and keeps the state it last showed.
  if (current) current->RemoveClient(client);
  current = next;
  if (next) {
    next->AddClient(client);
    client->ActionChanged(next);
  }
}

TBasicAction::~TBasicAction() {
  const auto clients = FClients;
  // Emptied before the calls, so a client that calls RemoveClient from ActionFreed finds nothing
  // to remove. The TAction part is already destroyed here, so clients may compare the pointer but
  // must not use it as a TAction.
  FClients.clear();
  for (TActionClient* c : clients) c->ActionFreed(this);
}

bool TBasicAction::Execute() {
  if (!OnExecute) return false;
  OnExecute(this);
  return true;
}

bool TBasicAction::Update() {
  if (!OnUpdate) return false;
  OnUpdate(this);
  return true;
}

void TBasicAction::AddClient(TActionClient* c) {
  // A client added twice is stored once, so each change reaches it once and one RemoveClient is
  // enough.
  if (std::find(FClients.begin(), FClients.end(), c) == FClients.end()) FClients.push_back(c);
}

void TBasicAction::RemoveClient(TActionClient* c) {
  FClients.erase(std::remove(FClients.begin(), FClients.end(), c), FClients.end());
}

void TBasicAction::Change() {
  for (TActionClient* c : std::vector<TActionClient*>(FClients)) c->ActionChanged(this);
}

TAction::~TAction() { SetActionList(nullptr); }

// Setting the value already held returns early and notifies no client.
#define VT_ACTION_SETTER(Name, Type, Field) \
  void TAction::Set##Name(Type v) {         \
    if (Field == v) return;                 \
    Field = v;                              \
    Change();                               \
  }
VT_ACTION_SETTER(Caption, const String&, FCaption)
VT_ACTION_SETTER(Hint, const String&, FHint)
VT_ACTION_SETTER(Enabled, bool, FEnabled)
VT_ACTION_SETTER(Checked, bool, FChecked)
VT_ACTION_SETTER(Visible, bool, FVisible)
VT_ACTION_SETTER(ImageIndex, int32_t, FImageIndex)
VT_ACTION_SETTER(ShortCut, TShortCut, FShortCut)

void TAction::SetActionList(TActionList* list) {
  if (list == FActionList) return;
  if (FActionList) {
    auto& a = FActionList->FActions;
    a.erase(std::remove(a.begin(), a.end(), this), a.end());
  }
  FActionList = list;
  if (list) list->FActions.push_back(this);
}

bool TAction::Execute() {
  if (!FEnabled) return false;
  // Toggled before the handlers run, so they see the new Checked value; it stays toggled even when
  // nothing handles the action.
  if (FAutoCheck) SetChecked(!FChecked);
  if (FActionList && FActionList->OnExecute) {
    bool handled = false;
    FActionList->OnExecute(this, handled);
    if (handled) return true;
  }
  return TBasicAction::Execute();
}

TActionList::~TActionList() {
  // Clearing the back pointers keeps an action that outlives the list from reaching into it when
  // its own destructor calls SetActionList.
  for (TAction* a : std::vector<TAction*>(FActions)) a->FActionList = nullptr;
  FActions.clear();
}

TAction* TActionList::AddAction(TComponent* owner, const String& caption, TNotifyEvent execute, const String& hint,
                               TShortCut shortCut, int32_t imageIndex) {
  auto* a = new TAction(owner);
  a->SetActionList(this);
  a->SetCaption(caption);
  a->SetHint(hint);
  a->SetShortCut(shortCut);
  a->SetImageIndex(imageIndex);
  a->OnExecute = std::move(execute);
  return a;
}

void TActionList::UpdateActions() {
  for (TAction* a : std::vector<TAction*>(FActions)) {
    bool handled = false;
    if (OnUpdate) OnUpdate(a, handled);
    // The action's own OnUpdate is skipped when the list's handler sets `handled`.
    if (!handled) a->Update();
  }
}

bool TActionList::IsShortCut(TShortCut s) {
  // The first enabled match wins; a disabled action is passed over, so a later one with the same
  // shortcut can still run. The result is true even if Execute finds no handler.
  for (TAction* a : std::vector<TAction*>(FActions))
    if (a->ShortCut() == s && a->Enabled()) {
      a->Execute();
      return true;
    }
  return false;
}

}  // namespace vt
