// Classes: the platform's persistent and component base classes.
//
// `TPersistent` gives Assign/AssignTo with the platform's "Cannot assign" error. `TComponent`
// owns the components created with it as owner (freeing the owner frees them, last created
// first) and tells the components that asked for it (FreeNotification) when one goes away.
// Components are used from the main thread.
//
// C++ destroys a derived object's members before its base destructor runs; a component whose
// owned components still need it while they go away calls DestroyComponents() in its own
// destructor.
#pragma once

#include <functional>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

using TNotifyEvent = std::function<void(TObject* sender)>;

class TPersistent : public TObject {
  VT_CLASS(TPersistent, TObject)
 public:
  // Copies `source` into this object; the default asks the source (AssignTo), which raises
  // EConvertError "Cannot assign a <source class> to a <target class>".
  virtual void Assign(TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest);
  [[noreturn]] void AssignError(TPersistent* source);
};

enum TOperation { opInsert, opRemove };

// Component state flags the Parts test.
enum TComponentStateFlag : uint16_t { csLoading = 1, csReading = 2, csWriting = 4, csDestroying = 8, csDesigning = 16 };

class TComponent : public TPersistent {
  VT_CLASS(TComponent, TPersistent)
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const String& Name() const { return FName; }
  virtual void SetName(const String& name);
  NativeInt Tag() const { return FTag; }
  void SetTag(NativeInt tag) { FTag = tag; }
  uint16_t ComponentState() const { return FComponentState; }
  bool Destroying() const { return (FComponentState & csDestroying) != 0; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<size_t>(index)); }
  int ComponentIndex() const;
  // The owned component of that name (compared without regard to ASCII case), or null.
  TComponent* FindComponent(StringView name) const;

  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  // Frees and removes every owned component.
  void DestroyComponents();

  // Asks to be told (Notification opRemove) when `component` is freed.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // Loading from a form description: the builder sets csLoading on the components it fills and
  // calls Loaded on each when all are filled; Loaded clears the flag.
  void SetLoading(bool loading);
  virtual void Loaded();

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  // Marks the component as being destroyed (its owner's destructor calls it first).
  void Destroying_();
  // Puts the component (and those it owns) in the design-time state or takes it out.
  void SetDesigning(bool value);

 private:
  void NotifyAll(TComponent* component, TOperation operation);
  TComponent* FOwner = nullptr;
  String FName;
  NativeInt FTag = 0;
  uint16_t FComponentState = 0;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

}  // namespace vt
