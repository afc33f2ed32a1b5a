// The proxy service's request handling, in-process: requests are executed on a peer connection
// that was never started (a fake: its sends are read back from its output, its idle callbacks run
// when the test says, its key, mode, peer hash and machine name are set by the test), over an
// alias file of SQLite databases. Covers the opening rules (version, aliases and their access
// table, direct parameters, maintenance file), row batches per idle run, statements with the
// query log, transactions and their replies, the other handlers, the crypt rule and the end of a
// connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "Libraries/UCompressor.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/XClasses.h"
#include "Misc/USystemUtils.h"
#include "Networking/CPeerToPeer.h"
#include "XKR/UXKRAliases.h"
#include "XKR/XKR.h"
#include "XKR/XKRP2PProxyService.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

std::atomic<uint64_t> gSettingsTicks{0};
uint64_t SettingsTicks() { return gSettingsTicks += 2000; }  // every read sees the file anew
std::atomic<uint64_t> gServiceTicks{1000};
uint64_t ServiceTicks() { return gServiceTicks.load(); }

struct TReplyRecord {
  std::string Reply;
  std::string Data;
  uint64_t ConnexionID = 0;
  uint64_t QueryID = 0;
  int32_t QueryIter = 0;
};

// A peer connection that is never started: requests are executed on the test's thread, as the
// connection's thread would do it.
class TFakePeerConnection {
 public:
  TFakePeerConnection(TPeerToPeer* node, TP2PEncryptionMode mode, const RawByteString& key, const String& hash,
                      const RawByteString& machine = "client-1") {
    FConnection = new TP2PConnectionThread;
    FConnection->SetPeerToPeer(node);
    FConnection->SetEncryptionMode(mode);
    FConnection->FRawKey = key;
    FConnection->FRemotePubKeyHash = hash;
    FConnection->FRemoteAddr = u"10.0.0.7";
    FConnection->SetConnectedToMachineNameUTF8(machine);
    FConnection->AddStatus(csIdentificationSent);
    FConnection->AddStatus(csIdentificationReceived);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FConnection->AdoptSocket(fds[0]);
    FPeerFd = fds[1];
  }
  ~TFakePeerConnection() {
    End();
    ::close(FPeerFd);
  }
  // The connection ends: its destroy notifications run.
  void End() {
    if (FConnection) FConnection->Free();
    FConnection = nullptr;
  }
  TP2PConnectionThread* Connection() const { return FConnection; }
  TXKRP2PServerSideConn* Service() const { return dynamic_cast<TXKRP2PServerSideConn*>(FConnection->TagObject()); }

  void Request(const std::string& name, const RawByteString& data = {}, uint64_t queryID = 0, int32_t iter = 0,
               uint64_t connexionID = 77, const RawByteString& queryName = {}) {
    auto po = std::make_unique<TPOXKRRequest>();
    po->SetConnection(FConnection);
    po->SetConnexionID(connexionID);
    po->SetQueryID(queryID);
    po->SetQueryIter(iter);
    po->SetQueryName(queryName);
    po->SetRequest(name);
    po->SetData(data);
    po.release()->Execute();  // frees it
  }
  // Every packet sent since the last call.
  std::vector<TReplyRecord> Replies() {
    std::vector<TReplyRecord> out;
    for (;;) {
      const RawByteString batch = FConnection->TakeOutputBatch();
      if (batch.empty()) break;
      size_t at = 0;
      while (at + 4 <= batch.size()) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(batch[at + static_cast<size_t>(i)])) << (8 * i);
        const RawByteString payload = UnscrambleFrame(batch.substr(at + 4, n));
        at += 4 + n;
        TStringStream stream(DeCompressString(payload, 0));
        TBinaryReader reader(&stream, 4096);
        EXPECT_EQ(reader.ReadDataString(u"ClassName"), "TPOXKRReply");
        TPOXKRReply reply;
        reply.ReadFromFiler(&reader);
        out.push_back({reply.Reply(), reply.Data(), reply.ConnexionID(), reply.QueryID(), reply.QueryIter()});
      }
    }
    return out;
  }
  // The only reply, or an empty record when there is not exactly one.
  TReplyRecord Only() {
    const std::vector<TReplyRecord> all = Replies();
    EXPECT_EQ(all.size(), 1u);
    return all.size() == 1 ? all[0] : TReplyRecord{};
  }
  bool RunIdle() { return FConnection->ExecuteIdleEvents(); }

 private:
  TP2PConnectionThread* FConnection = nullptr;
  int FPeerFd = -1;
};

std::string ExceptionHead(const TReplyRecord& r) {
  if (r.Reply != "Exception") return "<" + r.Reply + ">";
  return r.Data.substr(0, r.Data.find('\n'));
}

RawByteString RequestData(const String& sql, std::vector<TXKRP2PParam*> params = {}, uint32_t maxRowCount = 0,
                          bool bypass = false) {
  struct TFreed {
    std::vector<TXKRP2PParam*>& Params;
    ~TFreed() {
      for (TXKRP2PParam* p : Params) delete p;
    }
  } freed{params};
  return BuildRequestData(sql, params, 0, maxRowCount, bypass);
}

TXKRP2PParam* IntParam(const String& name, int32_t value) {
  auto p = std::make_unique<TXKRP2PParam>(name);
  p->SetAsInteger(value);
  return p.release();
}

// The rows of a row stream (header, 0, blocks) as "a|b|c" lines.
std::vector<std::string> DecodeRows(const std::string& stream, TXKRFieldFormat format) {
  const size_t zero = stream.find('\0');
  const std::vector<TXKRColumnInfo> columns = ParseRowStreamHeader(stream.substr(0, zero));
  std::vector<std::unique_ptr<TXKRP2PField>> fields;
  for (const TXKRColumnInfo& c : columns) fields.emplace_back(NewXKRP2PField(c.Name, c.DataType, format));
  TStringStream in(stream.substr(zero + 1));
  std::vector<std::string> rows;
  for (;;) {
    uint8_t mark = 0;
    in.ReadBuffer(&mark, 1);
    if (mark == 0xFF) break;
    std::string line;
    for (auto& f : fields) {
      f->ReadFromStream(&in);
      if (!line.empty()) line += "|";
      line += f->IsNull() ? "" : UTF8Encode(f->AsString());
    }
    rows.push_back(line);
  }
  EXPECT_EQ(in.Position() + 3, in.Size()) << "the end mark closes the stream";
  return rows;
}

// Driver connections of the peer's database that are made and not back in the pool: between
// requests, outside a transaction, no thread holds one (a connection lost on the way stays
// counted by its family for ever).
int32_t HeldConnections(TFakePeerConnection& p) {
  TXKRConnexion* connexion = p.Service() ? p.Service()->Connexion() : nullptr;
  TCustomXKRConnectionFamily* family = connexion ? connexion->ConnexionFamily() : nullptr;
  return family ? family->ConnectionCount() - family->AvailableCount() : 0;
}

class ProxyServiceDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    InitXKRP2PProxyService();
    SetSettingsTickSource(&SettingsTicks);
    SetXKRP2PServiceTickSource(&ServiceTicks);
    SetXKRP2PMaintenanceFileName(FDir.FileW("proxycriticalstop.txt"));
    FMain = FDir.File("main.db");
    FOther = FDir.File("other.db");
    test::RunSqlite3(FMain,
                     "create table LOG(id integer primary key, msg text, n integer);"
                     "insert into LOG values(1,'one',10);insert into LOG values(2,'deux é',20);"
                     "insert into LOG values(3,null,30);create table EMPTY(id integer primary key, v text);");
    test::RunSqlite3(FOther, "create table T(id integer primary key);");
    const std::string aliases = FDir.File("XKRAliases.ini");
    test::WriteFileBytes(aliases, "[Main]\r\nMIDDLEWARE=SQLite3\r\nDB_NAME=" + FMain +
                                      "\r\nPASSWORD=topsecret\r\nQueryLogDB=main\r\n"
                                      "[Other]\r\nMIDDLEWARE=SQLite3\r\nDB_NAME=" + FOther + "\r\n");
    ::chmod(aliases.c_str(), 0600);
    WriteSetting(u"XKRAliases", u"Path", UTF8Decode(FDir.Path()));
    WriteSetting(u"P2PAliasAccess", u"Main", u"*");
    WriteSetting(u"P2PAliasAccess", u"Other", u"HASH-A, hash-b");
    WriteSetting(u"P2P", u"Forwarding", u"");
    FreeAliases();
    FNode = std::make_unique<TPeerToPeer>(nullptr);
    FNode->SetMachineName(u"Service");
  }
  void TearDown() override {
    FPeers.clear();
    FNode.reset();
    SetQueryLogWriter(nullptr);
    FreeAliases();
    for (const char16_t* key : {u"Main", u"Other"}) WriteSetting(u"P2PAliasAccess", key, u"");
    WriteSetting(u"XKRAliases", u"Path", u"");
    WriteSetting(u"P2P", u"Forwarding", u"");
    SetSettingsTickSource(nullptr);
    SetXKRP2PServiceTickSource(nullptr);
    SetXKRP2PMaintenanceFileName(String());
    FiniXKRP2PProxyService();
  }
  TFakePeerConnection& Peer(TP2PEncryptionMode mode = emECC_AES, const RawByteString& key = "k",
                            const String& hash = u"HASH-Z") {
    FPeers.push_back(std::make_unique<TFakePeerConnection>(FNode.get(), mode, key, hash));
    return *FPeers.back();
  }
  // A peer whose "OpenDB" of that data succeeded.
  TFakePeerConnection& Opened(const RawByteString& data = "v3.00Main", const String& hash = u"HASH-Z") {
    TFakePeerConnection& p = Peer(emECC_AES, "k", hash);
    p.Request("OpenDB", data);
    const TReplyRecord r = p.Only();
    EXPECT_EQ(r.Reply, "OpenDB") << r.Data;
    EXPECT_EQ(r.Data, "v3.00");
    return p;
  }

  test::TTempDir FDir;
  std::string FMain, FOther;
  std::unique_ptr<TPeerToPeer> FNode;
  std::vector<std::unique_ptr<TFakePeerConnection>> FPeers;
};

TEST_F(ProxyServiceDispatch, ConnectionLessRequests) {
  TFakePeerConnection& p = Peer(emECC_AES, "k", u"HASH-B");
  p.Request("ServerVersion", {}, 0, 0, 0);
  TReplyRecord r = p.Only();
  EXPECT_EQ(r.Reply, "ServerVersion");
  EXPECT_EQ(r.Data, "v3.00");
  EXPECT_EQ(p.Connection()->TagObject(), nullptr) << "no service-side connection for it";

  // Only the aliases this peer may open, passwords masked.
  p.Request("XKRAliases", {}, 0, 0, 0);
  TXStringList items;
  items.SetCommaText(UTF8Decode(p.Only().Data));
  ASSERT_EQ(items.Count(), 2);
  TXStringList main;
  main.SetCommaText(items.GetValue(u"Main"));
  EXPECT_EQ(main.GetValue(u"PASSWORD"), u"######");
  EXPECT_EQ(main.GetValue(u"DB_NAME"), UTF8Decode(FMain));
  TFakePeerConnection& stranger = Peer(emECC_AES, "k", u"HASH-C");
  stranger.Request("XKRAliases", {}, 0, 0, 0);
  items.SetCommaText(UTF8Decode(stranger.Only().Data));
  ASSERT_EQ(items.Count(), 1);
  EXPECT_EQ(items.Names(0), u"Main");

  // With a connection handle: no answer; unknown and empty names: none either.
  for (const char* name : {"ServerVersion", "XKRAliases", "NoSuchRequest", ""}) p.Request(name);
  EXPECT_TRUE(p.Replies().empty());
}

TEST_F(ProxyServiceDispatch, OpenDBRules) {
  struct Case {
    const char* data;
    const char* hash;
    const char* forwarding;
    std::string result;  // the reply "OpenDB" or the exception's first line
  };
  const std::string direct = "MIDDLEWARE=SQLite3,DB_NAME=" + FOther;
  const Case cases[] = {
      {"v2.00Main", "", "", "OpenDB"},
      {"v3.00main,P2PCompression=High", "", "", "OpenDB"},
      {"v3.01Main", "", "", "EXKRP2PException, Incompatible P2PProxy version."},
      {"x3.00Main", "", "", "EXKRP2PException, Incompatible P2PProxy version."},
      {"v2.00", "", "", "EXKRP2PException, Empty params"},
      {"v3.00Nope", "", "", "EXKRP2PException, Unknown XKR alias name \"Nope\""},
      {"v3.00Other", "HASH-Z", "", "EXKRP2PException, Unknown XKR alias name \"Other\""},
      {"v3.00Other", "hash-a", "", "OpenDB"},
      {"v3.00Other", "HASH-B", "", "OpenDB"},
      {"v1.04", "", "Y", "EXKRP2PException, Empty params"},
  };
  for (const Case& c : cases) {
    TFakePeerConnection& p = Peer(emECC_AES, "k", UTF8Decode(c.hash));
    WriteSetting(u"P2P", u"Forwarding", UTF8Decode(c.forwarding));
    p.Request("OpenDB", c.data);
    const TReplyRecord r = p.Only();
    EXPECT_EQ(r.Reply == "OpenDB" ? r.Reply : ExceptionHead(r), c.result) << c.data;
    EXPECT_EQ(r.ConnexionID, 77u);
  }
  // Direct parameters: refused unless Forwarding is set true.
  for (const char* forwarding : {"", "N", "Y"}) {
    WriteSetting(u"P2P", u"Forwarding", UTF8Decode(forwarding));
    test::TLogCapture log;
    TFakePeerConnection& p = Peer();
    p.Request("OpenDB", "v1.04" + direct + ",PASSWORD=pw1");
    const TReplyRecord r = p.Only();
    if (std::string(forwarding) == "Y") {
      EXPECT_EQ(r.Reply, "OpenDB");
      EXPECT_EQ(p.Service()->ClientVersion(), 260);
      EXPECT_EQ(p.Service()->XKRFieldFormat(), xkrffANSI);
      EXPECT_EQ(p.Service()->P2PCompression(), p2pcFast);
      EXPECT_TRUE(log.Contains(u"\"client-1\"")) << "the direct open names the peer";
      EXPECT_FALSE(log.Contains(u"pw1"));
    } else {
      EXPECT_EQ(ExceptionHead(r), "Exception, P2P Via Forwarding not allowed");
    }
  }
  // 512 and Unicode strings from an alias; the client's password replaces the alias's.
  TFakePeerConnection& p = Opened("v2.00Main,PASSWORD=other,P2PCompression=none");
  EXPECT_EQ(p.Service()->ClientVersion(), 512);
  EXPECT_EQ(p.Service()->XKRFieldFormat(), xkrffUnicode);
  EXPECT_EQ(p.Service()->P2PCompression(), p2pcNone);
  EXPECT_EQ(p.Service()->Connexion()->Params()->GetValue(u"PASSWORD"), u"other");
  EXPECT_EQ(p.Service()->Connexion()->Params()->IndexOfName(u"P2PCompression"), -1);
  // A second open on the same peer connection is refused.
  p.Request("OpenDB", "v3.00Main");
  EXPECT_NE(ExceptionHead(p.Only()).find("Assertion failure"), std::string::npos);
  // Nothing before an open.
  TFakePeerConnection& early = Peer();
  early.Request("DBEngine");
  EXPECT_EQ(ExceptionHead(early.Only()), "EXKRP2PException, XKR not connected.");
}

// A settings file that other users can write grants nothing: its "Forwarding=Y" and its alias
// access lines are not taken, so direct parameters and the listed alias are both refused.
TEST_F(ProxyServiceDispatch, PlantedSettingsFileGrantsNothing) {
  WriteSetting(u"P2P", u"Forwarding", u"Y");
  const std::string settings = UTF8Encode(GetSettingsFileName());
  struct stat before {};
  ASSERT_EQ(::stat(settings.c_str(), &before), 0);
  ::chmod(settings.c_str(), 0666);
  test::TLogCapture log;
  TFakePeerConnection& direct = Peer();
  direct.Request("OpenDB", "v3.00MIDDLEWARE=SQLite3,DB_NAME=" + FOther);
  EXPECT_EQ(ExceptionHead(direct.Only()), "Exception, P2P Via Forwarding not allowed");
  TFakePeerConnection& alias = Peer();
  alias.Request("OpenDB", "v3.00Main");
  EXPECT_EQ(ExceptionHead(alias.Only()), "EXKRP2PException, Unknown XKR alias name \"Main\"");
  EXPECT_TRUE(log.Contains(u"can be written by other users"));
  ::chmod(settings.c_str(), before.st_mode & 07777);
  Opened("v3.00MIDDLEWARE=SQLite3,DB_NAME=" + FOther);
}

TEST_F(ProxyServiceDispatch, MaintenanceFileRefusesOpens) {
  const std::string file = FDir.File("proxycriticalstop.txt");
  test::WriteFileBytes(file, "back at noon");
  gServiceTicks = 10000;
  TFakePeerConnection& refused = Peer();
  refused.Request("OpenDB", "v3.00Main");
  EXPECT_EQ(refused.Only().Data.substr(0, 62), "EXKRP2PException, Connexion impossible, maintenance en cours :");
  gServiceTicks = 10001;
  TFakePeerConnection& again = Peer();
  again.Request("OpenDB", "v3.00Main");
  EXPECT_NE(again.Only().Data.find("en cours :\r\nback at noon\n"), std::string::npos) << "looked for at every open";
  std::remove(file.c_str());
  gServiceTicks = 10002;
  Opened();
  // Within 3 s of a check that found none, a new file is not noticed yet.
  test::WriteFileBytes(file, "again");
  gServiceTicks = 13002;
  Opened();
  gServiceTicks = 13003;
  TFakePeerConnection& later = Peer();
  later.Request("OpenDB", "v3.00Main");
  EXPECT_EQ(ExceptionHead(later.Only()), "EXKRP2PException, Connexion impossible, maintenance en cours :\r");
  std::remove(file.c_str());
}

TEST_F(ProxyServiceDispatch, RowsGoOutOneBatchPerIdleRun) {
  // 300 rows of about 2 KiB: about 128 rows per batch.
  std::string sql = "create table BIG(id integer primary key, v text);";
  sql += "with recursive c(x) as (select 1 union all select x+1 from c where x<300) "
         "insert into BIG select x, printf('%.2000c', 'a') || x from c;";
  test::RunSqlite3(FMain, sql);
  TFakePeerConnection& p = Opened();
  p.Request("OpenQuery", RequestData(u"select id, v from BIG order by id"), 5, 9, 77, "Grid");
  std::vector<TReplyRecord> replies = p.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Reply, "OpenQuery");
  EXPECT_EQ(replies[0].QueryID, 5u);
  EXPECT_EQ(replies[0].QueryIter, 9);
  std::string stream = replies[0].Data;
  EXPECT_EQ(stream.substr(0, stream.find('\0')), "id=7,v=1");
  int batches = 1;
  while (p.Service()->ActiveQueryCount() > 0) {
    ASSERT_TRUE(p.RunIdle());
    replies = p.Replies();
    ASSERT_EQ(replies.size(), 1u) << "one batch per idle run";
    EXPECT_EQ(replies[0].Reply, "QueryData");
    if (p.Service()->ActiveQueryCount() > 0) {
      EXPECT_GE(replies[0].Data.size(), 262144u);
    }
    stream += replies[0].Data;
    ++batches;
    ASSERT_LT(batches, 10);
  }
  EXPECT_EQ(batches, 3);
  EXPECT_FALSE(p.RunIdle()) << "no callback once the result is done";
  const std::vector<std::string> rows = DecodeRows(stream, xkrffUnicode);
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[299], "300|" + std::string(2000, 'a') + "300");
  EXPECT_EQ(p.Service()->AvailableQueryCount(), 1) << "the query went back into the pool";

  // MaxRowCount, an empty result, and strings in the 8-bit form for a client below 512.
  p.Request("OpenQuery", RequestData(u"select id, msg from LOG order by id", {}, 2), 6, 1);
  EXPECT_EQ(DecodeRows(p.Only().Data, xkrffUnicode), (std::vector<std::string>{"1|one", "2|deux é"}));
  p.Request("OpenQuery", RequestData(u"select * from EMPTY"), 7, 1);
  EXPECT_EQ(p.Only().Data, std::string("id=7,v=1") + '\0' + "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(p.Service()->ActiveQueryCount(), 0);
  TFakePeerConnection& old = Opened("v1.04Main");
  old.Request("OpenQuery", RequestData(u"select msg from LOG where id=2"), 1, 1);
  EXPECT_EQ(DecodeRows(old.Only().Data, xkrffANSI), (std::vector<std::string>{"deux é"}));
}

// A row that a reply frame cannot hold (the peer would refuse the frame and end the connection)
// ends its query with an "Exception" reply naming the row and the limit, in the first batch as in
// a later one (sent from the idle callback); the peer connection goes on.
TEST_F(ProxyServiceDispatch, RowLargerThanAFrameIsAnError) {
  test::RunSqlite3(FMain,
                   "create table BIG(id integer primary key, v blob);"
                   "with recursive c(x) as (select 1 union all select x+1 from c where x<150) "
                   "insert into BIG select x, cast(printf('%.2000c', 'c') as blob) from c;"
                   "insert into BIG values(151, randomblob(600000));");
  TFakePeerConnection& p = Opened();
  p.Connection()->SetMaxFrameLength(400000);
  const std::string limit = "a reply to the peer holds at most " +
                            std::to_string(400000 - TServerSideQueryContainer::kReplyFrameOverheadBytes);
  p.Request("OpenQuery", RequestData(u"select v from BIG where id > 150"), 5, 1);
  TReplyRecord r = p.Only();
  EXPECT_EQ(r.Reply, "Exception");
  EXPECT_EQ(r.QueryID, 5u);
  EXPECT_NE(r.Data.find("Row 1 of the result takes 600"), std::string::npos) << ExceptionHead(r);
  EXPECT_NE(r.Data.find(limit), std::string::npos) << ExceptionHead(r);
  EXPECT_EQ(p.Service()->ActiveQueryCount(), 0);

  p.Request("OpenQuery", RequestData(u"select v from BIG order by id"), 6, 1);
  EXPECT_EQ(p.Only().Reply, "OpenQuery");
  ASSERT_TRUE(p.RunIdle());
  r = p.Only();
  EXPECT_EQ(r.Reply, "Exception");
  EXPECT_EQ(r.QueryID, 6u);
  EXPECT_NE(r.Data.find("Row 151 of the result takes"), std::string::npos) << ExceptionHead(r);
  EXPECT_NE(r.Data.find("select v from BIG order by id"), std::string::npos) << "the error names the query";
  EXPECT_EQ(p.Service()->ActiveQueryCount(), 0);
  EXPECT_FALSE(p.RunIdle()) << "the query's callback is gone";
  EXPECT_FALSE(p.Connection()->Terminated());
  p.Request("DBEngine");
  EXPECT_EQ(p.Only().Data, "SQLite");
}

// A peer's text without a statement (empty, blank, a comment) gets the driver's error in an
// "Exception" reply, as a query or as a statement; the service and the peer connection go on.
TEST_F(ProxyServiceDispatch, TextsWithoutAStatementAreErrors) {
  TFakePeerConnection& p = Opened();
  uint64_t id = 10;
  for (const char16_t* text : {u"", u"   ", u"-- nothing"}) {
    SCOPED_TRACE(UTF8Encode(text));
    for (const char* request : {"OpenQuery", "ExecSQL"}) {
      p.Request(request, RequestData(text), ++id, 1);
      const TReplyRecord r = p.Only();
      EXPECT_EQ(r.Reply, "Exception") << request;
      EXPECT_EQ(r.QueryID, id) << request;
      EXPECT_NE(r.Data.find("Error while preparing query: not an error"), std::string::npos) << ExceptionHead(r);
    }
  }
  EXPECT_EQ(p.Service()->ActiveQueryCount(), 0);
  EXPECT_FALSE(p.Connection()->Terminated());
  p.Request("OpenQuery", RequestData(u"select count(*) from LOG"), ++id, 1);
  EXPECT_EQ(DecodeRows(p.Only().Data, xkrffUnicode), (std::vector<std::string>{"3"}));
}

TEST_F(ProxyServiceDispatch, CloseQueryMidStream) {
  test::RunSqlite3(FMain,
                   "create table BIG(id integer primary key, v text);"
                   "with recursive c(x) as (select 1 union all select x+1 from c where x<300) "
                   "insert into BIG select x, printf('%.2000c', 'b') from c;");
  TFakePeerConnection& p = Opened();
  p.Request("OpenQuery", RequestData(u"select * from BIG"), 5, 1);
  EXPECT_EQ(p.Only().Reply, "OpenQuery");
  p.Request("CloseQuery", {}, 99);  // no such query: nothing
  EXPECT_EQ(p.Service()->ActiveQueryCount(), 1);
  p.Request("CloseQuery", {}, 5);
  EXPECT_EQ(p.Service()->ActiveQueryCount(), 0);
  EXPECT_FALSE(p.RunIdle());
  EXPECT_TRUE(p.Replies().empty());
  // The query was closed and went back to the pool: the next one reuses it.
  p.Request("OpenQuery", RequestData(u"select count(*) from BIG"), 6, 1);
  EXPECT_EQ(DecodeRows(p.Only().Data, xkrffUnicode), (std::vector<std::string>{"300"}));
  EXPECT_EQ(p.Service()->AvailableQueryCount(), 1);
}

TEST_F(ProxyServiceDispatch, StatementsFeedTheQueryLog) {
  const std::string logFile = FDir.File("ql.db");
  auto writer = std::make_unique<TDataBaseLoggerThread>(logFile, false);
  SetQueryLogWriter(writer.get());
  TFakePeerConnection& p = Opened();
  EXPECT_EQ(p.Service()->QueryLogHelper().QueryLogDB, u"main");

  p.Request("StartTrans");
  EXPECT_EQ(p.Only().Reply, "StartTrans");
  EXPECT_TRUE(p.Service()->InTransaction());
  EXPECT_GT(p.Service()->CurrentTransactionIterator(), 0);
  p.Request("ExecSQL", RequestData(u"update LOG set n=n+1 where id in (1,2)"), 3, 4);
  TReplyRecord r = p.Only();
  EXPECT_EQ(r.Reply, "ExecSQL");
  EXPECT_EQ(r.QueryID, 3u);
  EXPECT_EQ(r.QueryIter, 4);
  EXPECT_EQ(r.Data, "");
  p.Request("ExecSQL", RequestData(u"update LOG set n=0 where id=:id", {IntParam(u"id", 3)}), 3, 5);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  // A failing statement: an exception with the query handle, no acknowledgement, nothing logged.
  p.Request("ExecSQL", RequestData(u"update NOPE set n=1 where id=7", {IntParam(u"x", 5)}), 4, 6, 77, "Saver");
  r = p.Only();
  EXPECT_EQ(r.Reply, "Exception");
  EXPECT_EQ(r.QueryID, 4u);
  EXPECT_EQ(r.QueryIter, 0);
  EXPECT_EQ(r.Data.rfind("EXKRP2PRemoteException, ", 0), 0u) << r.Data;
  EXPECT_NE(r.Data.find("\r\nSaver: <<update NOPE set n=1 where id=7>>\r\n"), std::string::npos) << r.Data;
  // A statement the client keeps out of the log.
  p.Request("ExecSQL", RequestData(u"delete from LOG where id=3", {}, 0, true), 3, 7);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  p.Request("Commit");
  EXPECT_EQ(p.Only().Reply, "Commit");
  EXPECT_FALSE(p.Service()->InTransaction());
  p.Request("QueryLogDB");
  EXPECT_EQ(p.Only().Data, "main");
  writer->Stop();
  SetQueryLogWriter(nullptr);
  EXPECT_EQ(test::RunSqlite3(logFile, "select T.ID > 0, T.NB_QUERIES from TRANSACTIONS T"), "1|3\n");
  EXPECT_EQ(test::RunSqlite3(logFile, "select D.NAME, N.NAME, Q.OP, Q.OP_ID, Q.TRANS_ID = T.ID from QUERIES Q join NAMES N on N.ID=Q.TBL_ID "
                                     "join NAMES D on D.ID=Q.DB_ID join TRANSACTIONS T order by Q.ROWID"),
            "MAIN|LOG|1|2|1\nMAIN|LOG|1|1|1\nMAIN|LOG|1|3|1\n");
  EXPECT_EQ(test::RunSqlite3(FMain, "select id, n from LOG order by id"), "1|11\n2|21\n");
}

// The look-up of the rows a statement touches sees what the statement will touch: a blob
// compared in the WHERE clause is still there for it (the received blobs are dropped only after
// the look-up), and a pooled query keeps no row limit of an earlier result; so the journal names
// the rows that really changed.
TEST_F(ProxyServiceDispatch, LookupFindsEveryRowTheStatementChanges) {
  test::RunSqlite3(FMain, "create table B(id integer primary key, data blob);"
                          "insert into B values(1, x'01');insert into B values(2, x'');insert into B values(3, x'02');"
                          "insert into B values(4, x'01');");
  const std::string logFile = FDir.File("ql.db");
  auto writer = std::make_unique<TDataBaseLoggerThread>(logFile, false);
  SetQueryLogWriter(writer.get());
  TFakePeerConnection& p = Opened();
  auto blob = [](const char* name, const RawByteString& bytes) {
    auto* param = new TXKRP2PParam(UTF8Decode(name));
    param->SetAsBlob(bytes);
    return param;
  };
  p.Request("ExecSQL", RequestData(u"update B set data=x'09' where data=:d", {blob("d", "\x01")}), 3, 1);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  p.Request("ExecSQL", RequestData(u"delete from B where data=:d", {blob("d", "\x02")}), 3, 2);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  // A look-up on a pooled query that last served a result cut at one row still reads every row.
  test::RunSqlite3(FMain, "create table BIG(id integer primary key, v text);"
                          "with recursive c(x) as (select 1 union all select x+1 from c where x<300) "
                          "insert into BIG select x, printf('%.2000c', 'a') from c;");
  p.Request("OpenQuery", RequestData(u"select * from BIG"), 5, 1);  // stays open: its rows take batches
  EXPECT_EQ(p.Only().Reply, "OpenQuery");
  p.Request("OpenQuery", RequestData(u"select id from LOG", {}, 1), 6, 1);
  EXPECT_EQ(DecodeRows(p.Only().Data, xkrffUnicode), (std::vector<std::string>{"1"}));
  p.Request("CloseQuery", {}, 5);
  ASSERT_EQ(p.Service()->AvailableQueryCount(), 2);
  p.Request("ExecSQL", RequestData(u"update LOG set n=n+1 where n>0"), 3, 3);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  writer->Stop();
  SetQueryLogWriter(nullptr);
  EXPECT_EQ(test::RunSqlite3(FMain, "select id, hex(data) from B order by id"), "1|09\n2|\n4|09\n");
  EXPECT_EQ(test::RunSqlite3(logFile, "select Q.OP, Q.OP_ID from QUERIES Q order by Q.ROWID"),
            "1|1\n1|4\n2|3\n1|1\n1|2\n1|3\n");
}

// A peer's SQL runs on the database it opened and reaches no other file: attaching one (the
// alias's own files included), VACUUM INTO a new file and loading an extension are refused, on an
// alias and on direct parameters whose PEER_CONFINED=N the service overrides. Its own statements
// still run.
TEST_F(ProxyServiceDispatch, PeerSQLReachesNoOtherFile) {
  const std::string copy = FDir.File("copy.db");
  const std::string planted = FDir.File("planted.db");
  WriteSetting(u"P2P", u"Forwarding", u"Y");
  const RawByteString direct = "v3.00MIDDLEWARE=SQLite3,DB_NAME=" + FMain + ",PEER_CONFINED=N";
  for (const RawByteString& open : {RawByteString("v3.00Main"), direct}) {
    TFakePeerConnection& p = Opened(open);
    EXPECT_EQ(p.Service()->Connexion()->Params()->GetValue(u"PEER_CONFINED"), u"Y");
    const struct {
      const char* request;
      std::string sql;
    } attacks[] = {
        {"ExecSQL", "attach database '" + FOther + "' as other"},
        {"ExecSQL", "attach database '" + planted + "' as planted"},
        {"ExecSQL", "vacuum into '" + copy + "'"},
        {"OpenQuery", "select load_extension('libm.so.6')"},
    };
    for (const auto& a : attacks) {
      p.Request(a.request, RequestData(UTF8Decode(a.sql)), 5, 1);
      const TReplyRecord r = p.Only();
      EXPECT_EQ(r.Reply, "Exception") << a.sql;
      EXPECT_EQ(r.Data.rfind("EXKRP2PRemoteException, ", 0), 0u) << r.Data;
    }
    EXPECT_FALSE(test::FileExistsAt(copy));
    EXPECT_FALSE(test::FileExistsAt(planted));
    p.Request("ExecSQL", RequestData(u"update LOG set n=n+1 where id=1"), 6, 2);
    EXPECT_EQ(p.Only().Reply, "ExecSQL");
  }
  EXPECT_EQ(test::RunSqlite3(FMain, "select n from LOG where id=1"), "12\n");
}

// A peer's first request makes its service-side connection. With an allocation of that refused, the
// request raises the out-of-memory error and nothing is left that names the freed object (the
// peer's tag and destroy notification, the registry of live connections); the peer's next request
// is served, and its end frees what that one made.
TEST_F(ProxyServiceDispatch, ANewServiceSideConnectionUnderARefusedAllocation) {
  const int live = XKRP2PServiceTotals().LiveConnections;
  int kept = 0;  // peers whose service-side connection was made and is still alive
  TFakePeerConnection* p = nullptr;
  // A request without a reply, on a query that does not exist: the road is the construction.
  const auto request = [&] { p->Request("CloseQuery", {}, 5); };
  const auto check = [&](const test::TSweepRun& run) {
    if (!run.Error) return;
    EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
    EXPECT_EQ(p->Connection()->TagObject(), nullptr);
    EXPECT_EQ(XKRP2PServiceTotals().LiveConnections, live + kept);
  };
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [&] {
    if (p) p->End();
    p = &Peer();
  };
  test::SweepFailurePoints(request, check, options);
  p->End();

  // The registry's list grows now and then, never in the sweep's failing runs (its plain run made
  // the room they use). Peers are added one by one, each with the allocation after a construction's
  // usual ones refused, until one meets the list's growth.
  const auto allocationsOfOne = [&] {
    p = &Peer();
    test::TAllocationFaults counting;
    request();
    ++kept;
    return counting.Count();
  };
  const int usual = std::min(allocationsOfOne(), allocationsOfOne());  // two in a row grow once at most
  bool met = false;
  for (int i = 0; i < 100 && !met; ++i) {
    p = &Peer();
    test::TSweepRun run;
    {
      test::TAllocationFaults faults(usual + 1);
      try {
        request();
      } catch (...) {
        run.Error = std::current_exception();
      }
      met = faults.Fired();
    }
    if (!met) {
      ++kept;
      continue;
    }
    ASSERT_TRUE(run.Error) << "a refused growth of the registry is not absorbed";
    check(run);
    request();
    EXPECT_EQ(XKRP2PServiceTotals().LiveConnections, live + kept + 1);
  }
  FPeers.clear();
  EXPECT_EQ(XKRP2PServiceTotals().LiveConnections, live);
  // Tests of this program that ran before may have grown the list far beyond (ctest runs each
  // test in a process of its own, where the list starts empty).
  if (!met) GTEST_SKIP() << "no growth of the registry's list within 100 connections";
}

// A request with memory refused at each of its allocations: the service answers (its reply, or an
// "Exception" reply naming the refusal), or the request's error ends it as it would end the peer
// connection's packet; no transaction or row set stays behind, no driver connection stays held,
// the database is whole, and the peer's next request is served. Under AddressSanitizer this is
// also the sweep of what the replies allocate.
TEST_F(ProxyServiceDispatch, RequestsUnderARefusedAllocation) {
  TFakePeerConnection& p = Opened();
  struct Case {
    std::string what;
    std::function<void()> before, request;
  };
  // The requests' bytes are the client's: made before any allocation is refused.
  const RawByteString rows = RequestData(u"select id, msg from LOG where id < :id", {IntParam(u"id", 3)});
  const RawByteString change = RequestData(u"update LOG set n = n + 1 where id = 2");
  std::vector<Case> cases = {
      {"row set", [] {}, [&] { p.Request("OpenQuery", rows, 5, 1); }},
      {"commit",
       [&] {
         p.Request("StartTrans");
         p.Request("ExecSQL", change, 8, 1);
       },
       [&] { p.Request("Commit"); }},
  };
  // The other requests, each answered by one simple reply; the first two need no connection.
  struct Simple {
    const char* request;
    const char* data;
    uint64_t connexionID;
  };
  for (const Simple& r : {Simple{"ServerVersion", "", 0}, Simple{"XKRAliases", "", 0}, Simple{"DBEngine", "", 77},
                          Simple{"DBLocationString", "", 77}, Simple{"TableNames", "N", 77},
                          Simple{"FieldDefs", "LOG", 77}, Simple{"IndexDefs", "LOG", 77},
                          Simple{"PrimaryKeyDef", "LOG", 77}, Simple{"SequenceNames", "N", 77},
                          Simple{"QueryLogDB", "", 77}, Simple{"CryptEncrypt", "plain", 77},
                          Simple{"CloseQuery", "", 77}, Simple{"SavePoint", "", 77}, Simple{"StartTransRO", "", 77}})
    cases.push_back({r.request,
                     [&p, r] {
                       if (std::string(r.request) == "SavePoint") p.Request("StartTrans");  // needs one
                     },
                     [&p, r] { p.Request(r.request, r.data, 0, 0, r.connexionID); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto settle = [&] {
      while (p.Service()->ActiveQueryCount() > 0 && p.RunIdle()) p.Replies();
      if (p.Service()->InTransaction()) p.Request("RollBack");
      p.Replies();
    };
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    options.Prepare = [&] {
      settle();
      c.before();
      p.Replies();
    };
    test::SweepFailurePoints(c.request, [&](const test::TSweepRun& run) {
      if (run.Error) {
        EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
      }
      for (const TReplyRecord& r : p.Replies())
        if (r.Reply == "Exception") {
          EXPECT_TRUE(r.Data.find("bad_alloc") != std::string::npos || r.Data.find("Out of memory") != std::string::npos)
              << ExceptionHead(r);
        }
      settle();
      EXPECT_EQ(p.Service()->ActiveQueryCount(), 0);
      EXPECT_FALSE(p.Service()->InTransaction());
      EXPECT_EQ(HeldConnections(p), 0);
    }, options);
    settle();
    EXPECT_EQ(test::RunSqlite3(FMain, "pragma integrity_check"), "ok\n");
  }
  p.Request("OpenQuery", RequestData(u"select count(*) from LOG"), 9, 1);
  EXPECT_EQ(DecodeRows(p.Only().Data, xkrffUnicode), (std::vector<std::string>{"3"}));
}

// What the error log was handed, for the test that runs (tests run one at a time).
std::vector<std::string>& LoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}
void RecordLogLine(const String& entryClass, const String& summary, const String& details) {
  LoggedLines().push_back(UTF8Encode(entryClass + u": " + summary + u" " + details));
}

// Memory refused where a connection does things for the first time (its first query is made, locked
// and listed, its query pool and active list first grow, its database connexion first lists a
// driver connection and a transaction), and in the idle run that sends the last batch of a row set
// and releases its query: the request raises the out-of-memory error or answers with it, no query
// stays active, every driver connection is back in its pool, and no release runs twice (a fetch
// that ended its result has freed its container, also when the release raised).
TEST_F(ProxyServiceDispatch, FirstUsesAndTheLastBatchUnderARefusedAllocation) {
  std::string big = "create table BIG(id integer primary key, v text);";
  big += "with recursive c(x) as (select 1 union all select x+1 from c where x<200) "
         "insert into BIG select x, printf('%.2000c', 'b') || x from c;";
  test::RunSqlite3(FMain, big);
  const RawByteString rows = RequestData(u"select id, v from BIG order by id");
  const RawByteString small = RequestData(u"select id, msg from LOG order by id");
  TFakePeerConnection* p = nullptr;
  struct Case {
    const char* what;
    std::function<void()> before, road;
  };
  const Case cases[] = {
      {"the opening of a new connection", [&] { p = &Peer(); }, [&] { p->Request("OpenDB", "v3.00Main"); }},
      {"a row set on a new connection", [&] { p = &Opened(); }, [&] { p->Request("OpenQuery", small, 5, 1); }},
      {"a transaction on a new connection", [&] { p = &Opened(); }, [&] { p->Request("StartTrans"); }},
      {"the first batch of a long row set", [&] { p = &Opened(); }, [&] { p->Request("OpenQuery", rows, 5, 1); }},
      {"the last batch of a row set",
       [&] {
         p = &Opened();
         p->Request("OpenQuery", rows, 5, 1);
         EXPECT_EQ(p->Only().Reply, "OpenQuery");
       },
       [&] { p->RunIdle(); }},
  };
  // The client reads a row set to its end, and ends a transaction that was started, as a client
  // would after its reply.
  const auto settle = [&] {
    if (!p || !p->Service()) return;
    while (p->Service()->ActiveQueryCount() > 0 && p->RunIdle()) p->Replies();
    if (p->Service()->InTransaction()) p->Request("RollBack");
    p->Replies();
  };
  SetCrashLogHook(&RecordLogLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    options.Prepare = [&] {
      settle();
      LoggedLines().clear();
      c.before();
    };
    test::SweepFailurePoints(c.road, [&](const test::TSweepRun& run) {
      if (run.Error) {
        EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
      }
      for (const TReplyRecord& r : p->Replies())
        if (r.Reply == "Exception") {
          EXPECT_TRUE(r.Data.find("bad_alloc") != std::string::npos || r.Data.find("Out of memory") != std::string::npos)
              << ExceptionHead(r);
        }
      if (!p->Service()) {
        // Refused while the service-side connection was made: nothing of it is left behind.
        EXPECT_EQ(p->Connection()->TagObject(), nullptr);
        return;
      }
      settle();
      EXPECT_EQ(p->Service()->ActiveQueryCount(), 0);
      EXPECT_EQ(HeldConnections(*p), 0);
      for (const std::string& line : LoggedLines()) EXPECT_EQ(line.find("Assertion"), std::string::npos) << line;
    }, options);
  }
  SetCrashLogHook(&CrashLog);  // the error log's own routine again
  FPeers.clear();
  EXPECT_EQ(test::RunSqlite3(FMain, "pragma integrity_check"), "ok\n");
}

// A statement whose rows the query log looks up first, on a new connection after a plain one,
// with each allocation refused in turn: the client gets either the acknowledgement (and the change
// is stored) or the out-of-memory error, never both; no query stays active,
// and the connection is out of every transaction (another process writes at once).
TEST_F(ProxyServiceDispatch, LookedUpStatementUnderARefusedAllocation) {
  const RawByteString plain = RequestData(u"update LOG set msg = msg where id = 1");
  const RawByteString lookedUp = RequestData(u"update LOG set n = n + 1 where n > 0");
  const auto total = [&] { return test::RunSqlite3(FMain, "select sum(n) from LOG"); };
  TFakePeerConnection* p = nullptr;
  std::string before;
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [&] {
    Opened().Request("ExecSQL", plain, 1, 1);
    p = &Opened();
    before = total();
  };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { p->Request("ExecSQL", lookedUp, 2, 1); },
      [&](const test::TSweepRun& run) {
        bool acknowledged = run.Error == nullptr;
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        for (const TReplyRecord& r : p->Replies()) {
          if (r.Reply == "ExecSQL") {
            acknowledged = true;
          } else {
            acknowledged = false;
            EXPECT_TRUE(r.Data.find("bad_alloc") != std::string::npos || r.Data.find("Out of memory") != std::string::npos)
                << ExceptionHead(r);
          }
        }
        EXPECT_EQ(p->Service()->ActiveQueryCount(), 0);
        EXPECT_FALSE(p->Service()->InTransaction());
        EXPECT_EQ(HeldConnections(*p), 0);
        EXPECT_EQ(test::RunSqlite3(FMain, "update LOG set msg = msg where id = 2"), "");
        // An acknowledged change is stored (one refused after the statement ran, in its reply, is
        // stored all the same: it was committed).
        if (acknowledged) {
          EXPECT_NE(total(), before);
        }
      },
      options);
  EXPECT_GT(summary.Allocations, 50);
  EXPECT_EQ(test::RunSqlite3(FMain, "pragma integrity_check"), "ok\n");
}

TEST_F(ProxyServiceDispatch, CommitAndRollBackReplies) {
  struct Case {
    const char* version;
    const char* data;
    bool answered;
  };
  const Case cases[] = {{"v1.04", "", true}, {"v1.03", "", false}, {"v3.00", "NoReply", false}, {"v3.00", "", true}};
  for (const Case& c : cases) {
    for (const char* request : {"Commit", "RollBack"}) {
      TFakePeerConnection& p = Opened(std::string(c.version) + "Main");
      p.Request("StartTransRO");
      EXPECT_EQ(p.Only().Reply, "StartTransRO");
      p.Request(request, c.data);
      const std::vector<TReplyRecord> replies = p.Replies();
      ASSERT_EQ(replies.size(), c.answered ? 1u : 0u) << c.version << " " << request << " " << c.data;
      if (c.answered) {
        EXPECT_EQ(replies[0].Reply, request);
      }
      EXPECT_FALSE(p.Service()->InTransaction());
    }
  }
}

TEST_F(ProxyServiceDispatch, OtherHandlers) {
  TFakePeerConnection& p = Opened();
  p.Request("DBEngine");
  EXPECT_EQ(p.Only().Data, "SQLite");
  p.Request("DBLocationString");
  EXPECT_NE(p.Only().Data.find("main.db"), std::string::npos);
  p.Request("TableNames", "N");
  const std::string tables = p.Only().Data;
  EXPECT_NE(tables.find("LOG"), std::string::npos);
  EXPECT_NE(tables.find("EMPTY"), std::string::npos);
  p.Request("FieldDefs", "LOG");
  const TReplyRecord fields = p.Only();
  EXPECT_EQ(fields.Reply, "FieldDefs");
  EXPECT_NE(fields.Data.find("msg"), std::string::npos) << fields.Data;
  // Each schema request reaches its own call and is answered under its own name; the SQLite
  // driver has no sequences to set, so that one call answers with the driver's refusal.
  for (const char* name : {"IndexDefs", "ForeignKeyDefs", "ReferencedByTables", "PrimaryKeyDef", "CheckConstraintsDefs",
                           "TriggersDefs", "SequenceNames", "SequenceProps", "SequenceGenerate", "SequenceSet"}) {
    p.Request(name, std::string(name).starts_with("Sequence") ? "S,3" : "LOG");
    const TReplyRecord r = p.Only();
    if (std::string(name) == "SequenceSet")
      EXPECT_NE(r.Data.find("SequenceSet unsupported"), std::string::npos) << r.Reply << " " << r.Data;
    else
      EXPECT_EQ(r.Reply, name) << r.Data;
  }
  p.Request("PrimaryKeyDef", "LOG");
  EXPECT_EQ(p.Only().Data, "???") << "the driver's answer, passed on";
  p.Request("StartTrans");
  p.Request("SavePoint");
  std::vector<TReplyRecord> replies = p.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].Reply, "SavePoint");
  EXPECT_FALSE(replies[1].Data.empty());
  p.Request("RollBack", "NoReply");
  EXPECT_TRUE(p.Replies().empty());

  // The slowest-queries list records what this service ran, with the peer's name.
  bool listed = false;
  p.Request("OpenQuery", RequestData(u"select 1"), 1, 1);
  p.Replies();
  for (const TXKRP2PTopQuery& q : XKRP2PTopQueries().Snapshot()) listed |= q.RemoteHost == u"client-1" && q.Middleware == u"SQLite3" && Trim(q.SQLText) == u"select 1";
  EXPECT_TRUE(listed || XKRP2PTopQueries().Count() == TXKRP2PTopQueries::kMaxEntries);
}

TEST_F(ProxyServiceDispatch, CryptOnlyForKeyedECCConnections) {
  struct Case {
    TP2PEncryptionMode mode;
    const char* key;
    bool served;
  };
  for (const Case& c : {Case{emXorShift, "k", false}, Case{emECC_AES, "", false}, Case{emECC_AES, "k", true}}) {
    TFakePeerConnection& p = Peer(c.mode, c.key);
    p.Request("OpenDB", "v3.00Main");
    ASSERT_EQ(p.Only().Reply, "OpenDB");
    p.Request("CryptEncrypt", "plain bytes\x01");
    const TReplyRecord sealed = p.Only();
    if (!c.served) {
      EXPECT_EQ(ExceptionHead(sealed), "EXKRP2PException, Crypt service not allowed");
      continue;
    }
    EXPECT_EQ(sealed.Reply, "CryptEncrypt");
    EXPECT_NE(sealed.Data, "plain bytes\x01");
    p.Request("CryptDecrypt", sealed.Data);
    EXPECT_EQ(p.Only().Data, "plain bytes\x01");
  }
}

TEST_F(ProxyServiceDispatch, EndOfThePeerConnection) {
  const std::string logFile = FDir.File("ql.db");
  auto writer = std::make_unique<TDataBaseLoggerThread>(logFile, false);
  SetQueryLogWriter(writer.get());
  const TXKRP2PServiceTotals before = XKRP2PServiceTotals();
  TFakePeerConnection& p = Opened();
  test::RunSqlite3(FMain,
                   "create table BIG(id integer primary key, v text);"
                   "with recursive c(x) as (select 1 union all select x+1 from c where x<200) "
                   "insert into BIG select x, printf('%.2000c', 'c') from c;");
  p.Request("StartTrans");
  p.Request("ExecSQL", RequestData(u"insert into LOG(id, msg) values(:id, 'x')", {IntParam(u"id", 9)}), 2, 1);
  p.Request("OpenQuery", RequestData(u"select * from BIG"), 5, 1);
  EXPECT_EQ(p.Replies().size(), 3u);
  EXPECT_EQ(XKRP2PServiceTotals().LiveConnections, before.LiveConnections + 1);
  // Ends mid-stream and inside a transaction: the container goes, the database is closed (the
  // transaction is not committed).
  p.End();
  const TXKRP2PServiceTotals after = XKRP2PServiceTotals();
  EXPECT_EQ(after.LiveConnections, before.LiveConnections);
  EXPECT_EQ(after.ServedQueries, before.ServedQueries + 2);
  EXPECT_EQ(after.ClientTransactions, before.ClientTransactions + 1);
  EXPECT_EQ(test::RunSqlite3(FMain, "select count(*) from LOG where id=9"), "0\n");
  // The journal of the transaction that never committed is rolled back with it.
  writer->Stop();
  SetQueryLogWriter(nullptr);
  EXPECT_EQ(test::RunSqlite3(logFile, "select (select count(*) from QUERIES), (select count(*) from TRANSACTIONS)"),
            "0|0\n");
}

// The end of a peer connection in the middle of a row set and of a transaction with a journalled
// statement, with memory refused at each allocation of it (the peer connection tells its
// listeners, the journal's rollback is made): the program goes on (no error escapes a
// destructor), the service-side connection goes, and its driver connection is back in the pool
// with the transaction rolled back (another process writes at once).
TEST_F(ProxyServiceDispatch, TheEndOfAConnectionUnderARefusedAllocation) {
  test::RunSqlite3(FMain,
                   "create table BIG(id integer primary key, v text);"
                   "with recursive c(x) as (select 1 union all select x+1 from c where x<200) "
                   "insert into BIG select x, printf('%.2000c', 'e') from c;");
  const RawByteString insert = RequestData(u"insert into LOG(id, msg) values(9, 'x')");
  const RawByteString rows = RequestData(u"select * from BIG");
  // Keeps the database's family alive from one run to the next.
  TFakePeerConnection& witness = Opened();
  TCustomXKRConnectionFamily* family = witness.Service()->Connexion()->ConnexionFamily();
  const int live = XKRP2PServiceTotals().LiveConnections;
  TFakePeerConnection* p = nullptr;
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [&] {
    p = &Opened();
    p->Request("StartTrans");
    p->Request("ExecSQL", insert, 2, 1);
    p->Request("OpenQuery", rows, 5, 1);
    EXPECT_EQ(p->Replies().size(), 3u);
  };
  const test::TSweepSummary summary = test::SweepFailurePoints([&] { p->End(); }, [&](const test::TSweepRun& run) {
    EXPECT_FALSE(run.Error) << run.ErrorText();
    EXPECT_EQ(XKRP2PServiceTotals().LiveConnections, live);
    EXPECT_EQ(family->ConnectionCount(), family->AvailableCount());
    EXPECT_EQ(test::RunSqlite3(FMain, "select count(*) from LOG where id=9"), "0\n");
    EXPECT_EQ(test::RunSqlite3(FMain, "update LOG set msg = msg where id = 2"), "");
  }, options);
  EXPECT_GT(summary.Allocations, 0);
}

// A commit the database refuses (a deferred constraint) leaves the transaction open there; when the
// peer connection then ends, the database rolls it back, and so does the journal.
TEST_F(ProxyServiceDispatch, RefusedCommitThenEndRollsTheJournalBack) {
  test::RunSqlite3(FMain, "create table P(id integer primary key);"
                          "create table C(id integer primary key, p integer references P(id) deferrable initially deferred);");
  const std::string logFile = FDir.File("ql.db");
  auto writer = std::make_unique<TDataBaseLoggerThread>(logFile, false);
  SetQueryLogWriter(writer.get());
  TFakePeerConnection& p = Opened();
  p.Request("ExecSQL", RequestData(u"PRAGMA foreign_keys=ON"), 1, 1);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  p.Request("StartTrans");
  EXPECT_EQ(p.Only().Reply, "StartTrans");
  p.Request("ExecSQL", RequestData(u"insert into C(id, p) values(:id, 5)", {IntParam(u"id", 9)}), 2, 1);
  EXPECT_EQ(p.Only().Reply, "ExecSQL");
  p.Request("Commit");
  EXPECT_NE(ExceptionHead(p.Only()).find("FOREIGN KEY constraint failed"), std::string::npos);
  p.End();
  writer->Stop();
  SetQueryLogWriter(nullptr);
  EXPECT_EQ(test::RunSqlite3(FMain, "select count(*) from C"), "0\n");
  EXPECT_EQ(test::RunSqlite3(logFile, "select (select count(*) from QUERIES), (select count(*) from TRANSACTIONS)"),
            "0|0\n");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// Several clients at once, each on a thread of its own as their peer connections would be: the
// registry, the totals and the slowest-queries list are shared.
TEST_F(ProxyServiceDispatch, SeveralClientsAtOnce) {
  const TXKRP2PServiceTotals before = XKRP2PServiceTotals();
  constexpr int kClients = 4, kQueries = 15;
  std::atomic<int> rows{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)XKRP2PServiceTotals();
      (void)XKRP2PTopQueries().Snapshot();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      TFakePeerConnection p(FNode.get(), emECC_AES, "k", u"HASH-Z", "client-" + std::to_string(t));
      p.Request("OpenDB", "v3.00Main");
      if (p.Only().Reply != "OpenDB") return;
      for (int i = 0; i < kQueries; ++i) {
        p.Request("OpenQuery", RequestData(u"select id from LOG where id <= " + IntToStr(i % 3 + 1)), 1, i + 1);
        rows += static_cast<int>(DecodeRows(p.Only().Data, xkrffUnicode).size());
      }
      p.End();
    });
  for (auto& c : clients) c.join();
  done = true;
  reader.join();
  EXPECT_EQ(rows.load(), kClients * (5 * (1 + 2 + 3)));
  const TXKRP2PServiceTotals after = XKRP2PServiceTotals();
  EXPECT_EQ(after.LiveConnections, before.LiveConnections);
  EXPECT_EQ(after.ServedQueries, before.ServedQueries + kClients * kQueries);
}

}  // namespace
}  // namespace vt
