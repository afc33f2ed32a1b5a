// ScalePeerBench: the peer-to-peer layer, the filer's reader and the remote database proxy at n, 10n
// and 100n (the harness: ScaleSupport.h).
// - P2P frames between two connections of this process (ECC_AES, no threads: one side's output
//   batches are the other's input): many small frames, one large frame, compressed frames, and a
//   packet of many fields. Reference: the same payloads compressed with zlib (level 1) and
//   enciphered and tagged with OpenSSL (AES-256-CTR, SHA3-256) directly, or a plain copy.
// - The filer's reader: one flat variant array, arrays nested 256 deep, and the hostile input whose
//   nested counts each announce the whole input (refused). Reference: a plain copy of the bytes.
// - The proxy over loopback (a service and a client in this process, SQLite): the rows of a result
//   (reference: the same query through the local SQLite3 middleware), a blob (reference: its bytes
//   compressed and enciphered as above; the row prints both speeds and whether the blob moves at
//   half the reference's speed at least, and fails when it does not), and a request with many
//   parameters (reference: a plain copy of the request's bytes).
//
//     build-rel/bench/bench_ScalePeerBench [--filter=proxy] [--scale=0.1]
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScaleSupport.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/XClasses.h"
#include "Misc/USystemUtils.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/NetLibrary.h"
#include "Networking/UHTTPServer.h"
#include "XKR/UXKRAliases.h"
#include "XKR/USQLiteTools.h"
#include "XKR/XKR.h"
#include "XKR/XKRLibrary.h"
#include "XKR/XKRP2PProxy.h"
#include "XKR/XKRP2PProxyService.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// A packet that carries bytes; the receiving side counts what arrived.
class TPOBenchData : public TP2PPacketObject {
  VT_CLASS(TPOBenchData, TP2PPacketObject)
 public:
  TPOBenchData() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter* writer) override {
    TP2PPacketObject::WriteToFiler(writer);
    writer->WriteVersion(0);
    writer->WriteDataString(u"Data", FData);
  }
  void ReadFromFiler(TVirtualReader* reader) override {
    TP2PPacketObject::ReadFromFiler(reader);
    reader->ReadVersion();
    FData = reader->ReadDataString(u"Data");
  }
  void Execute() override;
  RawByteString FData;
};

namespace {

using bench::scale::TBound;
using bench::scale::TRun;
using bench::scale::TScaleTable;

std::atomic<int64_t> gArrivedBytes{0}, gArrivedPackets{0};

// The libraries start once in each child process (threads do not survive the fork).
void Libraries() {
  static const bool started = [] {
    InitRuntime();
    InitCoreLibrary();
    InitNetLibrary();
    InitXKRLibrary();
    RegisterClass(TPOBenchData::StaticClass());
    return true;
  }();
  (void)started;
}

RawByteString RandomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937_64 random(seed);
  RawByteString s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = random();
    std::memcpy(&s[i], &v, 8);
  }
  for (size_t i = n & ~size_t{7}; i < n; ++i) s[i] = static_cast<char>(random());
  return s;
}

// Log-like text: compresses about four to one.
RawByteString LogText(size_t n) {
  RawByteString s;
  s.reserve(n + 128);
  for (uint64_t i = 0; s.size() < n; ++i)
    s += "2024-05-17 10:" + std::to_string(10 + i % 50) + " INFO request " + std::to_string(i * 7919 % 100000) +
         " served by worker " + std::to_string(i % 16) + " in " + std::to_string(i % 997) + " ms\r\n";
  s.resize(n);
  return s;
}

// ---- the reference: compressing and enciphering alone

class TReferenceFrames {
 public:
  TReferenceFrames() : FCipher(EVP_CIPHER_CTX_new()), FHash(EVP_MD_CTX_new()) {
    const RawByteString key = RandomBytes(32, 7), iv = RandomBytes(16, 8);
    EVP_EncryptInit_ex(FCipher, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                       reinterpret_cast<const uint8_t*>(iv.data()));
    deflateInit(&FDeflate, 1);
  }
  ~TReferenceFrames() {
    deflateEnd(&FDeflate);
    EVP_CIPHER_CTX_free(FCipher);
    EVP_MD_CTX_free(FHash);
  }
  // zlib at level 1 (one stream, reset for each frame; the raw bytes when that is not smaller),
  // AES-256-CTR, a SHA3-256 tag.
  size_t Frame(const RawByteString& payload) {
    const uLong bound = deflateBound(&FDeflate, static_cast<uLong>(payload.size()));
    if (FPacked.size() < bound) FPacked.resize(bound);
    deflateReset(&FDeflate);
    FDeflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    FDeflate.avail_in = static_cast<uInt>(payload.size());
    FDeflate.next_out = reinterpret_cast<Bytef*>(FPacked.data());
    FDeflate.avail_out = static_cast<uInt>(bound);
    deflate(&FDeflate, Z_FINISH);
    // The raw bytes when deflate saved nothing; either is enciphered in place, and tagged.
    size_t size = FDeflate.total_out;
    if (size >= payload.size()) {
      std::memcpy(FPacked.data(), payload.data(), payload.size());
      size = payload.size();
    }
    auto* bytes = reinterpret_cast<uint8_t*>(FPacked.data());
    int written = 0;
    EVP_EncryptUpdate(FCipher, bytes, &written, bytes, static_cast<int>(size));
    uint8_t tag[32];
    unsigned tagSize = 0;
    EVP_DigestInit_ex(FHash, EVP_sha3_256(), nullptr);
    EVP_DigestUpdate(FHash, bytes, static_cast<size_t>(written));
    EVP_DigestFinal_ex(FHash, tag, &tagSize);
    return static_cast<size_t>(written) + 16;
  }

 private:
  EVP_CIPHER_CTX* FCipher;
  EVP_MD_CTX* FHash;
  z_stream FDeflate{};
  std::string FPacked;
};

// ---- two connections of this process

// A client-side and a server-side connection that identified themselves to each other in ECC_AES
// mode; never started: what one sends is handed to the other.
class TConnectionPair {
 public:
  TConnectionPair() {
    Libraries();
    FNode = std::make_unique<TPeerToPeer>(nullptr);
    FNode->SetActive(true);
    FClient = Make(false);
    FServer = Make(true);
    auto* hello = new TPOIdentification;
    hello->FMachineName = "client";
    FClient->Send(hello, true);
    Deliver(FClient, FServer);
    auto* answer = new TPOIdentification;
    answer->FConnectionNonce = FServer->FConnectionNonce;
    FServer->Send(answer, true);
    Deliver(FServer, FClient);
  }
  ~TConnectionPair() {
    FClient->Free();
    FServer->Free();
  }
  TP2PConnectionThread* Client() const { return FClient; }
  TP2PConnectionThread* Server() const { return FServer; }
  // Every batch `from` can build, handed to `to` frame by frame.
  static void Deliver(TP2PConnectionThread* from, TP2PConnectionThread* to) {
    for (RawByteString batch = from->TakeOutputBatch(); !batch.empty(); batch = from->TakeOutputBatch()) {
      to->ProcessInput(batch);
      while (to->ProcessInput(RawByteString())) {
      }
    }
  }

 private:
  TP2PConnectionThread* Make(bool serverSide) {
    auto* c = new TP2PConnectionThread;
    c->SetPeerToPeer(FNode.get());
    c->SetEncryptionMode(emECC_AES);
    c->FRawKey = "bench key";
    c->FRemoteAddr = u"127.0.0.1";
    if (serverSide) {
      c->AddStatus(csServerSide);
      c->FConnectionNonce = RandomBytes(16, 3);
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    c->AdoptSocket(fds[0]);
    FPeerFds.push_back(fds[1]);
    return c;
  }
  std::unique_ptr<TPeerToPeer> FNode;
  TP2PConnectionThread* FClient = nullptr;
  TP2PConnectionThread* FServer = nullptr;
  std::vector<int> FPeerFds;
};

// Sends `payloads` from the client to the server; checks that every byte arrived.
void SendPayloads(TRun& r, const std::vector<RawByteString>& payloads, TP2PCompression compression) {
  TConnectionPair pair;
  size_t total = 0;
  for (const RawByteString& p : payloads) total += p.size();
  gArrivedBytes = 0;
  gArrivedPackets = 0;
  r.Start();
  size_t queued = 0;
  for (const RawByteString& p : payloads) {
    auto* packet = new TPOBenchData;
    packet->FData = p;
    packet->SetCompression(compression);
    pair.Client()->Send(packet, true);
    queued += p.size();
    if (queued >= (1u << 20)) {
      TConnectionPair::Deliver(pair.Client(), pair.Server());
      queued = 0;
    }
  }
  TConnectionPair::Deliver(pair.Client(), pair.Server());
  r.Stop();
  r.Check(gArrivedPackets == static_cast<int64_t>(payloads.size()) && gArrivedBytes == static_cast<int64_t>(total),
          "every payload arrived");
}

void ReferencePayloads(TRun& r, const std::vector<RawByteString>& payloads) {
  TReferenceFrames frames;
  size_t out = 0;
  r.Start();
  for (const RawByteString& p : payloads) out += frames.Frame(p);
  r.Stop();
  TRun::Keep(out);
}

std::vector<RawByteString> SmallPayloads(size_t n) {
  std::vector<RawByteString> payloads;
  payloads.reserve(n);
  const RawByteString text = LogText(n * 100 + 100);
  for (size_t i = 0; i < n; ++i) payloads.push_back(text.substr(i * 100, 100));
  return payloads;
}

std::vector<RawByteString> CompressiblePayloads(size_t n) {
  // n KiB of log text in packets of 64 KiB.
  const RawByteString text = LogText(n * 1024);
  std::vector<RawByteString> payloads;
  for (size_t at = 0; at < text.size(); at += 65536) payloads.push_back(text.substr(at, 65536));
  return payloads;
}

// A TPOInfoReply of n lines ("LocalTime": the receiver keeps the lines' text).
void ManyFields(TRun& r) {
  TConnectionPair pair;
  auto* reply = new TPOInfoReply;
  reply->SetInfo(u"LocalTime");
  for (size_t i = 0; i < r.N; ++i) reply->Data()->Add(u"line " + IntToStr(static_cast<int64_t>(i)));
  r.Start();
  pair.Client()->Send(reply, true);
  TConnectionPair::Deliver(pair.Client(), pair.Server());
  r.Stop();
  r.Check(pair.Server()->PeerToPeer()->RemoteLocalTime(u"127.0.0.1").size() > r.N * 7, "the lines arrived");
}

void PlainCopy(TRun& r, const RawByteString& bytes) {
  r.Start();
  RawByteString copy(bytes);
  r.Stop();
  TRun::Keep(copy);
}

// ---- the filer's reader

RawByteString Filed(const Variant& v) {
  TStringStream s;
  {
    TBinaryWriter w(&s, 16384);
    WriteFilerVariant(&w, u"v", v);
  }
  return s.DataString();
}

RawByteString FlatArray(size_t n) {
  Variant a = Variant::Array(0, static_cast<int>(n) - 1);
  for (size_t i = 0; i < n; ++i) a.SetItem(static_cast<int>(i), Variant(static_cast<int64_t>(i * 31)));
  return Filed(a);
}

// One array of n empty items (a byte each): the smallest items a peer can announce.
RawByteString FlatEmptyArray(size_t n) {
  RawByteString s = {'\x01', '\x04'};
  for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xFF);
  s.append(n, '\x0D');
  return s + '\0';
}

// Chains of arrays nested 256 deep (with the array that holds them), 100 numbers beside the next
// array at each level: n / 25,500 of them.
RawByteString NestedArrays(size_t n) {
  constexpr int kLevels = 255, kEach = 100;
  const auto chain = [] {
    Variant inner = Variant::Array(0, kEach - 1);
    for (int i = 0; i < kEach; ++i) inner.SetItem(i, Variant(static_cast<int64_t>(i)));
    for (int level = 1; level < kLevels; ++level) {
      Variant outer = Variant::Array(0, kEach);
      for (int i = 0; i < kEach; ++i) outer.SetItem(i, Variant(static_cast<int64_t>(i)));
      outer.SetItem(kEach, inner);
      inner = std::move(outer);
    }
    return inner;
  }();
  const int chains = static_cast<int>(std::max<size_t>(1, n / (kLevels * kEach)));
  Variant all = Variant::Array(0, chains - 1);
  for (int i = 0; i < chains; ++i) all.SetItem(i, chain);
  return Filed(all);
}

// Arrays nested 256 deep, each announcing as many items as the bytes after it.
RawByteString NestedCounts(size_t totalBytes) {
  constexpr int kLevels = 256;
  const auto count = static_cast<uint32_t>(totalBytes - 6 * kLevels);
  RawByteString head = {'\x01', '\x04'};
  for (int i = 0; i < 4; ++i) head += static_cast<char>((count >> (8 * i)) & 0xFF);
  RawByteString s;
  for (int i = 0; i < kLevels; ++i) s += head;
  s.append(totalBytes - s.size(), '\x0D');
  return s;
}

void ReadFiled(TRun& r, const RawByteString& bytes, bool refused) {
  r.Start();
  bool raised = false;
  try {
    TStringStream stream(bytes);
    TBinaryReader reader(&stream, 16384);
    const Variant v = ReadFilerVariant(&reader, u"v");
    TRun::Keep(v);
  } catch (const EReadError&) {
    raised = true;
  }
  r.Stop();
  r.Check(raised == refused, refused ? "the hostile input is refused" : "the input reads");
}

// Empty items: read while their variants fit the reader's bound on the memory of elements, refused
// past it; either way the peak per input byte stays near that bound, not at the size of a variant.
void ReadEmptyItems(TRun& r) {
  const RawByteString bytes = FlatEmptyArray(r.N);
  const bool fits = static_cast<int64_t>(r.N * sizeof(Variant)) <=
                    std::max(kFilerItemMemoryFloor, static_cast<int64_t>(bytes.size()) * kFilerItemMemoryPerByte);
  ReadFiled(r, bytes, !fits);
}

// ---- the proxy over loopback

// A service (THTTPServer, node and alias "Main" over a SQLite file) and a client node, in a
// temporary folder of their own.
class TProxySetup {
 public:
  explicit TProxySetup(const std::function<void(TSQLiteBase&)>& fill) {
    Libraries();
    char pattern[] = "/tmp/vt-scalepeer-XXXXXX";
    FFolder = mkdtemp(pattern);
    FDatabase = FFolder + "/main.db";
    {
      TSQLiteBase db;
      db.Open(FDatabase, false);
      fill(db);
      db.Close();
    }
    const std::string aliases = FFolder + "/XKRAliases.ini";
    FILE* f = std::fopen(aliases.c_str(), "wb");
    std::fprintf(f, "[Main]\r\nMIDDLEWARE=SQLite3\r\nDB_NAME=%s\r\n", FDatabase.c_str());
    std::fclose(f);
    ::chmod(aliases.c_str(), 0600);
    WriteSetting(u"XKRAliases", u"Path", UTF8Decode(FFolder + "/"));
    WriteSetting(u"P2PAliasAccess", u"Main", u"*");
    // What was just written is read at the next use, not after the settings cache's second.
    SetSettingsTickSource(nullptr);
    FreeAliases();
    InitXKRP2PProxyService();
    // The client's node first: the driver takes the process's first node.
    FClientNode = std::make_unique<TPeerToPeer>(nullptr);
    FClientNode->SetMachineName(u"bench client");
    FClientNode->SetActive(true);
    FClientNode->SetConnectionSettings("bench key", emECC_AES);
    FServiceNode = std::make_unique<TPeerToPeer>(nullptr);
    FServiceNode->SetMachineName(u"bench service");
    FServiceNode->SetActive(true);
    FServiceNode->SetConnectionSettings("bench key", emECC_AES);
    FServer = std::make_unique<THTTPServer>(nullptr);
    FServer->SetActive(false);
    FServer->SetPort(0);
    FServer->SetBindIP(u"127.0.0.1");
    FServer->SetMultiThreaded(true);
    FServer->SetActive(true);
    FServiceNode->SetServer(FServer.get());
    FServiceNode->ResetKnownMachines();
    FConnexion = std::make_unique<TXKRConnexion>(nullptr);
    FConnexion->SetMiddleware(u"P2PProxy");
    TXStringList params;
    params.Add(u"P2PServer=127.0.0.1:" + IntToStr(FServer->ActualPort()));
    params.Add(u"P2PConnectionKey=bench key");
    params.Add(u"DBParams=Main");
    FConnexion->SetParams(&params);
  }
  ~TProxySetup() {
    FConnexion.reset();
    FServiceNode->SetActive(false);
    FClientNode->SetActive(false);
    FServiceNode.reset();
    FClientNode.reset();
    FServer.reset();
    std::system(("rm -rf '" + FFolder + "'").c_str());
  }
  TXKRConnexion* Connexion() const { return FConnexion.get(); }
  const std::string& Database() const { return FDatabase; }
  // Runs `work` on a thread of its own while this thread serves the main-thread queue.
  static void OnClientThread(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      work();
      done = true;
    });
    while (!done) {
      ProcessMainThreadQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();
  }

 private:
  std::string FFolder, FDatabase;
  std::unique_ptr<TPeerToPeer> FClientNode, FServiceNode;
  std::unique_ptr<THTTPServer> FServer;
  std::unique_ptr<TXKRConnexion> FConnexion;
};

void FillRows(TSQLiteBase& db, size_t n) {
  db.ExecSQL(u"create table T(ID integer primary key, MSG text, N integer)");
  db.ExecSQL(u"with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
             IntToStr(static_cast<int64_t>(n)) +
             u") insert into T select x, 'request ' || x || ' served by worker ' || (x % 16), x * 7 from c");
}

// Reads every row of the query; the sum of the bytes of its texts and of its numbers.
int64_t ReadAll(TXKRConnexion* connexion, const String& sql, int64_t* rows) {
  auto query = std::make_unique<TXKRQuery>(nullptr);
  query->SetConnexion(connexion);
  query->LockOpen(sql);
  int64_t sum = 0;
  *rows = 0;
  while (!query->Eof()) {
    for (int32_t i = 0; i < query->FieldsCount(); ++i) {
      TXKRField* f = query->FieldByIndex(i);
      if (f->DataType() == XKRftBlob) sum += static_cast<int64_t>(f->AsBlobData().size());
      else if (f->DataType() == XKRftString) sum += static_cast<int64_t>(f->AsString().size());
      else sum += f->AsInt64();
    }
    ++*rows;
    query->Next();
  }
  query->CloseUnLock();
  return sum;
}

void ProxyRows(TRun& r) {
  TProxySetup setup([&](TSQLiteBase& db) { FillRows(db, r.N); });
  int64_t rows = 0;
  TProxySetup::OnClientThread([&] {
    setup.Connexion()->Open();
    r.Start();
    TRun::Keep(ReadAll(setup.Connexion(), u"select ID, MSG, N from T", &rows));
    r.Stop();
    setup.Connexion()->Close();
  });
  r.Check(rows == static_cast<int64_t>(r.N), "every row arrived");
}

void LocalRows(TRun& r) {
  TProxySetup setup([&](TSQLiteBase& db) { FillRows(db, r.N); });
  TXKRConnexion local(nullptr);
  local.SetMiddleware(u"SQLite3");
  TXStringList params;
  params.Add(u"DB_NAME=" + UTF8Decode(setup.Database()));
  local.SetParams(&params);
  local.Open();
  int64_t rows = 0;
  r.Start();
  TRun::Keep(ReadAll(&local, u"select ID, MSG, N from T", &rows));
  r.Stop();
  local.Close();
  r.Check(rows == static_cast<int64_t>(r.N), "every row read");
}

void ProxyBlob(TRun& r) {
  TProxySetup setup([&](TSQLiteBase& db) {
    db.ExecSQL(u"create table B(ID integer primary key, V blob)");
    db.ExecSQL(u"insert into B values(1, randomblob(" + IntToStr(static_cast<int64_t>(r.N)) + u"))");
  });
  int64_t rows = 0, bytes = 0;
  TProxySetup::OnClientThread([&] {
    setup.Connexion()->Open();
    r.Start();
    bytes = ReadAll(setup.Connexion(), u"select V from B", &rows);
    r.Stop();
    setup.Connexion()->Close();
  });
  r.Check(rows == 1 && bytes == static_cast<int64_t>(r.N), "the blob arrived");
  // The goal, measured in this run: the blob moves at half the speed of compressing and
  // enciphering its bytes alone, at least.
  const RawByteString blob = RandomBytes(r.N, 11);
  TReferenceFrames frames;
  const auto start = std::chrono::steady_clock::now();
  TRun::Keep(frames.Frame(blob));
  const double reference = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = static_cast<double>(r.N) / 1e6;
  // Small blobs are the requests' round trips; the goal is judged on blobs of 64 MiB and more.
  const bool judged = r.N >= (64u << 20);
  const bool met = r.Seconds() <= 2 * reference;
  std::printf("  proxy blob of %zu bytes: %.1f MB/s, compressing and enciphering alone %.1f MB/s: goal (at least "
              "half) %s\n",
              r.N, mb / r.Seconds(), mb / reference, !judged ? "judged from 64 MiB on" : met ? "met" : "NOT met");
  std::fflush(stdout);
  if (judged) r.Check(met, "the blob moves at half the speed of compressing and enciphering it, at least");
}

void ReferenceBlob(TRun& r) {
  const RawByteString blob = RandomBytes(r.N, 11);
  TReferenceFrames frames;
  r.Start();
  TRun::Keep(frames.Frame(blob));
  r.Stop();
}

// A request with n parameters, parsed as the service parses it.
RawByteString ParameterRequest(size_t n) {
  std::vector<TXKRP2PParam*> params;
  for (size_t i = 0; i < n; ++i) {
    auto* p = new TXKRP2PParam(u"p" + IntToStr(static_cast<int64_t>(i)));
    p->SetAsInteger(static_cast<int32_t>(i));
    params.push_back(p);
  }
  const RawByteString data = BuildRequestData(u"select 1", params, 0, 0, false);
  for (TXKRP2PParam* p : params) delete p;
  return data;
}

void ParseParameters(TRun& r) {
  Libraries();
  const RawByteString data = ParameterRequest(r.N);
  r.Start();
  TXKRRequestData request;
  TXKRP2PParamList params;
  ParseRequestData(data, request, params);
  r.Stop();
  r.Check(params.Count() == static_cast<int>(r.N), "every parameter read");
}

}  // namespace

VT_IMPLEMENT_CLASS_CREATE(TPOBenchData, TP2PPacketObject)

void TPOBenchData::Execute() {
  std::unique_ptr<TPOBenchData> self(this);
  gArrivedBytes += static_cast<int64_t>(FData.size());
  ++gArrivedPackets;
}

}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  using vt::bench::scale::TRow;
  // The settings, the registry and the temporary files of the proxy rows stay in a folder of this run.
  char pattern[] = "/tmp/vt-scalepeer-home-XXXXXX";
  const std::string home = mkdtemp(pattern);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  TScaleTable table("peer");
  table.Add({"P2P frames", "many small frames (100 bytes)", TBound::Linear, 10000,
             [](TRun& r) { SendPayloads(r, SmallPayloads(r.N), p2pcSynLZ); }, "zlib+OpenSSL alone",
             [](TRun& r) { ReferencePayloads(r, SmallPayloads(r.N)); }, "frames"});
  table.Add({"P2P frames", "one large frame (random)", TBound::Linear, 1 << 20,
             [](TRun& r) { SendPayloads(r, {RandomBytes(r.N)}, p2pcSynLZ); }, "zlib+OpenSSL alone",
             [](TRun& r) { ReferencePayloads(r, {RandomBytes(r.N)}); }, "bytes"});
  table.Add({"P2P frames", "compressed frames (log text, 64 KiB)", TBound::Linear, 1024,
             [](TRun& r) { SendPayloads(r, CompressiblePayloads(r.N), p2pcSynLZ); }, "zlib+OpenSSL alone",
             [](TRun& r) { ReferencePayloads(r, CompressiblePayloads(r.N)); }, "KiB"});
  table.Add({"P2P packet", "many fields (info reply lines)", TBound::Linear, 10000, ManyFields, "plain copy",
             [](TRun& r) { PlainCopy(r, LogText(r.N * 12)); }, "lines"});
  table.Add({"TBinaryReader", "flat variant array", TBound::Linear, 10000,
             [](TRun& r) { ReadFiled(r, FlatArray(r.N), false); }, "plain copy",
             [](TRun& r) { PlainCopy(r, FlatArray(r.N)); }, "items"});
  table.Add({"TBinaryReader", "flat variant array of empty items (refused past the elements' memory bound)",
             TBound::Linear, 10000, ReadEmptyItems, "plain copy", [](TRun& r) { PlainCopy(r, FlatEmptyArray(r.N)); },
             "bytes"});
  table.Add({"TBinaryReader", "arrays nested 256 deep", TBound::Linear, 25500,
             [](TRun& r) { ReadFiled(r, NestedArrays(r.N), false); }, "plain copy",
             [](TRun& r) { PlainCopy(r, NestedArrays(r.N)); }, "items"});
  table.Add({"TBinaryReader", "nested counts, each the whole input (refused)", TBound::Linear, 20000,
             [](TRun& r) { ReadFiled(r, NestedCounts(r.N), true); }, "plain copy",
             [](TRun& r) { PlainCopy(r, NestedCounts(r.N)); }, "bytes"});
  table.Add({"XKR proxy", "rows of a result", TBound::Linear, 10000, ProxyRows, "local SQLite3", LocalRows, "rows"});
  table.Add({"XKR proxy", "one blob (random)", TBound::Linear, 1 << 20, ProxyBlob, "zlib+OpenSSL alone",
             ReferenceBlob, "bytes"});
  table.Add({"XKR proxy", "request parameters", TBound::Linear, 10000, ParseParameters, "plain copy",
             [](TRun& r) {
               Libraries();
               PlainCopy(r, ParameterRequest(r.N));
             },
             "params"});
  const int rc = table.Main(argc, argv);
  std::system(("rm -rf '" + home + "'").c_str());
  return rc;
}
