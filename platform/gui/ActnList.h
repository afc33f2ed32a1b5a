// ActnList: actions and action lists. An action carries a caption, hint, image, shortcut and its
// enabled / checked / visible state; the menu items linked to it show that state and execute the
// action when clicked. Main thread.
#pragma once

#include <vector>

#include "platform/rtl/Classes.h"

namespace vt {

class TCustomImageList;
class TBasicAction;

using TShortCut = uint16_t;
enum : TShortCut { scNone = 0, scShift = 0x2000, scCtrl = 0x4000, scAlt = 0x8000 };
TShortCut ShortCut(uint16_t key, uint16_t shiftState);
// "Ctrl+Shift+F5", "Del", "" for scNone.
String ShortCutToText(TShortCut s);

// Someone showing an action's state (a menu item); told when the action changes or goes away.
class TActionClient {
 public:
  virtual ~TActionClient() = default;
  virtual void ActionChanged(TBasicAction* action) = 0;
  virtual void ActionFreed(TBasicAction* action) = 0;
};

// Moves a client's link from `current` to `next` (null: none); the client then shows the new
// action's state.
void LinkActionClient(TActionClient* client, TBasicAction*& current, TBasicAction* next);

using TActionEvent = std::function<void(TBasicAction* action, bool& handled)>;

class TBasicAction : public TComponent {
  VT_CLASS(TBasicAction, TComponent)
 public:
  explicit TBasicAction(TComponent* owner) : TComponent(owner) {}
  ~TBasicAction() override;
  // Runs OnExecute; true when something handled it.
  virtual bool Execute();
  // Runs OnUpdate; true when it is assigned.
  virtual bool Update();
  TNotifyEvent OnExecute;
  TNotifyEvent OnUpdate;
  void AddClient(TActionClient* c);
  void RemoveClient(TActionClient* c);

 protected:
  void Change();

 private:
  std::vector<TActionClient*> FClients;
};

class TActionList;

class TAction : public TBasicAction {
  VT_CLASS(TAction, TBasicAction)
 public:
  explicit TAction(TComponent* owner) : TBasicAction(owner) {}
  ~TAction() override;
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v);
  const String& Hint() const { return FHint; }
  void SetHint(const String& v);
  const String& Category() const { return FCategory; }
  void SetCategory(const String& v) { FCategory = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v);
  bool Checked() const { return FChecked; }
  void SetChecked(bool v);
  bool Visible() const { return FVisible; }
  void SetVisible(bool v);
  bool AutoCheck() const { return FAutoCheck; }
  void SetAutoCheck(bool v) { FAutoCheck = v; }
  int32_t ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int32_t v);
  TShortCut ShortCut() const { return FShortCut; }
  void SetShortCut(TShortCut v);
  TActionList* ActionList() const { return FActionList; }
  void SetActionList(TActionList* list);
  // Disabled actions do nothing; AutoCheck toggles Checked first; then the list's OnExecute and
  // the action's own.
  bool Execute() override;

 private:
  String FCaption, FHint, FCategory;
  bool FEnabled = true, FChecked = false, FVisible = true, FAutoCheck = false;
  int32_t FImageIndex = -1;
  TShortCut FShortCut = scNone;
  TActionList* FActionList = nullptr;
  friend class TActionList;
};

class TActionList : public TComponent {
  VT_CLASS(TActionList, TComponent)
 public:
  explicit TActionList(TComponent* owner) : TComponent(owner) {}
  ~TActionList() override;
  int32_t ActionCount() const { return static_cast<int32_t>(FActions.size()); }
  TAction* Actions(int32_t i) const { return FActions.at(static_cast<size_t>(i)); }
  TCustomImageList* Images() const { return FImages; }
  void SetImages(TCustomImageList* v) { FImages = v; }
  // Runs each action's Update (the list's OnUpdate first, which may handle all).
  void UpdateActions();
  // The enabled action with that shortcut, executed; false when none.
  bool IsShortCut(TShortCut s);
  // A new action of this list, owned by owner, with its caption, its handler and, when given, its
  // hint, shortcut and image index (how the windows build their action lists).
  TAction* AddAction(TComponent* owner, const String& caption, TNotifyEvent execute, const String& hint = String(),
                     TShortCut shortCut = scNone, int32_t imageIndex = -1);
  TActionEvent OnExecute;
  TActionEvent OnUpdate;

 private:
  friend class TAction;
  std::vector<TAction*> FActions;
  TCustomImageList* FImages = nullptr;
};

}  // namespace vt
