#include "Networking/NetLibrary.h"

#include "Networking/CPeerToPeer.h"
#include "Networking/UAdminSecurity.h"
#include "Networking/UP2PCrypt.h"
#include "Networking/UP2PECC.h"
#include "Networking/UP2PStaticRoutes.h"
#include "Networking/UWebServerLog.h"
#include "platform/rtl/InitList.h"

namespace vt {

namespace {

// One line per unit with a start-up or shut-down step, in the order the units start.
const TInitStep kNetSteps[] = {
    {"UP2PCrypt", &InitP2PCrypt, &FiniP2PCrypt},
    {"UP2PECC", &InitP2PECC, &FiniP2PECC},
    {"CPeerToPeer", &InitPeerToPeer, &FiniPeerToPeer},
    {"UP2PStaticRoutes", &InitP2PStaticRoutes, &FiniP2PStaticRoutes},
    {"UAdminSecurity", &InitAdminSecurity, &FiniAdminSecurity},
    {"UWebServerLog", nullptr, &FiniWebServerLog},
};

}  // namespace

void InitNetLibrary() { RunInitSteps(kNetSteps); }
void FiniNetLibrary() { RunFiniSteps(kNetSteps); }

}  // namespace vt
