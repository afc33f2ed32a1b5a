// UBaseInterfaces: ISelf, the interface that gives back the object that implements an interface,
// and INamedObject, an object known by a name. Interfaces of the system are abstract classes; a
// caller holding one reaches the object through GetSelf (or dynamic_cast) and never frees it
// through the interface.
#pragma once

#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

class ISelf {
 public:
  virtual ~ISelf() = default;
  virtual TObject* GetSelf() = 0;
};

class INamedObject {
 public:
  virtual ~INamedObject() = default;
  virtual String GetName() = 0;
  // 0 when the object's name equals the given one ignoring case; else negative or positive.
  virtual int CompareName(const String& name) = 0;
};

}  // namespace vt
