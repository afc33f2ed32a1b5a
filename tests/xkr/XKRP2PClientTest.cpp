// The "P2PProxy" client: its parameters, and its connection and queries against a scripted proxy
// service on a loopback peer-to-peer node of this process (the node dials itself; the service's
// half runs the request handler on the server-side peer connection's thread and answers there).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Libraries/XClasses.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/UHTTPServer.h"
#include "Networking/UNetUtils.h"
#include "Networking/UP2PECC.h"
#include "XKR/XKRP2PClient.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "XKR/XKR.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/RowsMiddleware.h"

namespace vt {
namespace {

String MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return String(e.ClassName()) + u": " + e.Message;
  }
  return u"(nothing raised)";
}

// ---- rows as the service writes them

RawByteString IntValue(int32_t v) { return RawByteString(1, '\0') + RawByteString(reinterpret_cast<const char*>(&v), 4); }
RawByteString StrValue(const String& s) {
  TStringStream stream;
  TXKRField::WriteUnicodeToStream(&stream, s);
  return stream.DataString();
}
RawByteString Row(std::initializer_list<RawByteString> values) {
  RawByteString row(1, '\0');
  for (const RawByteString& v : values) row += v;
  return row;
}
const RawByteString kEnd(kP2PProxyEndMark, 4);

// ---- the scripted service

// A value the test thread sets while the service's thread reads it.
template <class T>
class TShared {
 public:
  explicit TShared(T v = T()) : FValue(std::move(v)) {}
  TShared& operator=(T v) {
    std::lock_guard<std::mutex> lock(FLock);
    FValue = std::move(v);
    return *this;
  }
  T Get() {
    std::lock_guard<std::mutex> lock(FLock);
    return FValue;
  }

 private:
  std::mutex FLock;
  T FValue;
};

struct TSeenRequest {
  RawByteString Name, Data, QueryName;
  uint64_t Connexion = 0, Query = 0;
  int32_t Iter = 0;
};

class XKRP2PClient : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.SetActive(false);
    FServer.SetPort(0);
    FServer.SetBindIP(u"127.0.0.1");
    FServer.SetMultiThreaded(true);
    FServer.SetActive(true);
    ASSERT_TRUE(FServer.Listening());
    FNode = std::make_unique<TPeerToPeer>(nullptr);
    FNode->SetMachineName(u"ProxyTest");
    FNode->SetServer(&FServer);
    FNode->SetActive(true);
    FNode->SetConnectionSettings("", emXorShift);
    // The service side rebuilds requests; a client process alone never registers them.
    if (!GetClass(u"TPOXKRRequest")) {
      RegisterClass(TPOXKRRequest::StaticClass());
      FRegistered = true;
    }
    SetXKRRequestHandler([this](TPOXKRRequest* r) { Serve(r); });
  }
  void TearDown() override {
    SetXKRRequestHandler(nullptr);
    if (FRegistered) UnRegisterClass(TPOXKRRequest::StaticClass());
    FNode->SetActive(false);
    FNode->SetServer(nullptr);
    FNode.reset();
  }

  String Params(const String& extra = String()) {
    return u"P2PServer=127.0.0.1:" + IntToStr(FServer.ActualPort()) + u",P2PEncryption=none,DBParams=MAIN" +
           (extra.empty() ? String() : u"," + extra);
  }
  std::unique_ptr<TXKRP2PConnection> OpenConnection(const String& extra = String(), float timeOut = 5.0f) {
    auto cx = std::make_unique<TXKRP2PConnection>();
    cx->SetParams(Params(extra));
    cx->SetTimeOut(timeOut);
    cx->Open();
    return cx;
  }
  std::unique_ptr<TXKRP2PQuery> NewQuery(TXKRP2PConnection* cx, const String& sql, bool synch = false) {
    auto q = std::make_unique<TXKRP2PQuery>();
    q->SetConnexion(cx);
    q->SetName(u"qryTest");
    q->SetSQL(sql);
    q->SetDebugSynchMode(synch);
    return q;
  }

  static void Reply(TPOXKRRequest* r, const RawByteString& name, const RawByteString& data, uint64_t query = 0,
                    int32_t iter = 0) {
    auto* reply = new TPOXKRReply;
    reply->SetConnexionID(r->ConnexionID());
    reply->SetQueryID(query);
    reply->SetQueryIter(iter);
    reply->SetReply(name);
    reply->SetData(data);
    r->SendBack(reply, true);
  }
  static void ReplyError(TPOXKRRequest* r, const String& text, uint64_t query = 0) {
    Reply(r, "Exception", UTF8Encode(text), query);
  }

  // The scripted part runs first; returning true skips the default answers.
  void Serve(TPOXKRRequest* r) {
    {
      std::lock_guard<std::mutex> lock(FSeenLock);
      FSeen.push_back({r->Request(), r->Data(), r->QueryName(), r->ConnexionID(), r->QueryID(), r->QueryIter()});
    }
    FSeenCond.notify_all();
    if (const auto script = Script.Get(); script && script(r)) return;
    const RawByteString& name = r->Request();
    if (name == "OpenDB") Reply(r, "OpenDB", "v3.00");
    else if (name == "DBEngine") Reply(r, "DBEngine", "SQLite");
    else if ((name == "Commit" || name == "RollBack") && r->Data().empty()) Reply(r, name, "");
    else if (name == "StartTrans" || name == "StartTransRO") Reply(r, name, "");
    else if (name == "SavePoint") Reply(r, name, "XKRSP_1");
    else if (name == "ExecSQL") Reply(r, "ExecSQL", "", r->QueryID(), r->QueryIter());
    else if (name == "OpenQuery") Reply(r, "OpenQuery", FHeader + RawByteString(1, '\0') + FRows.Get(), r->QueryID(), r->QueryIter());
    else if (name == "TableNames") Reply(r, name, "LOG,NAMES");
  }
  std::vector<TSeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(FSeenLock);
    return FSeen;
  }
  std::vector<RawByteString> SeenNames() {
    std::vector<RawByteString> names;
    for (const auto& s : Seen()) names.push_back(s.Name);
    return names;
  }
  // Waits until the service has seen a request of that name (count of them at least n).
  bool WaitSeen(const RawByteString& name, size_t n = 1, int ms = 3000) {
    std::unique_lock<std::mutex> lock(FSeenLock);
    return FSeenCond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (const auto& s : FSeen) k += s.Name == name;
      return k >= n;
    });
  }

  THTTPServer FServer{nullptr};
  std::unique_ptr<TPeerToPeer> FNode;
  bool FRegistered = false;
  TShared<std::function<bool(TPOXKRRequest*)>> Script;
  const RawByteString FHeader = "ID=2,NAME=1";
  TShared<RawByteString> FRows{Row({IntValue(1), StrValue(u"one")}) + Row({IntValue(2), StrValue(u"twö")}) + kEnd};
  std::mutex FSeenLock;
  std::condition_variable FSeenCond;
  std::vector<TSeenRequest> FSeen;
};

// ---- parameters (no service needed)

TEST(XKRP2PClientParams, SetParamsTable) {
  const String host = u"127.0.0.1";
  struct Case {
    const char* what;
    String params;
    String server, route, dbParams;
    TP2PEncryptionMode encryption;
    TP2PCompression compression;
    bool vaccine;
  };
  const Case cases[] = {
      {"host alone gets the service port", u"P2PServer=127.0.0.1,DBParams=MAIN", u"127.0.0.1:3562", u"", u"MAIN",
       emECC_AES, p2pcFast, true},
      {"a port is kept", u"P2PServer=127.0.0.1:4000,DBParams=MAIN", u"127.0.0.1:4000", u"", u"MAIN", emECC_AES,
       p2pcFast, true},
      {"a route name gets the service suffix", u"P2PServer=127.0.0.1,P2PStaticRoute=gate,DBParams=MAIN",
       u"127.0.0.1:3562", u"gate-sep2pproxyservice", u"MAIN", emECC_AES, p2pcFast, true},
      {"a route with a dash is kept", u"P2PServer=127.0.0.1,P2PStaticRoute=gate-x,DBParams=MAIN", u"127.0.0.1:3562",
       u"gate-x", u"MAIN", emECC_AES, p2pcFast, true},
      {"a route with a colon is kept", u"P2PServer=127.0.0.1,P2PStaticRoute=gate:1,DBParams=MAIN",
       u"127.0.0.1:3562", u"gate:1", u"MAIN", emECC_AES, p2pcFast, true},
      {"encryption none in capitals", u"P2PServer=127.0.0.1,P2PEncryption=NONE,DBParams=MAIN", u"127.0.0.1:3562",
       u"", u"MAIN", emXorShift, p2pcFast, true},
      {"encryption ECC_AES", u"P2PServer=127.0.0.1,P2PEncryption=ECC_AES,DBParams=MAIN", u"127.0.0.1:3562", u"",
       u"MAIN", emECC_AES, p2pcFast, true},
      {"alias with an outer password", u"P2PServer=127.0.0.1,DBParams=MAIN,PASSWORD=s3cret", u"127.0.0.1:3562", u"",
       u"MAIN,PASSWORD=s3cret", emECC_AES, p2pcFast, true},
      {"password and user overwrite in place, compression last",
       u"P2PServer=127.0.0.1,P2PCompression=High,USER_NAME=bob,PASSWORD=pw,"
       u"\"DBParams=MIDDLEWARE=SQLite3,USER_NAME=x,PASSWORD=y,DB_NAME=a.db\"",
       u"127.0.0.1:3562", u"", u"MIDDLEWARE=SQLite3,USER_NAME=bob,PASSWORD=pw,DB_NAME=a.db,P2PCompression=High",
       emECC_AES, p2pcHigh, true},
      {"compression None", u"P2PServer=127.0.0.1,P2PCompression=none,DBParams=MAIN", u"127.0.0.1:3562", u"",
       u"MAIN,P2PCompression=none", emECC_AES, p2pcNone, true},
      {"outer Vaccine leaves the filter on", u"P2PServer=127.0.0.1,Vaccine=N,DBParams=MAIN", u"127.0.0.1:3562", u"",
       u"MAIN", emECC_AES, p2pcFast, true},
      {"Vaccine inside DBParams turns it off", u"P2PServer=127.0.0.1,\"DBParams=MAIN,Vaccine=N\"", u"127.0.0.1:3562",
       u"", u"MAIN,Vaccine=N", emECC_AES, p2pcFast, false},
  };
  for (const Case& c : cases) {
    TXKRP2PConnection cx;
    cx.SetParams(c.params);
    EXPECT_EQ(cx.P2PServer(), c.server) << c.what;
    EXPECT_EQ(cx.P2PStaticRoute(), c.route) << c.what;
    EXPECT_EQ(cx.DBParams(), c.dbParams) << c.what;
    EXPECT_EQ(cx.P2PEncryption(), c.encryption) << c.what;
    EXPECT_EQ(cx.P2PCompression(), c.compression) << c.what;
    EXPECT_EQ(cx.SQLVaccine(), c.vaccine) << c.what;
  }
  // A host name is resolved; one that does not resolve is kept as given.
  TXKRP2PConnection cx;
  cx.SetParams(u"P2PServer=localhost,P2PServerPubKeyHash=AB12,P2PConnectionKey=clé,AsyncConnect=Yes,DBParams=MAIN");
  EXPECT_EQ(cx.P2PServer(), NormalizeHostPort(u"localhost") + u":3562");
  EXPECT_EQ(cx.P2PServerPubKeyHash(), u"AB12");
  EXPECT_EQ(cx.P2PConnectionKey(), UTF8Encode(u"clé"));
  EXPECT_TRUE(cx.P2PAsyncConnect());
  cx.SetParams(u"P2PServer=no-such-host.invalid,DBParams=MAIN");
  EXPECT_EQ(cx.P2PServer(), u"no-such-host.invalid:3562");
  EXPECT_EQ(cx.TimeOut(), 500.0f);
  cx.SetTimeOut(0.3f);
  EXPECT_EQ(cx.TimeOutMilliseconds(), 300);
}

TEST(XKRP2PClientParams, NotConnectedOperationsAndDocumentation) {
  TXKRP2PConnection cx;
  cx.SetParams(u"P2PServer=127.0.0.1:1,DBParams=MAIN,PASSWORD=pw");
  EXPECT_FALSE(cx.Connected());
  // The lost-connection error names the server and masks the password.
  EXPECT_EQ(MessageOf([&] { cx.TableNames(false); }),
            u"EXKRLostConnexion: P2P Connection Lost.\r\nP2PServer=127.0.0.1:1\r\nDBParams=MAIN,PASSWORD=######");
  EXPECT_EQ(MessageOf([&] { cx.Commit(); }).substr(0, 36), u"EXKRLostConnexion: P2P Connection Lo");
  const String doc = TXKRP2PConnection::HTMLAliasDocumentation();
  EXPECT_EQ(doc.substr(0, 61), u"Permet de se connecter via un service distant XKR P2P PROXY.<");
  EXPECT_EQ(doc.find(u'\n'), String::npos);
  EXPECT_NE(doc.find(u"<b>Vaccine</b>: protection contre l'injection SQL (True par défaut)"), String::npos);
  // The middleware is registered under its name with both classes.
  const TMiddlewareClasses classes = GetMiddlewareClasses(u"P2PProxy");
  EXPECT_EQ(classes.ConnectionClass->ClassInfo, TXKRP2PConnection::StaticClass());
  EXPECT_EQ(classes.QueryClass->ClassInfo, TXKRP2PQuery::StaticClass());
}

TEST(XKRP2PClientParams, QueryScansParametersAndRefusesOtherConnections) {
  TXKRP2PQuery q;
  // The SQL arrives as the comma text of its lines.
  q.SetSQL(u"\"select * from t where a=:a and b = :b\",\"or a=:A and c = ':x' and [d:y]=`:z`\"");
  ASSERT_EQ(q.ParamCount(), 2);
  EXPECT_EQ(q.ParamByIndex(0)->ParamName(), u"a");
  EXPECT_EQ(q.ParamByIndex(1)->ParamName(), u"b");
  EXPECT_EQ(q.SQL(), u"select * from t where a=:a and b = :b\r\nor a=:A and c = ':x' and [d:y]=`:z`\r\n");
  q.SetSQL(u"\"update t set x=1 where id=:id;\"");
  ASSERT_EQ(q.ParamCount(), 1);
  EXPECT_EQ(q.ParamByIndex(0)->ParamName(), u"id");
  uint32_t autoTx = 0;
  EXPECT_EQ(MessageOf([&] { q.Open(autoTx); }).substr(0, 40), u"EAssertionFailed: Query Connexion not se");
  test::TFakeConnection other;
  EXPECT_EQ(MessageOf([&] { q.SetConnexion(&other); }).substr(0, 12), u"EInvalidCast");
}

// ---- against the scripted service

int64_t ElapsedMs(uint64_t since) { return static_cast<int64_t>(GetTickCount64() - since); }

// Open sends the version in front of the database parameters and waits for the engine; Close
// flushes with a second round trip and lets the peer connection go.
TEST_F(XKRP2PClient, OpenAndClose) {
  auto cx = OpenConnection(u"USER_NAME=bob");
  EXPECT_TRUE(cx->Connected());
  EXPECT_EQ(cx->ServerVersion(), u"v3.00");
  EXPECT_EQ(cx->FieldFormat(), xkrffUnicode);
  EXPECT_EQ(cx->DBEngine(), dbSQLite);
  std::vector<TSeenRequest> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Name, "OpenDB");
  EXPECT_EQ(seen[0].Data, "v3.00MAIN,USER_NAME=bob");
  EXPECT_EQ(seen[0].Connexion, cx->Handle());
  EXPECT_EQ(seen[1].Name, "DBEngine");
  EXPECT_EQ(cx->TableNames(true), u"LOG,NAMES");
  EXPECT_EQ(Seen().back().Data, "Y");
  cx->Close();
  EXPECT_FALSE(cx->Connected());
  EXPECT_EQ(SeenNames().back(), "DBEngine");
  // The service's refusal of "OpenDB" is raised by the open's engine round trip.
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenDB") return false;
    ReplyError(r, u"EXKRP2PException, Incompatible P2PProxy version.");
    return true;
  };
  EXPECT_EQ(MessageOf([&] { OpenConnection(); }),
            u"EXKRP2PRemoteException: EXKRP2PException, Incompatible P2PProxy version.\r\n");
}

TEST_F(XKRP2PClient, CommitWithoutStatementsDoesNotWaitAndWithOneItWaits) {
  auto cx = OpenConnection();
  Script = [](TPOXKRRequest* r) {
    if (r->Request() == "Commit") Sleep(200);
    return false;
  };
  cx->StartTransaction(tmNormal);
  EXPECT_TRUE(cx->InTransaction());
  EXPECT_FALSE(cx->HasPendingQueries());
  uint64_t start = GetTickCount64();
  cx->Commit();
  EXPECT_LT(ElapsedMs(start), 150);
  EXPECT_FALSE(cx->InTransaction());
  ASSERT_TRUE(WaitSeen("Commit"));
  EXPECT_EQ(Seen().back().Data, "NoReply");
  EXPECT_EQ(MessageOf([&] { cx->Commit(); }), u"EXKRP2PException: Commit while not in Transaction!");

  // One asynchronous statement: Commit waits for the service's answer.
  cx->StartTransaction(tmReadOnly);
  auto q = NewQuery(cx.get(), u"\"update LOG set A=1\"");
  uint32_t autoTx = 0;
  q->ExecSQL(autoTx);
  EXPECT_EQ(q->Status(), pqsClosed);
  EXPECT_TRUE(cx->HasPendingQueries());
  start = GetTickCount64();
  cx->Commit();
  EXPECT_GE(ElapsedMs(start), 150);
  const std::vector<RawByteString> names = SeenNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<RawByteString>(names.end() - 3, names.end()),
            (std::vector<RawByteString>{"StartTransRO", "ExecSQL", "Commit"}));
  EXPECT_EQ(Seen().back().Data, "");

  // The error of a statement sent without waiting is raised by Commit, before it returns.
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "ExecSQL") return false;
    ReplyError(r, u"ESQLite, no such table: NOPE", r->QueryID());
    return true;
  };
  cx->StartTransaction(tmNormal);
  auto bad = NewQuery(cx.get(), u"\"delete from NOPE\"");
  bad->ExecSQL(autoTx);
  EXPECT_EQ(MessageOf([&] { cx->Commit(); }), u"EXKRP2PRemoteException: ESQLite, no such table: NOPE\r\n");
  // RollBack ends the transaction and is sent even when the pending errors raise first.
  cx->StartTransaction(tmNormal);
  bad->ExecSQL(autoTx);
  ASSERT_TRUE(WaitSeen("ExecSQL", 3));
  Sleep(100);  // the error has arrived and is queued
  EXPECT_EQ(MessageOf([&] { cx->RollBack(); }), u"EXKRP2PRemoteException: ESQLite, no such table: NOPE\r\n");
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(SeenNames().back(), "RollBack");
  EXPECT_EQ(Seen().back().Data, "");
}

TEST_F(XKRP2PClient, QueuedErrorsAreRaisedTogetherInOrder) {
  auto cx = OpenConnection();
  // "StartTrans" is not waited for: its errors are queued and raised by the next operation.
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "StartTrans") return false;
    ReplyError(r, u"EFirst, one\nJSON");
    ReplyError(r, u"ESecond, two");
    return true;
  };
  cx->StartTransaction(tmNormal);
  ASSERT_TRUE(WaitSeen("StartTrans"));
  Sleep(100);
  EXPECT_EQ(MessageOf([&] { cx->TableNames(false); }),
            u"EXKRP2PRemoteException: EFirst, one\nJSON\r\nESecond, two\r\n");
  // Raised once: the queue is empty afterwards.
  EXPECT_EQ(cx->TableNames(false), u"LOG,NAMES");
}

TEST_F(XKRP2PClient, TimedOutAndLateRepliesAreNotTaken) {
  auto cx = OpenConnection(String(), 0.3f);
  std::atomic<int> calls{0};
  Script = [&](TPOXKRRequest* r) {
    if (r->Request() == "IndexDefs") {
      if (calls++ == 0) {
        Sleep(500);
        Reply(r, "IndexDefs", "late");
      } else {
        Reply(r, "IndexDefs", "fresh");
      }
      return true;
    }
    return r->Request() == "FieldDefs";  // never answered
  };
  uint64_t start = GetTickCount64();
  EXPECT_EQ(MessageOf([&] { cx->IndexDefs(u"LOG"); }), u"EXKRP2PException: Timed out");
  EXPECT_GE(ElapsedMs(start), 290);
  EXPECT_LT(ElapsedMs(start), 450);
  EXPECT_TRUE(cx->NotPoolable());
  Sleep(400);  // the late answer has arrived meanwhile
  EXPECT_EQ(cx->IndexDefs(u"LOG"), u"fresh");
  EXPECT_EQ(MessageOf([&] { cx->FieldDefs(u"LOG"); }), u"EXKRP2PException: Timed out");
}

// A reply is kept only under a name this client asked for: a service that answers with names
// nobody waits for cannot make the connection hold them.
TEST_F(XKRP2PClient, RepliesNobodyAskedForAreNotKept) {
  auto cx = OpenConnection();
  Script = [&](TPOXKRRequest* r) {
    if (r->Request() != "IndexDefs") return false;
    Reply(r, "Unasked", RawByteString(1000, 'x'));
    Reply(r, "IndexDefs", "own");
    return true;
  };
  EXPECT_EQ(cx->IndexDefs(u"LOG"), u"own");
  RawByteString data;
  EXPECT_FALSE(cx->TryTakeReply("Unasked", data));
}

// Every driver operation without a row set is one named request; the answer is decoded as the
// operation needs it.
TEST_F(XKRP2PClient, DriverOperationsAreNamedRequests) {
  auto cx = OpenConnection();
  Script = [](TPOXKRRequest* r) {
    const RawByteString& n = r->Request();
    if (n == "CryptEncrypt" || n == "CryptDecrypt") Reply(r, n, RawByteString("\x01\x00", 2) + r->Data());
    else if (n == "SequenceGenerate") Reply(r, n, "7;8;9");
    else if (n == "QueryLogCheckpoint") Reply(r, n, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    else if (n == "SequenceSet" || n == "StartTrans") Reply(r, n, "");
    else Reply(r, n, n + "(" + r->Data() + ")=\xC3\xA9");
    return true;
  };
  struct Case {
    const char* what;
    std::function<String()> call;
    String answer;
    RawByteString name, data;
  };
  const Case cases[] = {
      {"tables", [&] { return cx->TableNames(false); }, u"TableNames(N)=é", "TableNames", "N"},
      {"sequences", [&] { return cx->SequenceNames(true); }, u"SequenceNames(Y)=é", "SequenceNames", "Y"},
      {"indexes", [&] { return cx->IndexDefs(u"LÖG"); }, u"IndexDefs(LÖG)=é", "IndexDefs", "L\xC3\x96G"},
      {"fields", [&] { return cx->FieldDefs(u"T"); }, u"FieldDefs(T)=é", "FieldDefs", "T"},
      {"foreign keys", [&] { return cx->ForeignKeyDefs(u"T"); }, u"ForeignKeyDefs(T)=é", "ForeignKeyDefs", "T"},
      {"referenced", [&] { return cx->ReferencedByTables(u"T"); }, u"ReferencedByTables(T)=é",
       "ReferencedByTables", "T"},
      {"primary key", [&] { return cx->PrimaryKeyDef(u"T"); }, u"PrimaryKeyDef(T)=é", "PrimaryKeyDef", "T"},
      {"checks", [&] { return cx->CheckConstraintsDefs(u"T"); }, u"CheckConstraintsDefs(T)=é",
       "CheckConstraintsDefs", "T"},
      {"triggers", [&] { return cx->TriggersDefs(u"T"); }, u"TriggersDefs(T)=é", "TriggersDefs", "T"},
      {"sequence", [&] { return cx->SequenceProps(u"S"); }, u"SequenceProps(S)=é", "SequenceProps", "S"},
      {"location", [&] { return cx->DBLocationString(); }, u"DBLocationString()=é", "DBLocationString", ""},
      {"encrypt", [&] { return UTF8Decode(cx->Encrypt("ab", true)); }, String(u"\x01\x00" u"ab", 4),
       "CryptEncrypt", "ab"},
      {"decrypt", [&] { return UTF8Decode(cx->Encrypt("ab", false)); }, String(u"\x01\x00" u"ab", 4),
       "CryptDecrypt", "ab"},
      {"generate", [&] {
         std::unique_ptr<TInt64List> list(cx->SequenceGenerate(u"S", 3));
         return IntToStr(list->Count()) + u":" + IntToStr(list->Items(0)) + u"," + IntToStr(list->Items(2));
       }, u"3:7,9", "SequenceGenerate", "S,3"},
      {"set", [&] { cx->SequenceSet(u"S", -5000000000LL); return String(); }, u"", "SequenceSet", "S,-5000000000"},
      {"checkpoint", [&] {
         const TGUID g = cx->QueryLogCheckpoint(u"me");
         return IntToHex(g.D1, 8) + u"-" + IntToHex(g.D2, 4) + u"-" + IntToHex(g.D4[7], 2);
       }, u"0A1B2C3D-4E5F-F9", "QueryLogCheckpoint", "me"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.answer) << c.what;
    const TSeenRequest last = Seen().back();
    EXPECT_EQ(last.Name, c.name) << c.what;
    EXPECT_EQ(last.Data, c.data) << c.what;
    EXPECT_EQ(last.Query, 0u) << c.what;
  }
  // The engine is asked once and kept; a transaction's pending statements are flushed with it.
  const size_t before = Seen().size();
  EXPECT_EQ(cx->DBEngine(), dbSQLite);
  EXPECT_EQ(Seen().size(), before);
  cx->StartTransaction(tmNormal);
  cx->ProcessPendingQueries();  // nothing sent yet in the transaction: no round trip
  ASSERT_TRUE(WaitSeen("StartTrans"));
  Sleep(50);
  EXPECT_EQ(SeenNames().back(), "StartTrans");
}

// A service of an older version: strings of rows in the 8-bit form, no location request.
TEST_F(XKRP2PClient, OlderServiceVersions) {
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenDB") return false;
    Reply(r, "OpenDB", "v1.04");
    return true;
  };
  auto cx = OpenConnection();
  EXPECT_EQ(cx->ServerVersion(), u"v1.04");
  EXPECT_EQ(cx->FieldFormat(), xkrffANSI);
  EXPECT_EQ(cx->DBLocationString(), u"???");
  EXPECT_EQ(SeenNames().back(), "DBEngine");
  FRows = Row({IntValue(3), RawByteString(1, '\0') + RawByteString("\x04\x00\x00\x00" "caf\xE9", 8)}) + kEnd;
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  EXPECT_EQ(q->FieldByIndex(1)->AsString(), u"café");
  q->Close();
}

// A service that cannot be reached: the open fails as a failed connection and can be retried.
TEST_F(XKRP2PClient, UnreachableService) {
  auto cx = std::make_unique<TXKRP2PConnection>();
  cx->SetParams(u"P2PServer=127.0.0.1:1,P2PEncryption=none,DBParams=MAIN");
  cx->SetTimeOut(2);
  const String message = MessageOf([&] { cx->Open(); });
  EXPECT_EQ(message.substr(0, 68), u"EXKRConnexionFailed: Failed to open connection, P2P Connection Lost.") << UTF8Encode(message);
  EXPECT_EQ(cx->ConnectionID(), 0);
  EXPECT_FALSE(cx->Connected());
  // A static route needs an existing connection to the route's machine.
  cx = std::make_unique<TXKRP2PConnection>();
  cx->SetParams(u"P2PServer=127.0.0.1:1,P2PStaticRoute=gate,DBParams=MAIN");
  EXPECT_EQ(MessageOf([&] { cx->Open(); }), u"EXKRP2PException: StaticRoute unavailable \"gate-sep2pproxyservice\"");
  // An address no connection can be made to at all (the broadcast address) is refused at once.
  cx = std::make_unique<TXKRP2PConnection>();
  cx->SetParams(u"P2PServer=255.255.255.255:9,P2PEncryption=none,DBParams=MAIN");
  EXPECT_EQ(MessageOf([&] { cx->Open(); }), u"EXKRP2PException: Unable to connect \"255.255.255.255:9\"");
  EXPECT_FALSE(cx->Connected());
}

// Without a peer-to-peer node in the process there is nothing to reach a service through.
TEST(XKRP2PClientParams, OpenWithoutANodeIsAConsistencyFailure) {
  TXKRP2PConnection cx;
  cx.SetParams(u"P2PServer=127.0.0.1:9,P2PEncryption=none,DBParams=MAIN");
  EXPECT_THROW(cx.Open(), EAssertionFailed);
  EXPECT_FALSE(cx.Connected());
}

// A password leaves only over an encrypted connection to the service met before: over XorShift
// it never leaves; the first encrypted connection remembers the service's key; a service that
// answers at the same address with another key (an impostor) gets nothing, and the error says
// which key was expected.
TEST_F(XKRP2PClient, PasswordGoesOnlyToAVerifiedService) {
  EXPECT_EQ(MessageOf([&] { OpenConnection(u"PASSWORD=pw"); }),
            u"EXKRConnexionFailed: Failed to open connection, a password is sent only over an encrypted connection "
            u"(P2PEncryption ECC_AES)");
  Sleep(100);
  EXPECT_TRUE(Seen().empty());

  FNode->SetConnectionSettings("", emECC_AES);
  const String server = u"127.0.0.1:" + IntToStr(FServer.ActualPort());
  const String key = ECCPubKeyHash(LocalStaticPublicKey());
  const String params = u"P2PServer=" + server + u",DBParams=MAIN,PASSWORD=pw";
  EXPECT_EQ(KnownServerKeyHash(server), u"");
  auto cx = std::make_unique<TXKRP2PConnection>();
  cx->SetParams(params);
  cx->SetTimeOut(5);
  cx->Open();
  EXPECT_EQ(KnownServerKeyHash(server), key) << "remembered at the first connection";
  ASSERT_EQ(SeenNames().front(), "OpenDB");
  EXPECT_EQ(Seen().front().Data, "v3.00MAIN,PASSWORD=pw");
  cx->Close();
  cx->Open();  // the same key: opens again
  cx->Close();

  const size_t before = Seen().size();
  ASSERT_TRUE(RememberServerKeyHash(server, u"OtherServiceKeyHash000"));
  const String message = MessageOf([&] { cx->Open(); });
  EXPECT_EQ(message, u"EXKRConnexionFailed: Failed to open connection, the key of server " + server +
                         u" has changed (known OtherServiceKeyHash000, now " + key +
                         u"): if the service's key was renewed, remove the value \"" + server +
                         u"\" of the registry key \"Software\\Orvandel\\P2PProxy\\ServerKeys\" or give "
                         u"P2PServerPubKeyHash");
  Sleep(100);
  EXPECT_EQ(Seen().size(), before) << "nothing reached the service";
  EXPECT_FALSE(cx->Connected());
  // A pinned hash decides over the remembered one.
  cx->SetParams(params + u",P2PServerPubKeyHash=" + key);
  cx->Open();
  EXPECT_TRUE(cx->Connected());
  cx->Close();
  RememberServerKeyHash(server, key);
}

// The key is compared before "OpenDB" (which carries the password) leaves.
TEST_F(XKRP2PClient, ServerKeyIsCheckedBeforeTheDatabaseIsOpened) {
  EXPECT_EQ(MessageOf([&] { OpenConnection(u"P2PServerPubKeyHash=0123ABCD"); }),
            u"EXKRConnexionFailed: Failed to open connection, Mismatching server PubKeyHash");
  Sleep(100);
  for (const RawByteString& name : SeenNames()) EXPECT_NE(name, "OpenDB");
  // With encryption the service's key is known after its identification; the right hash opens.
  FNode->SetConnectionSettings("k", emECC_AES);
  auto cx = std::make_unique<TXKRP2PConnection>();
  cx->SetParams(u"P2PServer=127.0.0.1:" + IntToStr(FServer.ActualPort()) +
                u",P2PConnectionKey=k,DBParams=MAIN,P2PServerPubKeyHash=" + ECCPubKeyHash(LocalStaticPublicKey()));
  cx->SetTimeOut(5);
  cx->Open();
  EXPECT_TRUE(cx->Connected());
  EXPECT_EQ(SeenNames().front(), "OpenDB");
  cx->Close();
  // The "OpenDB" reply is checked against the pin again: a pin changed while the open waits for it
  // ends the peer connection, and the open fails as a lost connection that says why.
  Script = [&](TPOXKRRequest* r) {
    if (r->Request() != "OpenDB") return false;
    cx->SetP2PServerPubKeyHash(u"AnotherServiceKeyHash0");
    Reply(r, "OpenDB", "v3.00");
    return true;
  };
  EXPECT_EQ(MessageOf([&] { cx->Open(); }),
            u"EXKRConnexionFailed: Failed to open connection, P2P Connection Lost. Mismatching server PubKeyHash\r\n"
            u"P2PServer=127.0.0.1:" + IntToStr(FServer.ActualPort()) + u"\r\nDBParams=MAIN");
  EXPECT_FALSE(cx->Connected());
  // The pin put back, the same connection opens.
  Script = nullptr;
  cx->SetP2PServerPubKeyHash(ECCPubKeyHash(LocalStaticPublicKey()));
  cx->Open();
  EXPECT_TRUE(cx->Connected());
}

TEST_F(XKRP2PClient, QueryOpenReturnsAtOnceAndFieldsWaitForTheHeader) {
  auto cx = OpenConnection();
  Script = [](TPOXKRRequest* r) {
    if (r->Request() == "OpenQuery") Sleep(200);
    return false;
  };
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG where ID>:id\"");
  q->ParamByIndex(0)->AsInteger(0);
  uint32_t autoTx = 0;
  uint64_t start = GetTickCount64();
  q->Open(autoTx);
  EXPECT_LT(ElapsedMs(start), 150);
  EXPECT_EQ(q->Status(), pqsOpen);
  EXPECT_TRUE(q->Active());
  ASSERT_EQ(q->FieldCount(), 2);
  EXPECT_GE(ElapsedMs(start), 150);
  EXPECT_EQ(q->Status(), pqsOpenReplied);
  TXKRField* id = q->FindField(u"id");
  TXKRField* name = q->FindField(u"NAME");
  ASSERT_TRUE(id && name);
  EXPECT_EQ(id->AsInteger(), 1);
  EXPECT_EQ(name->AsString(), u"one");
  EXPECT_FALSE(q->Eof());
  q->Next();
  EXPECT_EQ(id->AsInteger(), 2);
  EXPECT_EQ(name->AsString(), u"twö");
  q->Next();
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(MessageOf([&] { q->Next(); }), u"EXKRP2PException: Query EOF reached");
  const TSeenRequest open = Seen().back();
  EXPECT_EQ(open.Name, "OpenQuery");
  EXPECT_EQ(open.QueryName, "qryTest");
  EXPECT_EQ(open.Query, q->Handle());
  EXPECT_EQ(open.Iter, q->CurrentIterator());
  TXKRRequestData rd;
  TXKRP2PParamList params;
  ParseRequestData(open.Data, rd, params);
  EXPECT_EQ(rd.SQL, u"select ID, NAME from LOG where ID>:id\r\n");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Items(0)->DirectName(), u"id");
  // The end was read: Close sends nothing.
  q->Close();
  EXPECT_EQ(q->Status(), pqsClosed);
  EXPECT_EQ(MessageOf([&] { q->Close(); }), u"EXKRP2PException: Query already closed.");
  EXPECT_EQ(cx->DBEngine(), dbSQLite);  // a round trip after the close
  for (const RawByteString& n : SeenNames()) EXPECT_NE(n, "CloseQuery");
}

TEST_F(XKRP2PClient, EmptyResultStaleRunsAndCloseQuery) {
  auto cx = OpenConnection();
  // An empty result: at its end right after the header.
  FRows = kEnd;
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(q->FieldCount(), 2);
  EXPECT_EQ(MessageOf([&] { q->Next(); }), u"EXKRP2PException: Query EOF reached");
  q->Close();

  // A reply of an earlier run of the same query is ignored.
  FRows = Row({IntValue(7), StrValue(u"seven")}) + kEnd;
  Script = [this](TPOXKRRequest* r) {
    if (r->Request() != "OpenQuery") return false;
    Reply(r, "OpenQuery", RawByteString("OLD=3") + '\0' + kEnd, r->QueryID(), r->QueryIter() - 1);
    Reply(r, "OpenQuery", FHeader + '\0' + FRows.Get(), r->QueryID(), r->QueryIter());
    return true;
  };
  q->Open(autoTx);
  ASSERT_EQ(q->FieldCount(), 2);
  EXPECT_EQ(q->FieldByIndex(0)->FieldName(), u"ID");
  EXPECT_EQ(q->FieldByIndex(0)->AsInteger(), 7);
  q->Close();

  // Close while the rows are still coming: "CloseQuery" tells the service to stop.
  Script = [](TPOXKRRequest* r) { return r->Request() == "OpenQuery"; };
  q->Open(autoTx);
  q->Close();
  ASSERT_TRUE(WaitSeen("CloseQuery"));
  EXPECT_EQ(Seen().back().Query, q->Handle());
  // No header within the time-out.
  cx->SetTimeOut(0.3f);
  q->Open(autoTx);
  EXPECT_EQ(MessageOf([&] { q->FieldCount(); }), u"EXKRP2PException: Data retrieval timed out.");
}

// What a service sends is checked: a checkpoint that is no GUID and a row that does not begin
// with its mark are errors of the call that reads them, and the connection goes on.
TEST_F(XKRP2PClient, MalformedRepliesAreErrors) {
  auto cx = OpenConnection();
  TShared<RawByteString> checkpoint;
  Script = [&](TPOXKRRequest* r) {
    if (r->Request() != "QueryLogCheckpoint") return false;
    Reply(r, "QueryLogCheckpoint", checkpoint.Get());
    return true;
  };
  for (const char* text : {"", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "{0A1B2C3D+4E5F-6071-8293-A4B5C6D7E8F9}",
                           "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}"}) {
    checkpoint = text;
    EXPECT_EQ(MessageOf([&] { cx->QueryLogCheckpoint(u"me"); }),
              u"EConvertError: '" + UTF8Decode(text) + u"' is not a valid GUID value");
  }
  Script = nullptr;
  FRows = Row({IntValue(1), StrValue(u"one")}) + RawByteString(1, '\x05') + kEnd;
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  EXPECT_EQ(q->FieldByIndex(0)->AsInteger(), 1);
  EXPECT_EQ(MessageOf([&] { q->Next(); }), u"EXKRP2PException: Invalid row mark 5");
  q->Close();
  FRows = Row({IntValue(2), StrValue(u"two")}) + kEnd;
  q->Open(autoTx);
  EXPECT_EQ(q->FieldByIndex(1)->AsString(), u"two");
  q->Close();
}

// A query opened or executed while it is open is a failed consistency check; it stays open.
TEST_F(XKRP2PClient, OpenOrExecOfAnOpenQueryIsAConsistencyFailure) {
  auto cx = OpenConnection();
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  EXPECT_THROW(q->Open(autoTx), EAssertionFailed);
  EXPECT_THROW(q->ExecSQL(autoTx), EAssertionFailed);
  EXPECT_EQ(q->FieldByIndex(0)->AsInteger(), 1);
  q->Close();
}

TEST_F(XKRP2PClient, RowsInBatchesAndMissingRowsTimeOut) {
  auto cx = OpenConnection();
  // The header with two rows, then three more batches; the last one ends the result.
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenQuery") return false;
    Reply(r, "OpenQuery", RawByteString("N=2") + '\0' + Row({IntValue(0)}) + Row({IntValue(1)}), r->QueryID(),
          r->QueryIter());
    for (int b = 0; b < 3; ++b) {
      Sleep(20);
      RawByteString batch = Row({IntValue(2 + 2 * b)}) + Row({IntValue(3 + 2 * b)});
      if (b == 2) batch += kEnd;
      Reply(r, "QueryData", batch, r->QueryID(), r->QueryIter());
    }
    return true;
  };
  auto q = NewQuery(cx.get(), u"\"select N from T\"", true);
  uint32_t autoTx = 0;
  q->Open(autoTx);  // synchronous: the header is there on return
  EXPECT_EQ(q->Status(), pqsOpenReplied);
  int expected = 0;
  for (; !q->Eof(); q->Next()) EXPECT_EQ(q->FieldByIndex(0)->AsInteger(), expected++);
  EXPECT_EQ(expected, 8);
  q->Close();

  // Rows stop coming before the end mark: Next fails instead of showing the last row again.
  cx->SetTimeOut(0.3f);
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenQuery") return false;
    Reply(r, "OpenQuery", RawByteString("N=2") + '\0' + Row({IntValue(5)}), r->QueryID(), r->QueryIter());
    return true;
  };
  q->Open(autoTx);
  EXPECT_EQ(q->FieldByIndex(0)->AsInteger(), 5);
  EXPECT_EQ(MessageOf([&] { q->Next(); }), u"EXKRP2PException: Data retrieval timed out.");
  q->Close();
  // A header the service never sends is refused with its item.
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenQuery") return false;
    Reply(r, "OpenQuery", RawByteString("N=9") + '\0' + kEnd, r->QueryID(), r->QueryIter());
    return true;
  };
  // Synchronous: Open itself waits for the header, and fails with it.
  EXPECT_EQ(MessageOf([&] { q->Open(autoTx); }), u"EXKRP2PException: Invalid header item \"N=9\"");
  EXPECT_EQ(q->Status(), pqsClosed);
}

TEST_F(XKRP2PClient, WaitedExecSQLAndItsError) {
  auto cx = OpenConnection();
  auto q = NewQuery(cx.get(), u"\"update LOG set A=:a\"");
  q->ParamByIndex(0)->AsString(u"x");
  uint32_t autoTx = 0;
  Script = [](TPOXKRRequest* r) {
    if (r->Request() == "ExecSQL") Sleep(100);
    return false;
  };
  const uint64_t start = GetTickCount64();
  q->ExecSQL(autoTx);
  EXPECT_GE(ElapsedMs(start), 90);
  EXPECT_EQ(q->Status(), pqsClosed);
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "ExecSQL") return false;
    ReplyError(r, u"EXKRP2PRemoteException, constraint failed", r->QueryID());
    return true;
  };
  EXPECT_EQ(MessageOf([&] { q->ExecSQL(autoTx); }),
            u"EXKRP2PRemoteException: EXKRP2PRemoteException, constraint failed\r\n");
  EXPECT_EQ(q->Status(), pqsClosed);
}

// A service error answering "OpenQuery" wakes the caller that waits for the header at once (not at
// the end of its one-second wait slice) and leaves the query closable.
TEST_F(XKRP2PClient, OpenQueryErrorWakesTheHeaderWait) {
  auto cx = OpenConnection();
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenQuery") return false;
    Sleep(50);  // the caller is waiting by now
    ReplyError(r, u"ESQLite, no such table: NOPE", r->QueryID());
    return true;
  };
  auto q = NewQuery(cx.get(), u"\"select * from NOPE\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  const uint64_t start = GetTickCount64();
  EXPECT_EQ(MessageOf([&] { q->FieldCount(); }), u"EXKRP2PRemoteException: ESQLite, no such table: NOPE\r\n");
  EXPECT_LT(ElapsedMs(start), 600);
  q->Close();
  EXPECT_EQ(q->Status(), pqsClosed);
  EXPECT_EQ(cx->TableNames(false), u"LOG,NAMES");
}

// With the filter on and the engine not known, every engine's probes count; once the service
// answered "SQLite", only SQLite's.
TEST_F(XKRP2PClient, ProbeFilter) {
  auto cx = OpenConnection(u"AsyncConnect=Y");
  uint32_t autoTx = 0;
  auto q = NewQuery(cx.get(), u"\"select * from LOG where A='$'\"");
  q->Open(autoTx);
  q->Close();
  q->SetSQL(u"\"select $A from LOG\"");
  EXPECT_EQ(MessageOf([&] { q->Open(autoTx); }), u"EXKRP2PException: SQL Syntax Error");
  EXPECT_EQ(q->Status(), pqsClosed);
  q->SetSQL(u"\" select $A from LOG\"");
  q->Open(autoTx);
  q->Close();
  EXPECT_EQ(cx->DBEngine(), dbSQLite);
  q->SetSQL(u"\"select $A from LOG\"");
  q->Open(autoTx);
  q->Close();
  q->SetSQL(u"\"select * from LOG where LAST_INSERT_ROWID()=1\"");
  EXPECT_EQ(MessageOf([&] { q->ExecSQL(autoTx); }), u"EXKRP2PException: SQL Syntax Error");
}

// The service goes away in the middle of a result: the reader gets the lost-connection error, the
// connection is disconnected, and nothing crashes.
TEST_F(XKRP2PClient, ServiceLostWhileFetching) {
  auto cx = OpenConnection();
  FRows = Row({IntValue(1), StrValue(u"a")});
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  ASSERT_EQ(q->FieldByIndex(0)->AsInteger(), 1);
  // The service ends its own peer connection on its thread when the transaction starts.
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "StartTrans") return false;
    r->Connection()->Terminate();
    return true;
  };
  cx->StartTransaction(tmNormal);
  const String message = MessageOf([&] { q->Next(); });
  EXPECT_TRUE(message.find(u"P2P Connection Lost.") != String::npos || message.find(u"connection lost") != String::npos)
      << UTF8Encode(message);
  q->Close();
  ASSERT_TRUE(test::PumpUntil([&] { return !cx->Connected(); }, 5000));
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(MessageOf([&] { cx->TableNames(false); }).substr(0, 39), u"EXKRLostConnexion: P2P Connection Lost.");
  // Closing a connection whose peer is gone does not raise; a reopen reaches the service again.
  cx->Close();
  cx->Open();
  EXPECT_EQ(cx->TableNames(false), u"LOG,NAMES");
}

// The service's peer connection ends while the caller waits for it: for its identification (an
// encrypted open answered by a service that sends no key, which this side refuses), for the header
// of a synchronous open, or for the acknowledgement of an ExecSQL. The wait ends with the lost
// connection's error at once; the query is closed, and a new open reaches the service.
TEST_F(XKRP2PClient, PeerConnectionEndsWhileTheCallerWaits) {
  struct Case {
    const char* what;
    RawByteString request;  // the service ends its peer connection on it
    std::function<void(TXKRP2PConnection*, TXKRP2PQuery*)> call;
    const char16_t* raised;
  };
  uint32_t autoTx = 0;
  const Case cases[] = {
      {"the service's key", "",
       [](TXKRP2PConnection* cx, TXKRP2PQuery*) {
         cx->Close();
         cx->SetParams(u"P2PServer=" + cx->P2PServer() + u",DBParams=MAIN");  // encrypted: ECC_AES
         cx->Open();
       },
       u"EXKRConnexionFailed: Failed to open connection, P2P Connection Lost."},
      {"the header of a synchronous open", "OpenQuery",
       [&](TXKRP2PConnection*, TXKRP2PQuery* q) {
         q->SetDebugSynchMode(true);
         q->Open(autoTx);
       },
       u"EXKRLostConnexion: P2P Connection Lost."},
      {"the acknowledgement of an ExecSQL", "ExecSQL", [&](TXKRP2PConnection*, TXKRP2PQuery* q) { q->ExecSQL(autoTx); },
       u"EXKRLostConnexion: P2P Connection Lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cx = OpenConnection();
    auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
    Script = [&](TPOXKRRequest* r) {
      if (c.request.empty() || r->Request() != c.request) return false;
      r->Connection()->Terminate();
      return true;
    };
    const uint64_t start = GetTickCount64();
    const String message = MessageOf([&] { c.call(cx.get(), q.get()); });
    EXPECT_LT(ElapsedMs(start), 3000) << "not the time-out";
    EXPECT_EQ(message.substr(0, std::char_traits<char16_t>::length(c.raised)), c.raised) << UTF8Encode(message);
    EXPECT_EQ(q->Status(), pqsClosed);
    EXPECT_FALSE(cx->Connected());
    Script = nullptr;
    cx->Close();
    cx->SetParams(Params());
    cx->Open();
    q->SetDebugSynchMode(false);
    q->Open(autoTx);
    EXPECT_EQ(q->FieldByIndex(0)->AsInteger(), 1);
    q->Close();
  }
}

// An open that must check the service's key waits at most 3.5 s for its identification: a
// connect that never completes (a listener whose backlog is full) fails the open as a lost
// connection then, before the peer connection's own 5-s rule; after a close the connection opens
// against the real service.
TEST_F(XKRP2PClient, AServiceThatNeverIdentifiesItselfFailsTheOpen) {
  auto listener = std::make_unique<test::TFullBacklogListener>();
  auto cx = std::make_unique<TXKRP2PConnection>();
  cx->SetParams(u"P2PServer=127.0.0.1:" + IntToStr(listener->Port()) +
                u",P2PEncryption=none,DBParams=MAIN,P2PServerPubKeyHash=" + ECCPubKeyHash(LocalStaticPublicKey()));
  cx->SetTimeOut(5);
  const uint64_t start = GetTickCount64();
  const String message = MessageOf([&] { cx->Open(); });
  const int64_t elapsed = ElapsedMs(start);
  EXPECT_EQ(message.rfind(u"EXKRConnexionFailed: Failed to open connection, P2P Connection Lost.", 0), 0u)
      << UTF8Encode(message);
  EXPECT_GE(elapsed, 3400);
  EXPECT_LT(elapsed, 4900) << "before the peer connection's own end";
  cx->Close();
  listener.reset();
  cx->SetParams(Params());
  cx->Open();
  EXPECT_EQ(cx->TableNames(false), u"LOG,NAMES");
}

// A service that answers out of turn, with a header or rows for a query that is executing a
// statement, has its answer refused as an error of the waiting call, in the text the caller gets
// for remote errors; the connection goes on, and the query runs again.
TEST_F(XKRP2PClient, RowsOrHeaderOutOfTurnAreRefused) {
  struct Case {
    RawByteString reply;
    const char16_t* refused;
  };
  const Case cases[] = {
      {"OpenQuery", u"OpenData received in wrong state"},
      {"QueryData", u"RecordData received in wrong state"},
  };
  auto cx = OpenConnection();
  auto q = NewQuery(cx.get(), u"\"update LOG set A=1\"");
  uint32_t autoTx = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Instead of the acknowledgement: the out-of-turn reply for the executing query.
    Script = [&](TPOXKRRequest* r) {
      if (r->Request() != "ExecSQL") return false;
      Reply(r, c.reply, FHeader + RawByteString(1, '\0') + Row({IntValue(1), StrValue(u"one")}), r->QueryID(),
            r->QueryIter());
      return true;
    };
    const String message = MessageOf([&] { q->ExecSQL(autoTx); });
    EXPECT_EQ(message.rfind(u"EXKRP2PRemoteException: EAssertionFailed, ", 0), 0u) << UTF8Encode(message);
    EXPECT_NE(message.find(c.refused), String::npos) << UTF8Encode(message);
    EXPECT_EQ(q->Status(), pqsClosed);
    Script = nullptr;
    EXPECT_TRUE(cx->Connected());
    EXPECT_EQ(cx->TableNames(false), u"LOG,NAMES") << "nothing more is raised";
    q->ExecSQL(autoTx);
  }
}

// An open of a connection that holds its peer connection is a consistency failure; the connection
// stays open and usable.
TEST_F(XKRP2PClient, OpenOfAnOpenConnectionIsAConsistencyFailure) {
  auto cx = OpenConnection();
  const String message = MessageOf([&] { cx->Open(); });
  EXPECT_EQ(message.rfind(u"EAssertionFailed: P2P connection already held", 0), 0u) << UTF8Encode(message);
  EXPECT_TRUE(cx->Connected());
  EXPECT_EQ(cx->TableNames(false), u"LOG,NAMES");
  cx->Close();
}

// A peer connection that ends while a result is still coming (the service closes it, or this side
// refuses a frame that is too long) makes the next read of the query raise, whether that is the
// end test, a field or the next row: a cut result never reads as its end. A result whose end was
// read before the connection ended stays read.
TEST_F(XKRP2PClient, ConnectionEndsWhileTheResultIsComing) {
  enum TEnd { ClosedAfterHeader, ClosedBeforeHeader, FrameTooLong, ClosedAfterEnd };
  struct TCase {
    const char* Name;
    TEnd End;
    const char* Raised;  // the start of what Eof raises; empty: Eof is true
  };
  const TCase cases[] = {
      {"closed after the header and a row", ClosedAfterHeader, "EXKRP2PException: Query aborted, connection lost"},
      {"closed before the header", ClosedBeforeHeader, "EXKRP2PException: Query aborted, connection lost"},
      {"a batch above the frame limit", FrameTooLong, "EXKRP2PException: Query aborted, connection lost\r\nInput packet is too long."},
      {"closed after the end mark was read", ClosedAfterEnd, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FNode->SetPeerLimits(c.End == FrameTooLong ? 100000 : kP2PMaxFrameLength, kP2PDefaultSilenceTimeout);
    auto cx = OpenConnection();
    std::atomic<bool> closeNow{false};
    struct TScriptReset {
      TShared<std::function<bool(TPOXKRRequest*)>>& S;
      ~TScriptReset() { S = nullptr; }
    } reset{Script};
    Script = [&](TPOXKRRequest* r) {
      if (r->Request() == "OpenQuery") {
        if (c.End == ClosedBeforeHeader) {
          r->Connection()->Terminate();
          return true;
        }
        RawByteString rows = Row({IntValue(1), StrValue(u"one")});
        if (c.End == ClosedAfterEnd) rows += kEnd;
        Reply(r, "OpenQuery", FHeader + RawByteString(1, '\0') + rows, r->QueryID(), r->QueryIter());
        if (c.End == FrameTooLong) {
          auto* large = new TPOXKRReply;
          large->SetConnexionID(r->ConnexionID());
          large->SetQueryID(r->QueryID());
          large->SetQueryIter(r->QueryIter());
          large->SetReply("QueryData");
          large->SetData(Row({IntValue(2), StrValue(String(150000, u'x'))}));
          large->SetCompression(p2pcNone);
          r->SendBack(large, true);
        } else if (c.End == ClosedAfterHeader) {
          r->Connection()->CloseASAP();  // once the header has gone
        }
        return true;
      }
      if (r->Request() == "TableNames" && closeNow) {
        r->Connection()->CloseASAP();
        return true;
      }
      return false;
    };
    auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
    uint32_t autoTx = 0;
    q->Open(autoTx);
    if (c.End == ClosedAfterEnd) {
      ASSERT_EQ(q->FieldByIndex(0)->AsInteger(), 1);
      q->Next();
      ASSERT_TRUE(q->Eof());
      closeNow = true;
      EXPECT_NE(MessageOf([&] { cx->TableNames(false); }), u"(nothing raised)");
    }
    ASSERT_TRUE(test::PumpUntil([&] { return !cx->Connected(); }, 5000));
    bool atEnd = false;
    const String eof = MessageOf([&] { atEnd = q->Eof(); });
    if (*c.Raised) {
      EXPECT_EQ(eof.substr(0, UTF8Decode(c.Raised).size()), UTF8Decode(c.Raised)) << UTF8Encode(eof);
      // Still an error at the next look, and for the fields and the next row.
      EXPECT_NE(MessageOf([&] { q->Eof(); }), u"(nothing raised)");
      EXPECT_NE(MessageOf([&] { q->FieldCount(); }), u"(nothing raised)");
      EXPECT_NE(MessageOf([&] { q->Next(); }), u"(nothing raised)");
    } else {
      EXPECT_EQ(eof, u"(nothing raised)");
      EXPECT_TRUE(atEnd);
    }
    q->Close();
  }
  FNode->SetPeerLimits(kP2PMaxFrameLength, kP2PDefaultSilenceTimeout);
}

// Replies keep arriving on the peer connection's thread while the caller reads, closes and frees
// queries and finally frees the connection itself (run under ThreadSanitizer too).
TEST_F(XKRP2PClient, RepliesDispatchedWhileTheCallerReadsClosesAndFrees) {
  Script = [](TPOXKRRequest* r) {
    if (r->Request() != "OpenQuery") return false;
    Reply(r, "OpenQuery", RawByteString("N=2") + '\0' + Row({IntValue(0)}), r->QueryID(), r->QueryIter());
    for (int b = 1; b <= 40; ++b) {
      RawByteString batch;
      for (int k = 0; k < 10; ++k) batch += Row({IntValue(b * 10 + k)});
      if (b == 40) batch += kEnd;
      Reply(r, "QueryData", batch, r->QueryID(), r->QueryIter());
      if (b % 8 == 0) Sleep(1);
    }
    return true;
  };
  auto cx = OpenConnection();
  uint32_t autoTx = 0;
  for (int round = 0; round < 6; ++round) {
    auto q = NewQuery(cx.get(), u"\"select N from T\"");
    q->Open(autoTx);
    // Read a few rows (or all of them in the last round), then close and free mid-stream.
    const int wanted = round == 5 ? 1000 : 3 + round * 7;
    int read = 0;
    for (; read < wanted && !q->Eof(); ++read) {
      q->FieldByIndex(0)->AsInteger();
      q->Next();
    }
    if (round == 5) {
      EXPECT_EQ(read, 401);
    }
    if (round % 2 == 0) q->Close();
    q.reset();  // an open query detaches itself when freed
  }
  // The connection is freed while its last query's batches are still arriving (its flush waits
  // for them); the query outlives it and no longer touches it.
  auto q = NewQuery(cx.get(), u"\"select N from T\"");
  q->Open(autoTx);
  ASSERT_EQ(q->FieldCount(), 1);
  q->Close();
  cx.reset();
  q.reset();
}

// A query that outlives its connection object no longer reaches it: it has no connection, and a
// new connection (wherever it was allocated) can be set.
TEST_F(XKRP2PClient, QueryOutlivesItsConnection) {
  auto cx = OpenConnection();
  auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
  uint32_t autoTx = 0;
  q->Open(autoTx);
  ASSERT_EQ(q->FieldCount(), 2);
  q->Close();
  cx.reset();
  EXPECT_EQ(q->GetConnexion(), nullptr);
  EXPECT_EQ(MessageOf([&] { q->Open(autoTx); }).substr(0, 40), u"EAssertionFailed: Query Connexion not se");
  EXPECT_EQ(q->Status(), pqsClosed);
  cx = OpenConnection();
  q->SetConnexion(cx.get());
  EXPECT_EQ(q->GetConnexion(), cx.get());
  q->Open(autoTx);
  EXPECT_EQ(q->FieldByIndex(1)->AsString(), u"one");
  q->Close();
}

// Replies count only when they come over the peer connection that the client connection holds:
// another peer (a second service this process uses, say) that names the connection's handle can
// neither answer its requests nor queue errors on it.
TEST_F(XKRP2PClient, RepliesFromAnotherPeerAreDropped) {
  auto victim = OpenConnection(String(), 1.0f);
  auto other = OpenConnection();
  const uint64_t victimHandle = victim->Handle();
  const uint64_t otherHandle = other->Handle();
  Script = [&](TPOXKRRequest* r) {
    if (r->Request() == "FieldDefs" && r->ConnexionID() == victimHandle) return true;  // left to others
    if (r->Request() != "IndexDefs" || r->ConnexionID() != otherHandle) return false;
    // Sent on the other client's peer connection, naming the victim.
    auto forge = [&](const RawByteString& name, const RawByteString& data) {
      auto* reply = new TPOXKRReply;
      reply->SetConnexionID(victimHandle);
      reply->SetReply(name);
      reply->SetData(data);
      r->SendBack(reply, true);
    };
    forge("FieldDefs", "FORGED");
    forge("Exception", "EForged, injected");
    Reply(r, "IndexDefs", "own");
    return true;
  };
  String victimAnswer;
  std::thread waiting([&] { victimAnswer = MessageOf([&] { victim->FieldDefs(u"LOG"); }); });
  ASSERT_TRUE(WaitSeen("FieldDefs"));
  EXPECT_EQ(other->IndexDefs(u"LOG"), u"own");
  waiting.join();
  EXPECT_EQ(victimAnswer, u"EXKRP2PException: Timed out");
  EXPECT_EQ(victim->TableNames(false), u"LOG,NAMES");
}

// A connexion component with the middleware "P2PProxy" gets its driver connection from the pool
// and its queries run on the service (asynchronous queries: ASYNCQUERIES).
TEST_F(XKRP2PClient, ComponentsReachTheServiceThroughThePool) {
  for (const bool async : {false, true}) {
    auto connexion = std::make_unique<TXKRConnexion>(nullptr);
    connexion->SetName(u"Remote");
    connexion->SetMiddleware(u"P2PProxy");
    connexion->Params()->Add(u"P2PServer=127.0.0.1:" + IntToStr(FServer.ActualPort()));
    connexion->Params()->Add(u"P2PEncryption=none");
    connexion->Params()->Add(u"DBParams=MAIN");
    if (async) connexion->Params()->Add(u"ASYNCQUERIES=Y");
    connexion->Open();
    auto q = std::make_unique<TXKRQuery>(nullptr);
    q->SetName(u"Q");
    q->SetSQLText(u"select ID, NAME from LOG where ID>:ID");
    q->SetConnexion(connexion.get());
    q->Lock();
    q->ParamByName(u"ID")->AsInteger(0);
    q->Open();
    EXPECT_EQ(q->GetIntegerField(u"ID"), 1);
    EXPECT_EQ(q->GetStringField(u"NAME"), u"one");
    q->Next();
    EXPECT_EQ(q->GetStringField(u"NAME"), u"twö");
    q->Next();
    EXPECT_TRUE(q->Eof());
    q->Close();
    q->UnLock();
    q.reset();
    connexion.reset();
    test::SweepUnusedFamilies();
  }
  const TSeenRequest first = Seen().front();
  EXPECT_EQ(first.Name, "OpenDB");
  EXPECT_EQ(first.Data, "v3.00MAIN");
}


// The peer connection refuses a batch (a frame above the limit) while the caller's end test is
// between its look at the query and its answer: the fetch still ends with the refusal, never with
// the end of the rows (a cut result counted as whole) nor with "Query EOF reached".
std::function<void()> gEofAnswerAction;
void RunEofAnswerAction(TXKRP2PQuery*) {
  const std::function<void()> action = std::move(gEofAnswerAction);
  gEofAnswerAction = nullptr;  // once: the refusal lands in the first end test only
  if (action) action();
}

TEST_F(XKRP2PClient, FrameRefusedWhileTheEndTestAnswers) {
  struct TCase {
    const char* Name;
    bool ThroughNext;  // the first call after the first row: Next (its own end test) or Eof
  };
  const TCase cases[] = {{"the fetch loop's end test", false}, {"the next row", true}};
  FNode->SetPeerLimits(100000, kP2PDefaultSilenceTimeout);
  struct TReset {
    TShared<std::function<bool(TPOXKRRequest*)>>& S;
    TPeerToPeer& Node;
    ~TReset() {
      XKRP2PEofAnswerHook = nullptr;
      gEofAnswerAction = nullptr;
      S = nullptr;
      Node.SetPeerLimits(kP2PMaxFrameLength, kP2PDefaultSilenceTimeout);
    }
  } reset{Script, *FNode};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto cx = OpenConnection();
    TShared<uint64_t> queryID{0};
    TShared<int32_t> queryIter{0};
    Script = [&](TPOXKRRequest* r) {
      if (r->Request() == "OpenQuery") {
        queryID = r->QueryID();
        queryIter = r->QueryIter();
        Reply(r, "OpenQuery", FHeader + RawByteString(1, '\0') + Row({IntValue(1), StrValue(u"one")}), r->QueryID(),
              r->QueryIter());
        return true;
      }
      if (r->Request() == "TableNames") {  // the next batch, too long for the client
        auto* large = new TPOXKRReply;
        large->SetConnexionID(r->ConnexionID());
        large->SetQueryID(queryID.Get());
        large->SetQueryIter(queryIter.Get());
        large->SetReply("QueryData");
        large->SetData(Row({IntValue(2), StrValue(String(150000, u'x'))}));
        large->SetCompression(p2pcNone);
        r->SendBack(large, true);
        return true;
      }
      return false;
    };
    auto q = NewQuery(cx.get(), u"\"select ID, NAME from LOG\"");
    uint32_t autoTx = 0;
    q->Open(autoTx);
    ASSERT_EQ(q->FieldByIndex(0)->AsInteger(), 1);
    TXKRP2PQuery* query = q.get();
    gEofAnswerAction = [&] {
      MessageOf([&] { cx->TableNames(false); });  // ends with the lost connection
      ASSERT_TRUE(test::PumpUntil([&] { return query->Status() == pqsOpenAborted; }, 5000));
    };
    XKRP2PEofAnswerHook = RunEofAnswerAction;
    const String message = MessageOf([&] {
      if (c.ThroughNext) q->Next();
      while (!q->Eof()) q->Next();
    });
    XKRP2PEofAnswerHook = nullptr;
    EXPECT_NE(message.find(u"Input packet is too long."), String::npos) << UTF8Encode(message);
    q->Close();
  }
}

}  // namespace
}  // namespace vt
