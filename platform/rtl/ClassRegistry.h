// ClassRegistry: the platform's registration of persistable classes by name, from which stored
// objects are rebuilt. Names compare without regard to ASCII case. Registering a class also
// registers its ancestors up to (not including) TPersistent; registering the same class again
// changes nothing, while another class under a name already taken raises EFilerError "A class
// named %s already exists". Safe to use from any thread (one lock).
#pragma once

#include <initializer_list>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"

namespace vt {

VT_EXCEPTION(EClassNotFound, EFilerError);

// The class must derive from TPersistent.
void RegisterClass(TClass aClass);
void RegisterClasses(std::initializer_list<TClass> classes);
// Removes the class's own name (not its ancestors'); nothing when it is not registered.
void UnRegisterClass(TClass aClass);
// The class registered under the name, or null.
TClass GetClass(StringView className);
// The same; EClassNotFound "Class %s not found" when no class has the name.
TClass FindClass(StringView className);

}  // namespace vt
