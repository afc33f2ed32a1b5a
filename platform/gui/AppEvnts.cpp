/*
 * Shares the application's single exception hook among all live TApplicationEvents objects. The
 * first one saves the existing hook and installs Dispatch, and the last one to go restores it.
 * Dispatch tries the components from newest to oldest, then the saved hook, then
 * Application->ShowException.
 */
#include "platform/gui/AppEvnts.h"

#include <algorithm>
#include <vector>

namespace vt {

VT_IMPLEMENT_CLASS(TApplicationEvents, TComponent)

namespace {

struct TEventsState {
  std::vector<TApplicationEvents*> Components;
  TExceptionEvent Previous;
};

TEventsState& State() {
  static TEventsState s;
  return s;
}

void Dispatch(TObject* sender, std::exception_ptr e) {
  auto& components = State().Components;
  for (auto it = components.rbegin(); it != components.rend(); ++it)
    if ((*it)->OnException) {
      (*it)->OnException(sender, e);
      // Leaves at once, since the handler may have created or destroyed components and so
      // invalidated the iterator.
      return;
    }
  if (State().Previous)
    State().Previous(sender, e);
  else if (Application)
    Application->ShowException(e);
}

}  // namespace

TApplicationEvents::TApplicationEvents(TComponent* owner) : TComponent(owner) {
  auto& st = State();
  // Only the first component saves the hook; a later one would save Dispatch itself, which would
  // then call itself without end.
  if (st.Components.empty() && Application) {
    st.Previous = Application->OnException;
    Application->OnException = &Dispatch;
  }
  st.Components.push_back(this);
}

TApplicationEvents::~TApplicationEvents() {
  auto& st = State();
  st.Components.erase(std::remove(st.Components.begin(), st.Components.end(), this), st.Components.end());
  if (st.Components.empty()) {
    if (Application) Application->OnException = st.Previous;
    st.Previous = nullptr;
  }
}

}  // namespace vt
