// The peer-to-peer node: resolving machine names, dialling, the settings read at activation,
// loading, the process-wide list, the purge of connections on an injected clock, and connections
// that cannot be made (no descriptor left, a damaged key store) without a node that never stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "Libraries/UBase64.h"
#include "Misc/USystemUtils.h"
#include "net/NetTestSupport.h"
#include "net/P2PTestSupport.h"
#include "Networking/UP2PECC.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace vt::test;
using ::testing::HasSubstr;

namespace {

std::atomic<TDateTime> gFakeNow{0};
TDateTime FakeNow() { return gFakeNow.load(); }

std::atomic<uint64_t> gSettingsTicks{1000000};
uint64_t SettingsTicks() { return gSettingsTicks += 5000; }

class P2PNode : public ::testing::Test {
 protected:
  void SetUp() override {
    FNode = std::make_unique<TPeerToPeer>(nullptr);
    FNode->SetName(u"node");
    FNode->SetMachineName(u"Self");
  }
  void TearDown() override {
    FNode.reset();
    SetP2PClock(nullptr);
  }
  std::unique_ptr<TPeerToPeer> FNode;
};

}  // namespace

TEST_F(P2PNode, ResolvesNamesFromItsDirectories) {
  FNode->SetActive(true);
  EXPECT_EQ(FNode->ResolveMachine(u"localhost", false), u"127.0.0.1") << "no server: no port";
  EXPECT_EQ(FNode->ResolveMachine(u"127.0.0.1", false), u"127.0.0.1");
  EXPECT_EQ(FNode->ResolveMachine(u"localhost:3562", false), u"127.0.0.1:3562");
  EXPECT_EQ(FNode->ResolveMachine(u"LocalHost:xkr", false), u"127.0.0.1:3562");
  FNode->SetKnownMachine(u"10.0.0.5:1341", u"srv");
  EXPECT_EQ(FNode->ResolveMachine(u"SRV", false), u"10.0.0.5:1341");
  TStringList servers;
  servers.Add(u"main=10.0.0.9:3562");
  FNode->SetMainServers(&servers);
  EXPECT_EQ(FNode->ResolveMachine(u"Main", false), u"10.0.0.9:3562") << "found in the main servers";
  FNode->SetKnownMachine(u"10.0.0.1:1", u"main");
  EXPECT_EQ(FNode->ResolveMachine(u"main", false), u"10.0.0.1:1") << "the known machines come first";
  const uint64_t start = GetTickCount64();
  EXPECT_EQ(FNode->ResolveMachine(u"nowhere", true), u"");
  EXPECT_GE(GetTickCount64() - start, 490u) << "one retry after 500 ms";
  TStringList merged;
  merged.Add(u"Alpha=1.1.1.1:5");
  merged.Add(u"=skipped");
  merged.Add(u"no equals sign");
  FNode->MergeKnownMachines(&merged);
  EXPECT_EQ(FNode->ResolveMachine(u"alpha", false), u"1.1.1.1:5");
  EXPECT_EQ(FNode->KnownMachinesText().find(u"skipped"), String::npos);
}

TEST_F(P2PNode, DialsANameRecordedDuringItsWait) {
  FNode->SetActive(true);
  TLoopbackListener listener;
  std::thread recorder([&] {
    Sleep(900);
    FNode->SetKnownMachine(u"127.0.0.1:" + IntToStr(listener.Port()), u"late");
  });
  TP2PConnectionThread* c = FNode->ConnectToMachine(u"Late", false, "key", emXorShift);
  recorder.join();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->RemoteIPPort(), u"127.0.0.1:" + IntToStr(listener.Port()));
  EXPECT_EQ(c->ConnectedToMachineName(), u"Late");
  EXPECT_EQ(c->ConnectionKey(), "key");
  EXPECT_TRUE(c->InitiatedLocally());
  EXPECT_EQ(FNode->FindConnectionByRemoteIPPort(u"127.0.0.1:" + IntToStr(listener.Port())), c);
  EXPECT_EQ(FNode->FindConnectionByMachineName(u"LATE"), c);
  // Never started: its owner may discard it.
  FNode->Connections()->Remove(c);
  c->SetPeerToPeer(nullptr);
  c->Free();

  const uint64_t start = GetTickCount64();
  EXPECT_EQ(FNode->ConnectToMachine(u"unknown", true, "", emXorShift), nullptr);
  EXPECT_GE(GetTickCount64() - start, 2400u);
}

TEST_F(P2PNode, InactiveNodeMakesNoConnections) {
  TLogRecorder log;
  EXPECT_EQ(FNode->CreateNewConnection(emECC_AES), nullptr);
  ASSERT_FALSE(log.Summaries().empty());
  EXPECT_EQ(log.Summaries().back(), "MSG: TPeerToPeer.CreateNewConnection not Active \"node\", \"Self\"");
  EXPECT_EQ(FNode->ConnectToMachine(u"127.0.0.1:1", true, "", emECC_AES), nullptr);
}

TEST_F(P2PNode, SettingsAreReadAtActivation) {
  SetSettingsTickSource(&SettingsTicks);
  WriteSetting(u"P2P", u"ConnectionKey", u"c2VjcmV0");
  WriteSetting(u"P2P", u"Encryption", u"xorSHIFT");
  {
    TLogRecorder log;
    FNode->SetActive(true);
    EXPECT_EQ(FNode->ConnectionKey(), "secret");
    EXPECT_EQ(FNode->EncryptionMode(), emXorShift);
    bool warned = false;
    for (const auto& line : log.Summaries()) warned |= line.find("XorShift mode") != std::string::npos;
    EXPECT_TRUE(warned);
  }
  FNode->SetActive(false);
  WriteSetting(u"P2P", u"Encryption", u"anything");
  WriteSetting(u"P2P", u"ConnectionKey", u"");
  {
    TLogRecorder log;
    FNode->SetActive(true);
    EXPECT_EQ(FNode->EncryptionMode(), emECC_AES);
    bool warned = false;
    for (const auto& line : log.Summaries()) warned |= line.find("connection key is empty") != std::string::npos;
    EXPECT_TRUE(warned);
  }
  WriteSetting(u"P2P", u"Encryption", u"");
  SetSettingsTickSource(nullptr);
}

TEST_F(P2PNode, ActivationWaitsForLoading) {
  FNode->SetLoading(true);
  FNode->SetActive(true);
  EXPECT_TRUE(FNode->Active());
  EXPECT_EQ(FNode->ResolveMachine(u"localhost", false), u"") << "only the value is stored while loading";
  FNode->Loaded();
  EXPECT_EQ(FNode->ResolveMachine(u"localhost", false), u"127.0.0.1");
  EXPECT_NE(FNode->KnownMachinesText().find(u"Self="), String::npos);
}

TEST_F(P2PNode, ProcessWideList) {
  auto second = std::make_unique<TPeerToPeer>(nullptr);
  second->SetName(u"second");
  EXPECT_EQ(FindPeerToPeer(u""), FNode.get()) << "the node created first";
  EXPECT_EQ(FindPeerToPeer(u"second"), second.get());
  EXPECT_EQ(FindPeerToPeer(u"SECOND"), nullptr) << "names compare exactly";
  second.reset();
  EXPECT_EQ(FindPeerToPeer(u"second"), nullptr);
}

TEST_F(P2PNode, PurgeEndsConnectionsPastTheirTime) {
  gFakeNow = 46000.0;
  SetP2PClock(&FakeNow);
  FNode->SetConnectionSettings("", emXorShift);
  std::vector<std::unique_ptr<TFakePeer>> peers;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    SocketPair(fds);
    FNode->TakeConnectionSocket(fds[0], u"127.0.0.1");
    peers.push_back(std::make_unique<TFakePeer>(fds[1]));
    peers.back()->ReadPayload(3000);
    peers.back()->SendBytes(kP2PMarker);
    peers.back()->SendPayload(IdentificationPayload("Peer", 0, "", ""));
  }
  TP2PConnectionThread *purged = nullptr, *kept = nullptr;
  {
    TObjectList* list = FNode->Connections()->LockList();
    purged = static_cast<TP2PConnectionThread*>(list->Items(0));
    kept = static_cast<TP2PConnectionThread*>(list->Items(1));
    purged->SetAutoPurgeTime(46000.0 + 60.0 / 86400);
    kept->SetAutoPurgeTime(0);
    FNode->Connections()->UnLockList();
  }
  FNode->PurgeTimerTick();
  Sleep(100);
  EXPECT_EQ(FNode->ConnectionCount(), 2) << "not yet due";
  gFakeNow = 46000.0 + 61.0 / 86400;
  FNode->PurgeTimerTick();
  EXPECT_TRUE(peers[0]->WaitClosed(2000));
  EXPECT_TRUE(PumpUntil([&] { return FNode->ConnectionCount() == 1; }, 2000));
  gFakeNow = 47000.0;
  FNode->PurgeTimerTick();
  Sleep(100);
  EXPECT_EQ(FNode->ConnectionCount(), 1) << "a purge time of 0 is never due";
}

namespace {

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every descriptor the process may open is taken but `spare`, below a limit just above those in
// use; all given back with the object.
struct TDescriptorsExhausted {
  rlimit Saved{};
  std::vector<int> Taken;
  explicit TDescriptorsExhausted(int spare) {
    getrlimit(RLIMIT_NOFILE, &Saved);
    int highest = 0;
    for (int fd = 0; fd < 65536 && fd < static_cast<int>(Saved.rlim_cur); ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit low = Saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(0)) >= 0;) Taken.push_back(fd);
    for (int i = 0; i < spare && !Taken.empty(); ++i) {
      close(Taken.back());
      Taken.pop_back();
    }
  }
  ~TDescriptorsExhausted() {
    for (const int fd : Taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &Saved);
  }
};

// Deactivates the node and tells how long that took. A node that cannot stop gets its leftover
// connections taken off its list after a second, so that the test goes on.
uint64_t StopTime(TPeerToPeer* node) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const uint64_t end = GetTickCount64() + 1000;
    while (!done && GetTickCount64() < end) Sleep(5);
    if (!done) TLockedList(*node->Connections())->Clear();
  });
  const uint64_t start = GetTickCount64();
  node->SetActive(false);
  const uint64_t elapsed = GetTickCount64() - start;
  done = true;
  watchdog.join();
  return elapsed;
}

}  // namespace

// A connection that cannot be made leaves nothing behind: the call raises, the node stops at once,
// every descriptor is closed, and a key store that cannot be written keeps its public key (peers
// pin its hash) however often it is tried.
TEST_F(P2PNode, ConnectionsThatCannotBeMadeLeaveNothingBehind) {
  TTempDir dir;
  const TScopedEnv config("XDG_CONFIG_HOME", dir.File("config").c_str());
  SetECCExecutableFileName(UTF8Decode(dir.File("prog")));
  struct TRestoreKeyStore {
    ~TRestoreKeyStore() {
      SetCurrentUserDataProtector(nullptr);
      FiniP2PECC();
      SetECCExecutableFileName(u"");
    }
  } restore;
  const std::string damagedKey = dir.File("user.key");
  std::ofstream(damagedKey) << "short";
  ::chmod(damagedKey.c_str(), 0600);
  TLoopbackListener listener;
  const String address = u"127.0.0.1:" + IntToStr(listener.Port());

  struct TCase {
    const char* what;
    bool damagedStore;  // else: no descriptor left
    bool take;          // the server side (else the node dials)
    const char* raised;
  } cases[] = {
      {"no descriptor left, dialling", false, false, "Failed to create a socket"},
      {"no descriptor left, taking a connection", false, true, "Too many open files"},
      {"damaged key store, dialling", true, false, "is damaged"},
      {"damaged key store, taking a connection", true, true, "is damaged"},
  };
  // Looked at once the descriptors are back (a sanitizer's checks need one).
  const auto message = [](const std::exception_ptr& raised) -> std::string {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "nothing raised";
  };
  // The undefined-behaviour checker of the sanitizer build reads an object's class through a pipe
  // the first time it meets that class, and without two free descriptors takes the object for a
  // wrong one: the classes that the road makes with its descriptors gone (a connection, the
  // assertion that says the socket could not be made) are made once while there are some to spare.
  delete new TP2PConnectionThread;
  (void)EAssertionFailed(u"", "", 0);
  for (const TCase& t : cases) {
    FiniP2PECC();
    GetLocalPubKeyData();  // a valid pair in the store (and, without damage, loaded)
    const String storedPublic = RegReadString(HKEY_CURRENT_USER, ECCRegistryKey(), u"public", u"");
    ASSERT_FALSE(storedPublic.empty());
    if (t.damagedStore) {
      FiniP2PECC();
      SetCurrentUserDataProtector(NewUserKeyDataProtector(UTF8Decode(damagedKey)));
    }
    FNode->SetActive(true);
    FNode->SetConnectionSettings("", emECC_AES);
    const int before = OpenDescriptors();
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fds[2] = {-1, -1};
      if (t.take) SocketPair(fds);
      std::exception_ptr raised;
      {
        // Dialling, one descriptor is left: the connection's event takes it, the socket finds none.
        std::optional<TDescriptorsExhausted> exhausted;
        if (!t.damagedStore) exhausted.emplace(t.take ? 0 : 1);
        try {
          if (t.take)
            FNode->TakeConnectionSocket(fds[0], u"127.0.0.1");
          else
            FNode->ConnectToMachine(address, true, "", emECC_AES);
        } catch (...) {
          raised = std::current_exception();
        }
      }
      EXPECT_THAT(message(raised), HasSubstr(t.raised)) << t.what;
      if (t.take) close(fds[1]);
    }
    EXPECT_EQ(FNode->ConnectionCount(), 0) << t.what;
    EXPECT_LT(StopTime(FNode.get()), 1000u) << t.what;
    EXPECT_EQ(OpenDescriptors(), before) << t.what << ": every socket closed";
    SetCurrentUserDataProtector(nullptr);
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, ECCRegistryKey(), u"public", u""), storedPublic)
        << t.what << ": the stored key is kept";
  }
}
