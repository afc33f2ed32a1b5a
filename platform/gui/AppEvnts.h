// AppEvnts: a component that receives the application object's events. While one exists, the
// application's exception hook goes to the newest component whose OnException is set; when the
// last one goes, the hook the application had before comes back. Main thread only.
#pragma once

#include "platform/gui/Forms.h"

namespace vt {

class TApplicationEvents : public TComponent {
  VT_CLASS(TApplicationEvents, TComponent)
 public:
  explicit TApplicationEvents(TComponent* owner);
  ~TApplicationEvents() override;

  TExceptionEvent OnException;
};

}  // namespace vt
