// xkrproxy_client: a client of the remote-database proxy for the two-process checks. It opens a
// connexion of middleware "P2PProxy" to a service and runs its actions in order:
//   --sql TEXT      opens the query and prints its rows as CSV (one line per row; a value with a
//                   comma, a double quote or a line break is quoted, NULL is empty)
//   --exec TEXT     executes the statement
//   --fetch TEXT    opens the query, reads every row and prints "rows N bytes M sha3 H" (M: the
//                   bytes of its blob and string values (UTF-8), H: the SHA3-256 of those bytes in
//                   row and column order, in hexadecimal), for runs that measure large results
//   --begin         starts a transaction; --commit commits it
// Options (before the actions): --server HOST:PORT, --alias NAME (the DBParams), --key TEXT (the
// connection key), --mode ecc|xorshift, --password TEXT (PASSWORD, which overrides the alias's),
// --async (ASYNCQUERIES: statements are not waited for), --timeout SECONDS (how long a reply is
// waited for; 500 by default).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "NetToolMain.h"
#include "Libraries/CoreLibrary.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKR.h"
#include "XKR/XKRP2PClient.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

using vt::String;

std::string CSVValue(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (const char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void PrintRows(vt::TXKRConnexion* connexion, const String& sql) {
  auto query = std::make_unique<vt::TXKRQuery>(nullptr);
  query->SetConnexion(connexion);
  query->LockOpen(sql);
  while (!query->Eof()) {
    std::string line;
    for (int32_t i = 0; i < query->FieldsCount(); ++i) {
      vt::TXKRField* f = query->FieldByIndex(i);
      if (i > 0) line += ",";
      if (!f->IsNull()) line += CSVValue(vt::UTF8Encode(f->AsString()));
    }
    std::printf("%s\n", line.c_str());
    query->Next();
  }
  query->CloseUnLock();
}

void Fetch(vt::TXKRConnexion* connexion, const String& sql) {
  auto query = std::make_unique<vt::TXKRQuery>(nullptr);
  query->SetConnexion(connexion);
  query->LockOpen(sql);
  int64_t rows = 0, bytes = 0;
  vt::TSHA3_256 digest;
  while (!query->Eof()) {
    for (int32_t i = 0; i < query->FieldsCount(); ++i) {
      vt::TXKRField* f = query->FieldByIndex(i);
      if (f->IsNull()) continue;
      std::string value;
      if (f->DataType() == vt::XKRftBlob) value = f->AsBlobData();
      else if (f->DataType() == vt::XKRftString) value = vt::UTF8Encode(f->AsString());
      else continue;
      bytes += static_cast<int64_t>(value.size());
      digest.Update(value);
    }
    ++rows;
    query->Next();
  }
  query->CloseUnLock();
  std::string hex;
  for (const unsigned char c : digest.Final()) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  std::printf("rows %lld bytes %lld sha3 %s\n", static_cast<long long>(rows), static_cast<long long>(bytes),
              hex.c_str());
}

void Exec(vt::TXKRConnexion* connexion, const String& sql) {
  auto query = std::make_unique<vt::TXKRQuery>(nullptr);
  query->SetConnexion(connexion);
  query->LockExecSQL(sql);
}

int Run(int argc, char** argv) {
  std::string server, alias = "Main", key, mode = "ecc", password;
  bool async = false;
  float timeOut = 0;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string option = argv[first];
    if (option == "--async") {
      async = true;
    } else if (first + 1 < argc && option == "--server") {
      server = argv[++first];
    } else if (first + 1 < argc && option == "--alias") {
      alias = argv[++first];
    } else if (first + 1 < argc && option == "--key") {
      key = argv[++first];
    } else if (first + 1 < argc && option == "--mode") {
      mode = argv[++first];
    } else if (first + 1 < argc && option == "--password") {
      password = argv[++first];
    } else if (first + 1 < argc && option == "--timeout") {
      timeOut = std::stof(argv[++first]);
    } else {
      break;
    }
  }
  auto* node = new vt::TPeerToPeer(nullptr);
  node->SetMachineName(u"xkrproxy_client");
  node->SetActive(true);
  node->SetConnectionSettings(key, mode == "xorshift" ? vt::emXorShift : vt::emECC_AES);
  auto connexion = std::make_unique<vt::TXKRConnexion>(nullptr);
  connexion->SetMiddleware(u"P2PProxy");
  vt::TXStringList params;
  params.Add(u"P2PServer=" + vt::UTF8Decode(server));
  params.Add(u"P2PConnectionKey=" + vt::UTF8Decode(key));
  if (mode == "xorshift") params.Add(u"P2PEncryption=none");
  params.Add(u"DBParams=" + vt::UTF8Decode(alias));
  if (!password.empty()) params.Add(u"PASSWORD=" + vt::UTF8Decode(password));
  if (async) params.Add(u"ASYNCQUERIES=1");
  connexion->SetParams(&params);
  connexion->Open();
  if (timeOut > 0) {
    // The tool runs on one thread: the pool gives it this driver connection again.
    vt::TCustomXKRConnection* cx = connexion->Acquire();
    if (auto* p2p = dynamic_cast<vt::TXKRP2PConnection*>(cx)) p2p->SetTimeOut(timeOut);
    connexion->Release(cx);
  }
  for (int i = first; i < argc; ++i) {
    const std::string action = argv[i];
    if (action == "--begin") connexion->StartTransaction();
    else if (action == "--commit") connexion->Commit();
    else if (action == "--sql" && i + 1 < argc) PrintRows(connexion.get(), vt::UTF8Decode(argv[++i]));
    else if (action == "--exec" && i + 1 < argc) Exec(connexion.get(), vt::UTF8Decode(argv[++i]));
    else if (action == "--fetch" && i + 1 < argc) Fetch(connexion.get(), vt::UTF8Decode(argv[++i]));
    else throw vt::Exception(("unknown action " + action).c_str());
  }
  std::fflush(stdout);
  connexion->Close();
  connexion.reset();
  node->SetActive(false);
  delete node;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vt::tools::RunNetTool(Run, argc, argv, "xkrproxy_client", vt::InitXKRLibrary, vt::FiniXKRLibrary);
}
