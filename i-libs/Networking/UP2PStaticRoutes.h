// UP2PStaticRoutes: a new connection to a peer obtained by asking that peer, over a connection
// that already exists between them, to dial back. The requester sends "Establish" with a fresh
// identifier; the peer dials the address under which it sees the requester (its announced port),
// marks the new connection for purging 60 seconds on and sends "Incoming" on it; the requester
// hands that connection to its waiting caller and answers "Acquit" on it (and on the existing one),
// which clears the purge time. A peer that cannot dial back answers "Failed", and so does one
// that already has 8 dial-backs for that connection waiting for their "Acquit".
//
// An "Incoming" whose identifier is no longer pending (its caller gave up) is not acquitted: that
// connection is closed, or it would never be purged.
//
// Thread-safe: `StaticRouteRequests` is used under its own lock; EstablishStaticRoute blocks its
// caller for up to 60 seconds of the peer-to-peer clock (pumping the main-thread queue when it
// runs on the main thread).
#pragma once

#include "Libraries/UThreading.h"
#include "Networking/CPeerToPeer.h"

namespace vt {

class TPOStaticRouteRequest : public TP2PPacketObject {
  VT_CLASS(TPOStaticRouteRequest, TP2PPacketObject)
 public:
  TPOStaticRouteRequest();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
  String FAction;
  String FStaticRouteRequestGUID;
};

// The identifiers of pending requests; each object slot receives the new connection.
TXThreadStringList* StaticRouteRequests();

// The new connection to target (a machine name or an ip:port text of an existing connection),
// or nil: no node (nil means the first of the process), no existing connection, a refusal or no
// answer within 60 seconds.
TP2PConnectionThread* EstablishStaticRoute(const String& target, TPeerToPeer* node);

void InitP2PStaticRoutes();
void FiniP2PStaticRoutes();

}  // namespace vt
