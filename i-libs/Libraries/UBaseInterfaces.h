// UBaseInterfaces: ISelf, the interface that gives back the object that implements an interface.
// Interfaces of the system are abstract classes; a caller holding one reaches the object through
// GetSelf (or dynamic_cast) and never frees it through the interface.
#pragma once

#include "platform/rtl/Object.h"

namespace vt {

class ISelf {
 public:
  virtual ~ISelf() = default;
  virtual TObject* GetSelf() = 0;
};

}  // namespace vt
