/*
 * Gets a connected peer to dial back, so that the two nodes share a second connection.
 * EstablishStaticRoute files a GUID in the shared request list, sends "Establish" over the
 * existing connection and waits. The peer's Execute dials back and sends "Incoming" on the new
 * connection; on the asking side Execute stores that connection under the GUID, where the waiting
 * loop finds it. The "Acquit" sent back then lifts the new connection's purge time.
 */
#include "Networking/UP2PStaticRoutes.h"

#include <memory>

#include "Misc/USystemUtils.h"
#include "Networking/UNetUtils.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Threads.h"

namespace vt {

namespace {

// 60 seconds as a fraction of a day, the unit of P2PNow.
constexpr double kRouteWaitDays = 60.0 / 86400.0;
// Dial-backs one connection may have waiting for their "Acquit" at a time: each holds a socket and
// a thread for up to kRouteWaitDays, so a peer's stream of "Establish" is not a stream of both.
constexpr int kMaxPendingRoutes = 8;

TXThreadStringList* gRequests = nullptr;

// The connection is still one of the node's (a connection frees itself when it ends).
bool StillListed(TPeerToPeer* node, TP2PConnectionThread* c, const std::function<void()>& whileListed) {
  // c is only compared here, not read, since it may be freed already; the action runs before the
  // lock is released, so the check still holds when c is used.
  TLockedList list(*node->Connections());
  const bool listed = list->IndexOf(c) >= 0;
  if (listed && whileListed) whileListed();
  return listed;
}

// The connections dialled back for the "Establish" requests that came on origin and still wait
// for their "Acquit".
int PendingRoutes(TPeerToPeer* node, const TP2PConnectionThread* origin) {
  TLockedList list(*node->Connections());
  int pending = 0;
  for (int i = 0; i < list->Count(); ++i) {
    const auto* c = static_cast<TP2PConnectionThread*>(list->Items(i));
    // A purge time of 0 marks a route already acquitted. With eight still waiting, the next
    // "Establish" is answered with "Failed".
    if (c->FRouteOrigin == origin->ConnectionID() && c->AutoPurgeTime() != 0) ++pending;
  }
  return pending;
}

}  // namespace

VT_IMPLEMENT_CLASS_CREATE(TPOStaticRouteRequest, TP2PPacketObject)

TPOStaticRouteRequest::TPOStaticRouteRequest() { FSynchronizeExecution = false; }

void TPOStaticRouteRequest::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(0);
  writer->WriteString(u"Action", FAction);
  writer->WriteString(u"StaticRouteRequest", FStaticRouteRequestGUID);
}

void TPOStaticRouteRequest::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FAction = reader->ReadString(u"Action");
  FStaticRouteRequestGUID = reader->ReadString(u"StaticRouteRequest");
}

void TPOStaticRouteRequest::Execute() {
  // Takes the packet over, so that each return frees it.
  std::unique_ptr<TPOStaticRouteRequest> self(this);
  TP2PConnectionThread* c = FConnection;
  if (!c) return;
  if (FAction == u"Establish") {
    TPeerToPeer* node = c->PeerToPeer();
    TP2PConnectionThread* fresh = node && PendingRoutes(node, c) < kMaxPendingRoutes
                                      ? node->ConnectToMachine(c->RemoteIPPort(), false, c->ConnectionKey(), emECC_AES)
                                      : nullptr;
    if (fresh) {
      FAction = u"Incoming";
      {
        TLockedList list(*node->Connections());
        fresh->FRouteOrigin = c->ConnectionID();
      }
      // Origin and purge time are set before Start, so the thread does not run without its time
      // limit.
      fresh->SetAutoPurgeTime(P2PNow() + kRouteWaitDays);
      fresh->Send(this, false);
      fresh->Start();
    } else {
      FAction = u"Failed";
      SendBack(this, false);
    }
  } else if (FAction == u"Incoming") {
    int index;
    {
      TLockedList list(*StaticRouteRequests());
      index = list->IndexOf(FStaticRouteRequestGUID);
      // Search and store share one lock, because the index is good only while the list cannot
      // change; afterwards only its sign counts.
      if (index >= 0) list->PutObject(index, c);
    }
    if (index >= 0) {
      FAction = u"Acquit";
      SendBack(this, false);
    } else {
      // The GUID is unknown, for instance because the waiting call timed out and removed it.
      c->CloseASAP();
    }
  } else if (FAction == u"Failed") {
    StaticRouteRequests()->Remove(FStaticRouteRequestGUID);
  } else if (FAction == u"Acquit") {
    c->SetAutoPurgeTime(0);
  }
}

TXThreadStringList* StaticRouteRequests() { return gRequests; }

TP2PConnectionThread* EstablishStaticRoute(const String& target, TPeerToPeer* node) {
  if (!node) node = FindPeerToPeer(u"");
  if (!node) return nullptr;
  TP2PConnectionThread* existing = node->FindConnectionByMachineName(target);
  if (!existing) existing = node->FindConnectionByRemoteIPPort(target);
  if (!existing) existing = node->FindConnectionByRemoteIPPort(NormalizeHostPort(target));
  if (!existing) return nullptr;
  const String id = CreateGUIDString();
  TXThreadStringList* requests = StaticRouteRequests();
  // Filed before the send: an "Incoming" that found no entry would have its connection closed.
  requests->Add(id);
  auto packet = std::make_unique<TPOStaticRouteRequest>();
  packet->FAction = u"Establish";
  packet->FStaticRouteRequestGUID = id;
  StillListed(node, existing, [&] { existing->Send(packet.get(), false); });
  const TDateTime sent = P2PNow();
  TP2PConnectionThread* fresh = nullptr;
  while (!fresh && P2PNow() - sent <= kRouteWaitDays) {
    // Lets work queued for the main thread go on during a wait of up to 60 seconds.
    if (IsMainThread()) ProcessMainThreadQueue();
    Sleep(10);
    // Held for one lookup per pass and released before the next sleep, so that Execute can store
    // the connection.
    TLockedList list(*requests);
    const int index = list->IndexOf(id);
    if (index >= 0) fresh = static_cast<TP2PConnectionThread*>(list->GetObject(index));
  }
  if (fresh) {
    packet->FAction = u"Acquit";
    StillListed(node, existing, [&] { existing->Send(packet.get(), false); });
  }
  requests->Remove(id);
  return fresh;
}

void InitP2PStaticRoutes() {
  gRequests = new TXThreadStringList;
  RegisterClasses({TPOStaticRouteRequest::StaticClass()});
}

void FiniP2PStaticRoutes() {
  delete gRequests;
  gRequests = nullptr;
}

}  // namespace vt
