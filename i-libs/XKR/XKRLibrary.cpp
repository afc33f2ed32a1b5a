#include "XKR/XKRLibrary.h"

#include "XKR/SQLite3.h"
#include "XKR/StdXKR.h"
#include "XKR/UBaseNomDescription.h"
#include "XKR/UDBTools.h"
#include "XKR/UNomDescription.h"
#include "XKR/UPolymorphicNamedObject.h"
#include "XKR/UXKRAliases.h"
#include "XKR/XKR.h"
#include "XKR/XKRP2PProxy.h"
#include "XKR/XKRSQLite3.h"
#include "platform/rtl/InitList.h"

namespace vt {

namespace {

// One line per unit with a start-up or shut-down step, in the order the units start. Driver
// units come after StdXKR: they register their middleware at start-up and unregister it at
// shut-down, before StdXKR frees the registry.
const TInitStep kXKRSteps[] = {
    {"StdXKR", InitStdXKR, FiniStdXKR},
    {"SQLite3", InitSQLite3, FiniSQLite3},
    {"XKRSQLite3", InitXKRSQLite3, FiniXKRSQLite3},
    {"XKRP2PProxy", InitXKRP2PProxy, FiniXKRP2PProxy},
    // The components come after the drivers: at shut-down the query cache and the aliases free
    // their connexions while every middleware is still registered.
    {"XKR", InitXKR, FiniXKR},
    {"UXKRAliases", InitXKRAliases, FiniXKRAliases},
    {"UDBTools", InitDBTools, FiniDBTools},
    {"UBaseNomDescription", InitBaseNomDescription, FiniBaseNomDescription},
    {"UNomDescription", InitNomDescription, FiniNomDescription},
    {"UPolymorphicNamedObject", InitPolymorphicNamedObject, FiniPolymorphicNamedObject},
};

}  // namespace

void InitXKRLibrary() { RunInitSteps(kXKRSteps); }
void FiniXKRLibrary() { RunFiniSteps(kXKRSteps); }

}  // namespace vt
