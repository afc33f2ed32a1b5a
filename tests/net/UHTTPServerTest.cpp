// The HTTP server on 127.0.0.1: the exact reply bytes for raw requests, the gzip decision checked
// by independent decoders, protocols sharing the port, the pool and the connection limits, the
// request events, the live-request table and the status page, and the main-thread dispatch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "Libraries/UStreams.h"
#include "Networking/UHTTPServer.h"
#include "Networking/UWebServerLog.h"
#include "net/NetTestSupport.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {

// A broker class for "/broker": its reply shows what the server handed it.
class THTTPTestBroker : public TZephrane {
  VT_CLASS(THTTPTestBroker, TZephrane)
 public:
  static bool ExecutesURLFile(TZephraneClass, const String& urlFile) { return urlFile == u"/broker"; }
  TContentData Execute(int& errorCode) override {
    if (ParamString() == "fail") throw Exception(u"broker failed");
    errorCode = 201;
    const std::string seen = "port " + std::to_string(HttpPort()) + " expire " + std::to_string(Expiration()) + " ";
    auto* cookie = new TCookie();
    cookie->Name = u"k";
    cookie->Value = u"v";
    AddCookie(cookie);
    SetExpiration(-1);
    SetAllowCORS(u"https://x.example");
    SetRequestHTTPCompression(true);
    return TContentData{"", seen + std::string(300, 'z')};
  }
};
VT_IMPLEMENT_CLASS_CREATE(THTTPTestBroker, TZephrane)

// 64 MB of random bytes, made once: the large replies are its first N bytes.
const RawByteString& LargeBody() {
  static const RawByteString body = test::RandomBytes(64 << 20, 64);
  return body;
}

// A broker class for "/bigbroker?N": the first N bytes of LargeBody.
class THTTPBigBroker : public TZephrane {
  VT_CLASS(THTTPBigBroker, TZephrane)
 public:
  static bool ExecutesURLFile(TZephraneClass, const String& urlFile) { return urlFile == u"/bigbroker"; }
  TContentData Execute(int&) override {
    return TContentData{"application/octet-stream", LargeBody().substr(0, std::stoul(ParamString()))};
  }
};
VT_IMPLEMENT_CLASS_CREATE(THTTPBigBroker, TZephrane)

namespace {

using test::ConnectLoopback;
using test::TLogRecorder;

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct TExchange {
  std::string Data;
  bool Closed = false;  // the server closed (or reset) the connection
  int64_t ElapsedMS = 0;
};

// Reads from fd until the peer closes or nothing arrives for idleMS.
TExchange ReadReply(int fd, int idleMS) {
  TExchange r;
  const auto start = std::chrono::steady_clock::now();
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, idleMS) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.Closed = true;
      break;
    }
    r.Data.append(buf, static_cast<size_t>(n));
  }
  r.ElapsedMS = MillisSince(start);
  return r;
}

TExchange Exchange(int port, const std::string& request, int idleMS = 1500) {
  const int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  if (!request.empty()) {
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  TExchange r = ReadReply(fd, idleMS);
  close(fd);
  return r;
}

// Date and dated Expires lines vary: replaced by "X".
std::string Normalise(const std::string& reply) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  static const std::regex expires("Expires: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(std::regex_replace(reply, date, "Date: X\r\n"), expires, "Expires: X\r\n");
}

// The header block and the body of a single reply.
std::pair<std::string, std::string> SplitReply(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {reply, {}};
  return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

// A port of 127.0.0.1 held by a bound socket that does not listen (SO_REUSEADDR): a server of this
// process that also sets SO_REUSEADDR can still bind and listen on it, while no other socket of
// any process is given it or can bind it. Port 0 holds a free port.
class TPortHold {
 public:
  explicit TPortHold(int port = 0) : FFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
  }
  ~TPortHold() { close(FFd); }
  TPortHold(const TPortHold&) = delete;
  TPortHold& operator=(const TPortHold&) = delete;
  // 0 when the port could not be held.
  int Port() const { return FPort; }

 private:
  int FFd;
  int FPort = 0;
};

// The server's debug messages, which the listener thread sends.
class TDebugMessages {
 public:
  explicit TDebugMessages(THTTPServer& server) {
    server.OnHTTPDebugLogEvent = [this](TObject*, const String& msg) {
      std::lock_guard guard(FLock);
      FMessages.push_back(msg);
    };
  }
  std::vector<String> Messages() {
    std::lock_guard guard(FLock);
    return FMessages;
  }

 private:
  std::mutex FLock;
  std::vector<String> FMessages;
};

std::string Header(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// A server made stopped, set up by the test, then started on an ephemeral port of 127.0.0.1.
class HTTPServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<THTTPServer>(nullptr);
    Server->SetActive(false);
    Server->SetPort(0);
    Server->SetBindIP(u"127.0.0.1");
    Server->SetMultiThreaded(true);
    Server->SetReceiveTimeOut(300);
  }
  void Start() {
    Server->SetActive(true);
    ASSERT_TRUE(Server->Listening());
    Port = Server->ActualPort();
    ASSERT_GT(Port, 0);
  }
  // "/" "root", "/hello" "hello", "/echo" the body, "/expire?N" expire N, "/big?N" N letters,
  // "/png?N" N letters as image/png, "/throw" raises; anything else is left unhandled.
  void ServeTestPaths() {
    Server->OnHTTPStringRequestEvent2 = [](TObject*, const THTTPRequest& r, int&, RawByteString& content,
                                           String& contentType, String&, int& expire, bool& handled) {
      const std::string url = r.FRawURL;
      const std::string path = url.substr(0, url.find('?'));
      const std::string arg = url.find('?') == std::string::npos ? "" : url.substr(url.find('?') + 1);
      handled = true;
      if (path == "/") content = "root";
      else if (path == "/hello") content = "hello";
      else if (path == "/echo") content = r.FContentData;
      else if (path == "/expire") { content = "e"; expire = std::stoi(arg); }
      else if (path == "/big") content = std::string(static_cast<size_t>(std::stoi(arg)), 'a');
      else if (path == "/png") { content = std::string(static_cast<size_t>(std::stoi(arg)), 'a'); contentType = u"image/png"; }
      else if (path == "/throw") throw Exception(u"handler failed");
      else handled = false;
    };
  }
  std::unique_ptr<THTTPServer> Server;
  int Port = 0;
};

// ---- exact bytes

constexpr char kNoCache[] = "Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n";

std::string Reply200(const std::string& body, const std::string& extra, const std::string& connection) {
  return "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "Connection: " + connection + "\r\n\r\n" + body;
}

TEST_F(HTTPServer, RepliesByteForByte) {
  ServeTestPaths();
  Server->SetAllowCORS(u"*");
  Start();
  const std::string lengthError = "Incorrect content data length expected 10 received 0\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"GET without header lines", "GET / HTTP/1.0\r\n\r\n", Reply200("root", kNoCache, "close")},
      {"POST whose body never comes", "POST /echo HTTP/1.0\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.0 400 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(lengthError.size()) + "\r\nConnection: close\r\n\r\n" + lengthError},
      {"PUT with Expect gets the interim reply", "PUT /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.0 100 Continue\r\n\r\n" + Reply200("abc", kNoCache, "close")},
      {"POST with Expect does not", "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       Reply200("abc", kNoCache, "close")},
      {"HEAD keeps Content-Length, drops the body", "HEAD /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n" + std::string(kNoCache) +
           "Connection: close\r\n\r\n"},
      {"OPTIONS", "OPTIONS / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Type: \r\n" + std::string(kNoCache) +
           "Connection: close\r\nAllow: HEAD, OPTIONS, GET, POST\r\n\r\n"},
      {"404 has no cache lines", "GET /missing?x=%41 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
       "Not found : /missing?x=%41"},
      {"expire 60", "GET /expire?60 HTTP/1.0\r\n\r\n", Reply200("e", "Expires: X\r\nCache-Control: max-age=60\r\n", "close")},
      {"expire -1: no cache lines", "GET /expire?-1 HTTP/1.0\r\n\r\n", Reply200("e", "", "close")},
      {"expire -5: Expires 0 alone", "GET /expire?-5 HTTP/1.0\r\n\r\n", Reply200("e", "Expires: 0\r\n", "close")},
      {"CORS with Origin", "GET /hello HTTP/1.0\r\nOrigin: http://a.example\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nAccess-Control-Allow-Origin: *\r\n" +
           std::string(kNoCache) + "Connection: close\r\n\r\nhello"},
      {"handler exception", "GET /throw HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
       "Exception : handler failed"},
      {"keep-alive asked of a server that does not allow it", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Reply200("root", kNoCache, "close")},
  };
  for (const Case& c : cases) {
    const TExchange r = Exchange(Port, c.request);
    EXPECT_EQ(Normalise(r.Data), c.reply) << c.what;
    EXPECT_TRUE(r.Closed) << c.what;
  }
  // The dated expiry is one minute ahead of the reply's date (compared as instants: the two may
  // fall on either side of midnight).
  const auto [head, body] = SplitReply(Exchange(Port, "GET /expire?60 HTTP/1.0\r\n\r\n").Data);
  const auto instant = [](const std::string& text) -> long long {  // "Wed, 16 Dec 2026 00:07:37 GMT", any locale
    static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm fields{};
    char month[4] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT%n", &fields.tm_mday, month, &fields.tm_year,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &used) != 6 || used != static_cast<int>(text.size()))
      return -1;
    const size_t at = kMonths.find(month);
    if (at == std::string::npos || at % 3 != 0) return -1;
    fields.tm_mon = static_cast<int>(at / 3);
    fields.tm_year -= 1900;
    return static_cast<long long>(::timegm(&fields));
  };
  const long long date = instant(Header(head, "Date")), expires = instant(Header(head, "Expires"));
  ASSERT_GT(date, 0) << Header(head, "Date");
  EXPECT_NEAR(expires - date, 60, 1) << Header(head, "Expires");  // each rounds to its second
}

TEST_F(HTTPServer, KeepAliveIsDecidedByTheFirstRequestAndEndedByPost) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Start();
  // GET then POST in one packet: both answered in order, the POST closes.
  TExchange r = Exchange(Port,
                         "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                         "POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(Normalise(r.Data), Reply200("hello", kNoCache, "keep-alive") + Reply200("hi", kNoCache, "close"));
  EXPECT_TRUE(r.Closed);

  // Two pipelined GETs: both answered, the connection stays open for the next request.
  r = Exchange(Port,
               "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n", 500);
  EXPECT_EQ(Normalise(r.Data), Reply200("hello", kNoCache, "keep-alive") + Reply200("root", kNoCache, "keep-alive"));
  EXPECT_FALSE(r.Closed);

  // Through a proxy the keep-alive line is Proxy-Connection; a later request is sent after a
  // pause on the same connection.
  const int fd = ConnectLoopback(Port);
  const std::string first = "GET /hello HTTP/1.0\r\nProxy-Connection: keep-alive\r\nVia: 1.0 proxy\r\n\r\n";
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Normalise(ReadReply(fd, 300).Data),
            "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n" + std::string(kNoCache) +
                "Proxy-Connection: keep-alive\r\n\r\nhello");
  const std::string later = "GET / HTTP/1.0\r\n\r\n";
  send(fd, later.data(), later.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Normalise(ReadReply(fd, 300).Data), Reply200("root", kNoCache, "keep-alive"));
  // The wait between requests receives the first piece of a header; the rest comes later.
  send(fd, "GET /hel", 8, MSG_NOSIGNAL);
  Sleep(50);
  send(fd, "lo HTTP/1.0\r\n\r\n", 15, MSG_NOSIGNAL);
  EXPECT_EQ(SplitReply(ReadReply(fd, 300).Data).second, "hello");

  // A stop ends a connection waiting for its next request at once, not after the keep-alive wait.
  const uint64_t t0 = GetTickCount64();
  Server->SetActive(false);
  const TExchange ended = ReadReply(fd, 3000);
  EXPECT_TRUE(ended.Closed);
  EXPECT_EQ(ended.Data, "");
  EXPECT_LT(GetTickCount64() - t0, 2500u);
  close(fd);
}

TEST_F(HTTPServer, EndsConnectionsThatAreNotHTTPWithoutAReply) {
  ServeTestPaths();
  Start();
  struct Case {
    const char* what;
    std::string request;
    bool waitsForTimeOut;
  };
  const Case cases[] = {
      {"silent client", "", true},
      {"two-letter method, short", "GO / HTTP/1.0\r\n\r\n", true},
      {"two-letter method, over 50 bytes", "GO /" + std::string(60, 'a') + " HTTP/1.0\r\n\r\n", false},
      {"51 garbage bytes", std::string(51, 'x'), false},
  };
  for (const Case& c : cases) {
    const TExchange r = Exchange(Port, c.request, 3000);
    EXPECT_EQ(r.Data, "") << c.what;
    EXPECT_TRUE(r.Closed) << c.what;
    if (c.waitsForTimeOut)
      EXPECT_GE(r.ElapsedMS, 250) << c.what;
    else
      EXPECT_LT(r.ElapsedMS, 250) << c.what;
  }
}

TEST_F(HTTPServer, CapsHeaderAndBodyAndRefusesAmbiguousLengths) {
  ServeTestPaths();
  Server->SetMaxHeaderSize(1024);
  Server->SetMaxContentLength(100);
  Start();
  TLogRecorder log;
  TExchange r = Exchange(Port, "GET / HTTP/1.0\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.Data, "");
  EXPECT_TRUE(r.Closed);

  r = Exchange(Port, "POST /echo HTTP/1.0\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'));
  EXPECT_EQ(SplitReply(Normalise(r.Data)).first,
            "HTTP/1.0 413 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 36\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r.Closed);

  r = Exchange(Port, "POST /echo HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(Normalise(r.Data),
            "HTTP/1.0 400 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "Malformed Content-Length");

  // An invalid header is logged shortened, escaped and with its secrets masked.
  r = Exchange(Port, "GETX /a\r\nCookie:session=SECRET\r\nAuthorization:Basic_U0VDUkVU\r\n\r\n");
  EXPECT_EQ(r.Data, "");
  int logged = 0;
  for (const std::string& line : log.Summaries()) {
    if (line.find("ReceiveHTTPHeader header larger than 1024 bytes") != std::string::npos) ++logged;
    if (line.find("ReceiveHTTPHeader invalid http header :GETX /a\\x0D\\x0ACookie: ***") != std::string::npos) ++logged;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("U0VDUkVU"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 2);
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("GET x\r\nCookie: a=b\r\nHost: h\r\n\r\n"),
            "GET x\\x0D\\x0ACookie: ***\\x0D\\x0AHost: h\\x0D\\x0A\\x0D\\x0A");
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText(std::string(300, 'z')).size(), 256u);
  // A credential line that begins anywhere before the logged bytes' end shows no byte of its value,
  // nor does a line of a million bytes without a line break.
  for (size_t before = 0; before < 300; ++before) {
    const std::string logged = THTTPConnectionThread::SafeHeaderText(
        "GET\r\nX: " + std::string(before, 'p') + "\r\nAuthorization: " + std::string(400, 'S') + "\r\n\r\n");
    EXPECT_EQ(logged.find('S'), std::string::npos) << before;
    EXPECT_EQ(logged.size(), std::min<size_t>(256, 56 + before)) << before;
  }
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("Cookie:" + std::string(1000000, 's')), "Cookie: ***");
  // A credential line stays masked however long it is, and what lies past the logged bytes is cut.
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("GET\r\nCookie: " + std::string(300, 's') + "\r\nX: 1\r\n"),
            "GET\\x0D\\x0ACookie: ***\\x0D\\x0AX: 1\\x0D\\x0A");
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("GET\r\nX: " + std::string(300, 'v') + "\r\nCookie: s\r\n"),
            "GET\\x0D\\x0AX: " + std::string(256 - 14, 'v'));
  // Every credential line is masked, however its name is spaced.
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("GET\r\nProxy-Authorization: Basic c2VjcmV0\r\nCookie\t: s=1\r\n"
                                                  " authorization :x\r\n"),
            "GET\\x0D\\x0AProxy-Authorization: ***\\x0D\\x0ACookie\\x09: ***\\x0D\\x0A authorization : ***\\x0D\\x0A");
  // A line begins after a bare LF or a bare CR as well: a reader that ends lines there takes it.
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("BAD\r\nX: 1\nCookie: s\r\n\r\n"),
            "BAD\\x0D\\x0AX: 1\\x0ACookie: ***\\x0D\\x0A\\x0D\\x0A");
  EXPECT_EQ(THTTPConnectionThread::SafeHeaderText("BAD\rAuthorization: Basic c2VjcmV0\r\n"),
            "BAD\\x0DAuthorization: ***\\x0D\\x0A");
}

// ---- hostile clients

// A body framed by Transfer-Encoding is decoded when the coding is "chunked" alone and refused
// otherwise, as is a request framed both ways or one whose header lines were not all read (a line
// without ':' ends the parse): the server never guesses where a body ends, so no body is lost and
// none is read as a request.
TEST_F(HTTPServer, TransferEncodingIsDecodedOrRefused) {
  ServeTestPaths();
  Server->SetMaxContentLength(100);
  Start();
  const std::string post = "POST /echo HTTP/1.0\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    std::string body;
  };
  const Case cases[] = {
      {"chunks, an extension and a trailer", chunked + "3\r\nabc\r\n4;name=v\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n",
       "HTTP/1.0 200 OK", "abcdefg"},
      {"the coding in capitals, sizes in either case",
       post + "Transfer-Encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", "HTTP/1.0 200 OK",
       "0123456789abcdefghij"},
      {"Content-Length and Transfer-Encoding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 400 OK", "Content-Length and Transfer-Encoding together"},
      {"another coding", post + "Transfer-Encoding: gzip\r\n\r\nxyz", "HTTP/1.0 501 OK", "Transfer-Encoding not implemented"},
      {"chunked after another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.0 501 OK",
       "Transfer-Encoding not implemented"},
      {"two Transfer-Encoding lines", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 501 OK", "Transfer-Encoding not implemented"},
      {"a size that is not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.0 400 OK", "Malformed chunked body"},
      {"chunk data longer than its size", chunked + "3\r\nabcd\r\n0\r\n\r\n", "HTTP/1.0 400 OK", "Malformed chunked body"},
      {"chunks past the body cap", chunked + "40\r\n" + std::string(64, 'x') + "\r\n40\r\n" + std::string(64, 'y') + "\r\n0\r\n\r\n",
       "HTTP/1.0 413 OK", "Chunked body exceeds the limit of 100 bytes"},
      {"a size past any integer", chunked + "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", "HTTP/1.0 413 OK",
       "Chunked body exceeds the limit of 100 bytes"},
      {"a body that stops", chunked + "5\r\nab", "HTTP/1.0 400 OK", "Incomplete chunked body"},
      {"a line without ':' before Content-Length", post + "Junk\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 400 OK",
       "Malformed header"},
  };
  for (const Case& c : cases) {
    const TExchange r = Exchange(Port, c.request);
    const auto [head, body] = SplitReply(r.Data);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << c.what;
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_EQ(Header(head, "Connection"), "close") << c.what;
    EXPECT_TRUE(r.Closed) << c.what;
  }
}

// A request hidden in a chunk, or in a body whose Content-Length has no blank after the colon,
// stays body on a kept-alive connection, and the request after it is the next one; after a CONNECT
// or an upgrade the connection ends. Framed both ways or twice, with its Content-Length after a
// line that ends the parse, with a line that a strict reader refuses, or with a body that stops
// short, the request is refused and the connection closed before its body could be answered as a
// request.
TEST_F(HTTPServer, ChunkedBodyHidesNoRequestOnAKeptAliveConnection) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Start();
  const std::string hidden = "GET /hello HTTP/1.0\r\n\r\n";  // 0x17 bytes
  // PUT, as a POST would end the keep-alive.
  const std::string put = "PUT /echo HTTP/1.0\r\nConnection: keep-alive\r\n";
  TExchange r = Exchange(Port, put + "Transfer-Encoding: chunked\r\n\r\n17\r\n" + hidden + "\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n", 500);
  EXPECT_EQ(Normalise(r.Data), Reply200(hidden, kNoCache, "keep-alive") + Reply200("root", kNoCache, "keep-alive"));
  // Without a blank after the colon the whole length counts (23, not 3): the body is all body.
  r = Exchange(Port, put + "Content-Length:23\r\n\r\n" + hidden + "GET / HTTP/1.0\r\n\r\n", 500);
  EXPECT_EQ(Normalise(r.Data), Reply200(hidden, kNoCache, "keep-alive") + Reply200("root", kNoCache, "keep-alive"));
  // After a CONNECT or an upgrade the client sends no HTTP request: the connection ends.
  for (const std::string head : {"CONNECT h:443 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                 "GET / HTTP/1.0\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n\r\n"}) {
    r = Exchange(Port, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + head + hidden, 500);
    const std::string first = Reply200("root", kNoCache, "keep-alive");
    ASSERT_EQ(Normalise(r.Data).substr(0, first.size()), first) << head;
    const auto [second, body] = SplitReply(Normalise(r.Data).substr(first.size()));
    EXPECT_EQ(Header(second, "Connection"), "close") << head;
    EXPECT_EQ(body.find("hello"), std::string::npos) << head << ": the bytes after it are no request";
    EXPECT_TRUE(r.Closed) << head;
  }

  struct Case { const char* what; std::string request; std::string body; };
  const Case refused[] = {
      {"framed both ways", put + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n17\r\n" + hidden + "\r\n0\r\n\r\n",
       "Content-Length and Transfer-Encoding together"},
      {"a Content-Length after a line without ':'", put + "Junk\r\nContent-Length: 23\r\n\r\n" + hidden, "Malformed header"},
      // The parse does not take the length of these lines, which other readers may.
      {"a blank before the ':' of Content-Length", put + "Content-Length : 23\r\n\r\n" + hidden, "Malformed header"},
      {"Content-Length folded onto the line before", put + " Content-Length: 23\r\n\r\n" + hidden, "Malformed header"},
      {"a blank before the ':' of Transfer-Encoding",
       put + "Transfer-Encoding\t: chunked\r\n\r\n17\r\n" + hidden + "\r\n0\r\n\r\n", "Malformed header"},
      // What came of a body that stopped short is not the next request either.
      {"a body that stops short", put + "Content-Length: 40\r\n\r\n" + hidden,
       "Incorrect content data length expected 40 received 0\r\n"},
      // Strict readers refuse a second Content-Length, whatever its value.
      {"Content-Length twice", put + "Content-Length: 23\r\nContent-Length: 23\r\n\r\n" + hidden,
       "Malformed Content-Length"},
      // What strict readers refuse is refused here too: they would never send it on, so it cannot
      // be read two ways.
      {"a name with a blank", put + "X Y: 1\r\nContent-Length: 23\r\n\r\n" + hidden, "Malformed header"},
      {"a value with a control byte", put + "X: a\x01\r\nContent-Length: 23\r\n\r\n" + hidden, "Malformed header"},
      {"a tab after the length", put + "Content-Length: 23\t\r\n\r\n" + hidden, "Malformed header"},
      {"a method that is no token", "PU(T /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 23\r\n\r\n" + hidden,
       "Malformed header"},
      {"a target with a control byte", "PUT /e\x7F" "cho HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 23\r\n\r\n" + hidden,
       "Malformed header"},
      {"a blank before the chunk extension", put + "Transfer-Encoding: chunked\r\n\r\n17 ;e\r\n" + hidden + "\r\n0\r\n\r\n",
       "Malformed chunked body"},
      {"a trailer that is not a header line", put + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + hidden,
       "Malformed chunked body"},
      {"a Content-Length trailer", put + "Transfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 23\r\n\r\n" + hidden,
       "Malformed chunked body"},
      {"another version", "PUT /echo HTTP/1.2\r\nConnection: keep-alive\r\nContent-Length: 23\r\n\r\n" + hidden,
       "HTTP version not supported"},
      // The bytes end at a NUL: the lines after one right behind the request line's CR are cut.
      {"a NUL right after the request line's CR",
       std::string("PUT /echo HTTP/1.0\r\0\nConnection: keep-alive\r\nContent-Length: 23\r\n\r\n", 67) + hidden,
       "Malformed header"},
  };
  for (const Case& c : refused) {
    r = Exchange(Port, c.request);
    const auto [head, body] = SplitReply(r.Data);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), body == "HTTP version not supported" ? "HTTP/1.0 505 OK" : "HTTP/1.0 400 OK")
        << c.what;
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_TRUE(r.Closed) << c.what;
  }
}

// The server reads a request as it reads the same bytes split anywhere between two reads: a NUL or
// a control byte in a header line, a body and the requests pipelined after it.
TEST_F(HTTPServer, RepliesAlikeWhereverTheReadsSplitTheRequest) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Start();
  const std::string requests[] = {
      std::string("PUT /echo HTTP/1.0\r\nX: a\0b\r\nContent-Length: 3\r\n\r\nabc", 52),
      "PUT /echo HTTP/1.0\r\nX: " + std::string(20, 'v') + "\x01w\r\nContent-Length: 3\r\n\r\nabc",
      "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nPUT /echo HTTP/1.0\r\nConnection: keep-alive\r\n"
      "Content-Length: 3\r\n\r\nabcPOST /echo HTTP/1.0\r\nContent-Length: 1\r\n\r\nz",  // a POST ends the keep-alive
  };
  for (const std::string& request : requests) {
    const TExchange once = Exchange(Port, request, 500);
    const std::string whole = Normalise(once.Data);
    ASSERT_NE(whole, "") << request;
    ASSERT_TRUE(once.Closed) << request;
    for (size_t at = 1; at < request.size(); ++at) {
      const int fd = ConnectLoopback(Port);
      ASSERT_GE(fd, 0);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      EXPECT_EQ(send(fd, request.data(), at, MSG_NOSIGNAL), static_cast<ssize_t>(at));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL), static_cast<ssize_t>(request.size() - at));
      const TExchange r = ReadReply(fd, 500);
      close(fd);
      ASSERT_EQ(Normalise(r.Data), whole) << "split after " << at << " bytes of " << request;
      EXPECT_TRUE(r.Closed) << "split after " << at << " bytes of " << request;
    }
  }
}

// A client that trickles its header is cut at the header deadline, although every byte arrives
// well within the receive time-out (which each byte restores); the deadline of a kept-alive
// connection's next request runs from that request's first byte, not from the wait before it.
TEST_F(HTTPServer, HeaderDeadlineIsNotRestoredByEachByte) {
  ServeTestPaths();
  Server->SetReceiveTimeOut(400);
  Server->SetHeaderTimeOut(1000);
  Server->SetAllowKeepAlive(true);
  Start();
  const int fd = ConnectLoopback(Port);
  const auto start = std::chrono::steady_clock::now();
  const std::string line = "GET / HTTP/1.0\r\nX-Slow: ";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  TExchange r;
  for (int i = 0; i < 40 && !r.Closed; ++i) {  // 4 s of one byte every 100 ms, unless cut
    if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) r.Closed = true;
    const TExchange part = ReadReply(fd, 100);
    r.Data += part.Data;
    r.Closed = r.Closed || part.Closed;
  }
  const int64_t elapsed = MillisSince(start);
  close(fd);
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.Data, "");
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 3000);

  const int kept = ConnectLoopback(Port);
  const std::string first = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  send(kept, first.data(), first.size(), MSG_NOSIGNAL);
  EXPECT_EQ(SplitReply(ReadReply(kept, 500).Data).second, "hello");
  Sleep(1300);  // idle past the header deadline
  const std::string next = "GET / HTTP/1.0\r\n\r\n";
  send(kept, next.data(), next.size(), MSG_NOSIGNAL);
  EXPECT_EQ(SplitReply(ReadReply(kept, 500).Data).second, "root");
  close(kept);
}

// The header deadline runs from the request's first byte: a client silent for longer than it (but
// within the receive time-out) and then sending its whole header is served.
TEST_F(HTTPServer, HeaderDeadlineStartsAtTheFirstByte) {
  ServeTestPaths();
  Server->SetReceiveTimeOut(3000);
  Server->SetHeaderTimeOut(1000);
  Start();
  const int fd = ConnectLoopback(Port);
  Sleep(1500);
  const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(SplitReply(ReadReply(fd, 1000).Data).second, "hello");
  close(fd);
}

// At the connection limit, a new connection is served once the idle keep-alive connection that
// waited longest has been closed for it; with no idle connection to close, it is answered 503
// and closed at once.
TEST_F(HTTPServer, PastTheConnectionLimitIdleKeepAliveGoesFirstThen503) {
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  Server->OnHTTPStringRequestEvent = [&](TObject*, const THTTPRequest& r, int&, RawByteString& content, String&,
                                         bool& handled) {
    if (r.FRawURL == "/wait") {
      ++waiting;
      std::unique_lock l(lock);
      cv.wait(l, [&] { return release; });
    }
    content = r.FRawURL == "/wait" ? "done" : "hello";
    handled = true;
  };
  TDebugMessages debug(*Server);
  Server->SetAllowKeepAlive(true);
  Server->SetConnectionLimit(2);
  Server->SetReceiveTimeOut(3000);
  Start();
  const std::string keepAlive = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const int older = ConnectLoopback(Port);
  send(older, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL);
  ASSERT_EQ(SplitReply(ReadReply(older, 500).Data).second, "hello");
  Sleep(50);
  const int newer = ConnectLoopback(Port);
  send(newer, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL);
  ASSERT_EQ(SplitReply(ReadReply(newer, 500).Data).second, "hello");

  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  const TExchange closed = ReadReply(older, 2000);
  EXPECT_TRUE(closed.Closed);
  EXPECT_EQ(closed.Data, "");
  send(newer, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL);
  EXPECT_EQ(SplitReply(ReadReply(newer, 500).Data).second, "hello") << "the newer idle connection stays";
  close(older);
  close(newer);
  for (int i = 0; i < 300 && Server->NbConnections() > 0; ++i) Sleep(10);

  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) busy.emplace_back([&] { Exchange(Port, "GET /wait HTTP/1.0\r\n\r\n", 5000); });
  for (int i = 0; i < 500 && waiting.load() < 2; ++i) Sleep(10);
  ASSERT_EQ(waiting.load(), 2);
  const TExchange refused = Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n");
  {
    std::lock_guard l(lock);
    release = true;
  }
  cv.notify_all();
  for (auto& t : busy) t.join();
  EXPECT_EQ(Normalise(refused.Data), "HTTP/1.0 503 OK\r\nDate: X\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n" +
                                         std::string(kNoCache) + "Connection: close\r\n\r\nToo many connections");
  EXPECT_TRUE(refused.Closed);
  EXPECT_EQ(debug.Messages(), std::vector<String>{u"Too many connections (2) -> 503 (requester:127.0.0.1)"});
}

// A close of a listening socket that the system answers with EIO (the descriptor is freed all the
// same, as Linux does).
int CloseFailingForListeners(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  const bool listener = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
  const int rc = DefaultSysCall<scClose>()(fd);
  if (!listener || rc != 0) return rc;
  errno = EIO;
  return -1;
}

bool Logged(const TLogRecorder& log, const std::string& part) {
  for (const std::string& line : log.Summaries())
    if (line.find(part) != std::string::npos) return true;
  for (const auto& line : log.Lines())
    if (UTF8Encode(line.Details).find(part) != std::string::npos) return true;
  return false;
}

// The listening socket cannot be made, or the system fails its close when the server stops: the
// listener logs the assertion with the error number (a close that fails is not lost on the
// listener's thread), and the server starts again and serves.
TEST_F(HTTPServer, RefusedListeningSocketOrItsCloseIsLoggedAndTheServerStartsAgain) {
  ServeTestPaths();
  {
    TLogRecorder log;
    test::TSysCallPlan plan;
    plan.Kinds = {scSocket};
    plan.FailAt = 1;
    plan.Errno = EMFILE;
    plan.AllThreads = true;  // the listener's own thread makes the socket
    {
      test::TSysCallFaults faults(plan);
      Server->SetActive(true);
      EXPECT_TRUE(faults.Fired());
    }
    EXPECT_TRUE(Server->Active());
    EXPECT_FALSE(Server->Listening());
    EXPECT_TRUE(Logged(log, "Failed to create a socket, Error #10024")) << testing::PrintToString(log.Summaries());
    Server->SetActive(false);
  }
  Start();
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  {
    TLogRecorder log;
    SetSysCall<scClose>(&CloseFailingForListeners);
    Server->SetActive(false);
    SetSysCall<scClose>(nullptr);
    EXPECT_TRUE(Logged(log, "Failed to close socket, Error #10005")) << testing::PrintToString(log.Summaries());
  }
  EXPECT_FALSE(Server->Listening());
  Start();
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
}

// Out of descriptors, the listener still answers: the spare descriptor it keeps makes room to
// accept a waiting connection and refuse it with 503, rather than leave every client hanging in
// the backlog; once descriptors are free again, requests are served.
TEST_F(HTTPServer, OutOfDescriptorsTheListenerStillRefusesWith503) {
  ServeTestPaths();
  Start();
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Every descriptor the process may still open is taken, below a limit just above those in use.
  struct TExhaustion {
    rlimit Saved{};
    std::vector<int> Taken;
    TExhaustion() {
      getrlimit(RLIMIT_NOFILE, &Saved);
      int highest = 0;
      for (int fd = 0; fd < 65536 && fd < static_cast<int>(Saved.rlim_cur); ++fd)
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
      rlimit low = Saved;
      low.rlim_cur = static_cast<rlim_t>(highest + 1);
      setrlimit(RLIMIT_NOFILE, &low);
      for (int fd; (fd = dup(0)) >= 0;) Taken.push_back(fd);
    }
    ~TExhaustion() {
      for (const int fd : Taken) close(fd);
      setrlimit(RLIMIT_NOFILE, &Saved);
    }
  };
  std::string reply;
  {
    const TExhaustion exhausted;
    ASSERT_EQ(dup(0), -1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
    send(client, request.data(), request.size(), MSG_NOSIGNAL);
    reply = ReadReply(client, 2000).Data;
  }
  close(client);
  EXPECT_EQ(SplitReply(reply).first.substr(0, 17), "HTTP/1.0 503 OK\r\n") << reply;
  EXPECT_EQ(SplitReply(reply).second, "Too many connections");
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
}

// ---- gzip

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(HTTPServer, CompressesOnlyAbove200BytesUnderAllFourConditions) {
  ServeTestPaths();
  Server->SetCompressResponses(true);
  Server->NoCompressionUserAgents()->Add(u"OldBrowser");
  Start();
  test::TTempDir dir;
  struct Case {
    const char* what;
    std::string path, acceptEncoding, userAgent;
    bool gzip;
  };
  const Case cases[] = {
      {"200 bytes stay plain", "/big?200", "gzip, deflate", "curl", false},
      {"201 bytes are compressed", "/big?201", "gzip, deflate", "curl", true},
      {"client without gzip", "/big?201", "deflate", "curl", false},
      {"gzip is case-sensitive", "/big?201", "GZIP", "curl", false},
      {"an image type", "/png?201", "gzip", "curl", false},
      {"a listed user agent", "/big?201", "gzip", "Mozilla OldBrowser/1", false},
  };
  for (const Case& c : cases) {
    const std::string request = "GET " + c.path + " HTTP/1.0\r\nAccept-Encoding: " + c.acceptEncoding +
                                "\r\nUser-Agent: " + c.userAgent + "\r\n\r\n";
    const auto [head, body] = SplitReply(Exchange(Port, request).Data);
    const std::string expected(c.path.find("201") != std::string::npos ? 201 : 200, 'a');
    EXPECT_EQ(Header(head, "Content-Length"), std::to_string(body.size())) << c.what;
    if (!c.gzip) {
      EXPECT_EQ(Header(head, "Content-Encoding"), "<none>") << c.what;
      EXPECT_EQ(body, expected) << c.what;
      continue;
    }
    EXPECT_EQ(Header(head, "Content-Encoding"), "gzip") << c.what;
    test::WriteFileBytes(dir.File("body.gz"), body);
    EXPECT_EQ(RunCommand("python3 -c \"import gzip,sys; sys.stdout.write(gzip.decompress(open('" + dir.File("body.gz") +
                         "','rb').read()).decode())\""),
              expected)
        << c.what;
  }
  const std::string curl = RunCommand("curl -s --compressed -D " + dir.File("head") + " http://127.0.0.1:" +
                                      std::to_string(Port) + "/big?5000");
  EXPECT_EQ(curl, std::string(5000, 'a'));
  EXPECT_NE(test::ReadFileBytes(dir.File("head")).find("Content-Encoding: gzip\r\n"), std::string::npos);
}

// A gzip member read back whole (its end reached), or "<not ended>".
std::string GUnzip(const std::string& member) {
  z_stream z{};
  inflateInit2(&z, 31);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  std::string plain;
  char buffer[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    plain.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? plain : "<not ended>";
}

// zlib takes at most 4 GiB a call: the body goes in pieces, and every piece is in the member. Small
// pieces stand in for the 32-bit limit; bytes that do not compress make the output span pieces too.
TEST(HTTPGZip, CompressesTheWholeBodyPieceByPiece) {
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 1000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  for (const size_t piece : {size_t(1), size_t(7), size_t(64)}) {
    for (const size_t size : {0, 1, 6, 7, 8, 14, 15, 50, 1000}) {
      for (const std::string& body : {std::string(size, 'a'), noise.substr(0, size)}) {
        EXPECT_EQ(GUnzip(THTTPConnectionThread::GZipCompress(body, piece)), body)
            << "piece " << piece << ", " << size << " bytes";
      }
    }
  }
  EXPECT_EQ(GUnzip(THTTPConnectionThread::GZipCompress(noise)), noise);
}

// zlib's state comes from the program's allocator: an allocation refused at any point of the
// compression is the out-of-memory error, never a half-made member, and nothing leaks.
TEST(HTTPGZip, ARefusedAllocationIsOutOfMemory) {
  const std::string body(5000, 'a');
  std::string member;
  int zlibRefusals = 0;
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  test::SweepFailurePoints([&] { member = THTTPConnectionThread::GZipCompress(body); },
                           [&](const test::TSweepRun& run) {
                             if (!run.Error) {
                               EXPECT_EQ(GUnzip(member), body);
                               return;
                             }
                             EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
                             if (const auto* e = run.ErrorAs<EOutOfMemory>())
                               zlibRefusals += e->Message == u"Out of memory for the gzip compression of a reply";
                           },
                           options);
  EXPECT_GT(zlibRefusals, 0) << "zlib's own allocations are refused too";
}

// ---- large replies and slow or half-closed peers

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Replies of 1, 16 and 64 MB, from a handler's stream that cannot move back and from a broker
// class, reach a python reader that pauses and curl (its rate limited, so that sends go out in
// parts) whole: the length and SHA-256 of what each client received equal the body's, and nothing
// is logged (a connection thread that ends on an error logs it). curl fetches one reply at a time,
// each once the pool holds its thread again: the same pooled thread serves every one of them.
TEST_F(HTTPServer, LargeRepliesArriveWholeAndTheThreadReturnsToItsPool) {
  std::atomic<int> served{0};
  std::atomic<uint32_t> lastThread{0};
  Server->OnHTTPStreamRequestEvent = [](TObject*, const THTTPRequest& r, int&, TStream*& content, String& contentType,
                                        bool& handled) {
    const std::string url = r.FRawURL;
    if (url.rfind("/stream?", 0) != 0) return;
    const int64_t size = std::stoll(url.substr(8));
    content = TReadOnlyAggregationStream::CreateOwning({new TReadOnlyStream(LargeBody().data(), size)});
    contentType = u"application/octet-stream";
    handled = true;
  };
  // Asked first for every request.
  Server->OnHTTPCheckRedirectEvent = [&](TObject*, const THTTPRequest&, RawByteString&) {
    lastThread = static_cast<uint32_t>(CurrentThreadId());
    ++served;
  };
  Server->RegisterZephraneClass(ZephraneClassOf<THTTPBigBroker>());
  Server->SetThreadPoolSize(1);
  Start();
  // The pool's thread once it holds one (0 while it is empty).
  const auto pooledThread = [&]() -> uint32_t {
    TObjectList* pool = Server->ThreadPool()->LockList();
    const uint32_t id = pool->Count() == 1 ? static_cast<THTTPConnectionThread*>(pool->Items(0))->ThreadID() : 0;
    Server->ThreadPool()->UnLockList();
    return id;
  };
  const auto waitPooled = [&](uint32_t wanted) {
    uint32_t id = 0;
    for (int i = 0; i < 500; ++i) {
      id = pooledThread();
      if (id != 0 && (wanted == 0 || id == wanted)) break;
      Sleep(10);
    }
    return id;
  };
  std::vector<std::string> targets, expected;
  for (const int64_t size : {int64_t{1} << 20, int64_t{16} << 20, int64_t{64} << 20}) {
    const std::string sum = std::to_string(size) + " " + SHA256Hex(std::string_view(LargeBody()).substr(0, size));
    for (const char* path : {"/stream?", "/bigbroker?"}) {
      targets.push_back(path + std::to_string(size));
      expected.push_back(sum);
    }
  }
  test::TTempDir dir;
  // The reader hashes as it reads: the header first, then every byte after the blank line.
  const std::string reader =
      "import hashlib, socket, sys, time\n"
      "for target in sys.argv[2:]:\n"
      "    s = socket.socket()\n"
      "    s.connect(('127.0.0.1', int(sys.argv[1])))\n"
      "    s.sendall(b'GET ' + target.encode() + b' HTTP/1.0\\r\\n\\r\\n')\n"
      "    head = b''; digest = hashlib.sha256(); length = 0; reads = 0\n"
      "    while True:\n"
      "        b = s.recv(262144)\n"
      "        if not b: break\n"
      "        reads += 1\n"
      "        if reads % 8 == 0: time.sleep(0.001)\n"
      "        if head is not None:\n"
      "            head += b; end = head.find(b'\\r\\n\\r\\n')\n"
      "            if end < 0: continue\n"
      "            b = head[end + 4:]; head = None\n"
      "        digest.update(b); length += len(b)\n"
      "    print(length, digest.hexdigest())\n";
  test::WriteFileBytes(dir.File("reader.py"), reader);
  std::string python = "python3 " + dir.File("reader.py") + " " + std::to_string(Port);
  std::string wanted;
  for (size_t i = 0; i < targets.size(); ++i) {
    python += " " + targets[i];
    wanted += expected[i] + "\n";
  }
  TLogRecorder log;
  EXPECT_EQ(RunCommand(python), wanted) << "python";

  // The reader's next connection may come before the thread is back: a transient thread then
  // serves it, and may keep the pool's place. Whichever thread the pool holds now serves curl.
  const uint32_t pooled = waitPooled(0);
  ASSERT_NE(pooled, 0u);
  for (size_t i = 0; i < targets.size(); ++i) {
    ASSERT_EQ(waitPooled(pooled), pooled) << "before " << targets[i];
    const std::string file = dir.File("reply" + std::to_string(i));
    RunCommand("curl -s --limit-rate 100M -o " + file + " http://127.0.0.1:" + std::to_string(Port) + targets[i]);
    const std::string fetched = test::FileExistsAt(file) ? test::ReadFileBytes(file) : std::string();
    EXPECT_EQ(std::to_string(fetched.size()) + " " + SHA256Hex(fetched), expected[i]) << "curl " << targets[i];
    EXPECT_EQ(lastThread.load(), pooled) << "curl " << targets[i];
  }
  EXPECT_EQ(waitPooled(pooled), pooled);
  EXPECT_EQ(served.load(), 12);
  EXPECT_TRUE(log.Summaries().empty()) << log.Summaries().front();
}

// A client that starts reading only after 300 ms gets its 4 MiB reply whole although it
// half-closed after its request (HTTP/1.0), or pipelined a request past the server's 16 KB read on
// a kept-alive connection: either leaves the socket readable, and the server waits to write for
// room alone (a send budget of 4 x 1,000 ms).
TEST_F(HTTPServer, RepliesReachPeersThatLeftBytesUnreadOrHalfClosed) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Server->SetSendTimeOut(1000);
  Start();
  const std::string big = std::string(4 << 20, 'a');
  struct Case {
    const char* what;
    std::string request;
    bool halfClose;
    std::string bodies;
  };
  const Case cases[] = {
      {"half-closed after its request", "GET /big?4194304 HTTP/1.0\r\n\r\n", true, big},
      {"pipelined past the 16 KB read",
       "GET /big?4194304 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /hello HTTP/1.0\r\nX-Pad: " +
           std::string(20000, 'p') + "\r\n\r\n",
       false, big + "hello"},
  };
  for (const Case& c : cases) {
    const int fd = ConnectLoopback(Port);
    ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    if (c.halfClose) shutdown(fd, SHUT_WR);
    Sleep(300);
    const TExchange r = ReadReply(fd, 1000);
    close(fd);
    std::string bodies;
    for (size_t at = 0; at < r.Data.size();) {
      const auto [head, body] = SplitReply(r.Data.substr(at));
      const std::string length = Header(head, "Content-Length");
      if (length == "<none>") break;
      bodies += body.substr(0, std::stoul(length));
      at += head.size() + std::stoul(length);
    }
    EXPECT_EQ(bodies.size(), c.bodies.size()) << c.what;
    EXPECT_TRUE(bodies == c.bodies) << c.what;
  }
}

// python's http.client keeps the connection for the GET and sees it closed after the POST.
TEST_F(HTTPServer, PythonClientKeepsAliveUntilPost) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Start();
  const std::string script =
      "import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(Port) + ", timeout=5)\n"
      "c.request('GET', '/hello', headers={'Connection': 'keep-alive'})\n"
      "r = c.getresponse(); b = r.read()\n"
      "print(r.status, r.version, r.getheader('Connection'), b.decode(), r.will_close)\n"
      "c.request('POST', '/echo', body=b'abc', headers={'Connection': 'keep-alive'})\n"
      "r = c.getresponse(); b = r.read()\n"
      "print(r.status, r.getheader('Connection'), b.decode(), r.will_close)\n";
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("client.py"), script);
  EXPECT_EQ(RunCommand("python3 " + dir.File("client.py")),
            "200 10 keep-alive hello False\n200 close abc True\n");
}

// ---- protocols

class TTestProtocol : public THTTPServerProtocol {
 public:
  TTestProtocol(const RawByteString& marker, std::string name) : THTTPServerProtocol(nullptr), Name(std::move(name)) {
    SetMarker(marker);
  }
  void TakeConnection(const RawByteString& data, THTTPConnectionThread* connection, const String&) override {
    std::lock_guard guard(Lock);
    DataArgument = data;
    TakenFd = static_cast<int>(connection->Socket()->Handle());
    connection->Socket()->SurrenderHandle();
    Taken.notify_all();
  }
  int WaitTaken() {
    std::unique_lock lock(Lock);
    Taken.wait_for(lock, std::chrono::seconds(5), [this] { return TakenFd >= 0; });
    return TakenFd;
  }
  std::string Name;
  std::mutex Lock;
  std::condition_variable Taken;
  int TakenFd = -1;
  RawByteString DataArgument = "unset";
};

TEST_F(HTTPServer, FirstRegisteredMatchingProtocolTakesTheConnectionWithItsBytesUnread) {
  ServeTestPaths();
  TTestProtocol other("ZZ", "other"), first("P2", "first"), second("P2P", "second");
  other.SetServer(Server.get());
  first.SetServer(Server.get());
  second.SetServer(Server.get());
  EXPECT_THROW(Server->AddProtocol(&first), EAssertionFailed);
  Start();
  const int client = ConnectLoopback(Port);
  send(client, "P2P hello", 9, MSG_NOSIGNAL);
  const int fd = first.WaitTaken();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(first.DataArgument, "");
  EXPECT_EQ(second.TakenFd, -1);
  // The bytes are still in the socket, and the connection stays open after the thread let go.
  char buf[32] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf, 9), "P2P hello");
  send(fd, "back", 4, MSG_NOSIGNAL);
  EXPECT_EQ(ReadReply(client, 300).Data, "back");
  close(fd);
  close(client);

  // HTTP still reaches the request events.
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  // Unregistering: the protocol's server is cleared.
  first.SetServer(nullptr);
  EXPECT_EQ(first.Server(), nullptr);
}

TEST_F(HTTPServer, EmptyMarkerTakesAnyBytesAndServerClearsProtocolsOnDestroy) {
  auto any = std::make_unique<TTestProtocol>("", "any");
  any->SetServer(Server.get());
  Start();
  const int client = ConnectLoopback(Port);
  send(client, "x", 1, MSG_NOSIGNAL);
  const int fd = any->WaitTaken();
  ASSERT_GE(fd, 0);
  close(fd);
  close(client);
  Server.reset();
  EXPECT_EQ(any->Server(), nullptr);
}

// ---- listener

TEST(HTTPServerIPFilter, LastMatchingEntryDecides) {
  THTTPServer server(nullptr);
  server.SetActive(false);
  struct Case {
    const char* what;
    std::vector<String> filter;
    const char* ip;
    bool allowed;
  };
  const Case cases[] = {
      {"empty filter", {}, "10.1.2.3", true},
      {"excluded", {u"E:192.168.*"}, "192.168.1.5", false},
      {"excluded, included again", {u"E:192.168.*", u"I:192.168.1.*"}, "192.168.1.5", true},
      {"included again only where the mask matches", {u"E:192.168.*", u"I:192.168.1.*"}, "192.168.2.5", false},
      {"an I entry alone", {u"I:10.*"}, "192.168.1.5", true},
      {"order matters", {u"I:192.168.1.*", u"E:192.168.*"}, "192.168.1.5", false},
      {"any separator, ? one character", {u"E 10.0.0.?"}, "10.0.0.7", false},
      {"other entries ignored", {u"X:*", u"e:*"}, "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    server.IPFilter()->Clear();
    for (const String& e : c.filter) server.IPFilter()->Add(e);
    EXPECT_EQ(server.IPAllowed(c.ip), c.allowed) << c.what;
  }
}

TEST_F(HTTPServer, RefusedAddressIsClosedUnreadAndReported) {
  ServeTestPaths();
  TDebugMessages debug(*Server);
  Server->IPFilter()->Add(u"E:127.0.0.*");
  Start();
  const TExchange r = Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.Data, "");
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(debug.Messages(), std::vector<String>{u"Rejected remote IP: 127.0.0.1)"});
}

TEST_F(HTTPServer, PortChangesRestartTheListener) {
  ServeTestPaths();
  Start();
  const int first = Port;
  // The new port stays held until the server listens on it, and the old one once it let it go:
  // another process's server can take neither meanwhile.
  TPortHold wanted;
  ASSERT_GT(wanted.Port(), 0);
  Server->SetPort(wanted.Port());
  EXPECT_EQ(Server->ActualPort(), wanted.Port());
  EXPECT_EQ(SplitReply(Exchange(wanted.Port(), "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  const TPortHold old(first);
  if (old.Port() == first) {
    EXPECT_EQ(ConnectLoopback(first), -1);
  }
  Server->SetActive(false);
  EXPECT_EQ(Server->ActualPort(), wanted.Port());
  EXPECT_EQ(Server->NbConnections(), 0);
  // A port already taken: the listener fails, Active stays true, nothing listens.
  test::TLoopbackListener taken;
  TLogRecorder log;
  Server->SetPort(taken.Port());
  Server->SetActive(true);
  EXPECT_TRUE(Server->Active());
  EXPECT_FALSE(Server->Listening());
  bool logged = false;
  for (const std::string& line : log.Summaries())
    if (line.find("Failed to bind a socket, Error #") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

// Pooled threads are reused last in, first out; without a pool each connection gets a thread
// that ends with it.
TEST_F(HTTPServer, PoolReusesTheWarmestThread) {
  std::vector<uint32_t> ids;
  std::mutex lock;
  Server->OnHTTPStringRequestEvent = [&](TObject*, const THTTPRequest&, int&, RawByteString& content, String&,
                                         bool& handled) {
    std::lock_guard guard(lock);
    ids.push_back(static_cast<uint32_t>(CurrentThreadId()));
    content = "t";
    handled = true;
  };
  Start();
  Exchange(Port, "GET / HTTP/1.0\r\n\r\n");
  const auto transientGone = [&] {
    for (int i = 0; i < 200; ++i) {
      TObjectList* list = Server->TransientThreads()->LockList();
      const int n = list->Count();
      Server->TransientThreads()->UnLockList();
      if (n == 0) return true;
      Sleep(10);
    }
    return false;
  };
  EXPECT_TRUE(transientGone());

  Server->SetThreadPoolSize(2);
  EXPECT_TRUE(Server->Listening());
  Port = Server->ActualPort();
  const auto poolFull = [&] {
    for (int i = 0; i < 200; ++i) {
      TObjectList* pool = Server->ThreadPool()->LockList();
      const int n = pool->Count();
      Server->ThreadPool()->UnLockList();
      if (n == 2) return true;
      Sleep(5);
    }
    return false;
  };
  // Each request waits until the previous thread is back in the pool: all three the same thread.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(poolFull());
    Exchange(Port, "GET / HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(poolFull());
  std::lock_guard guard(lock);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_EQ(ids[2], ids[3]);
  TObjectList* pool = Server->ThreadPool()->LockList();
  EXPECT_EQ(pool->Count(), 2);
  EXPECT_EQ(static_cast<THTTPConnectionThread*>(pool->Items(1))->ThreadID(), ids[3]);
  Server->ThreadPool()->UnLockList();
}

TEST_F(HTTPServer, MaxConnQueuesTheNextConnections) {
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  Server->OnHTTPStringRequestEvent = [&](TObject*, const THTTPRequest&, int&, RawByteString& content, String&,
                                         bool& handled) {
    ++inside;
    std::unique_lock l(lock);
    cv.wait(l, [&] { return release; });
    content = "done";
    handled = true;
  };
  Server->SetMaxConn(2);
  Server->SetBackLogSize(1);
  Server->SetReceiveTimeOut(5000);
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (SplitReply(Exchange(Port, "GET / HTTP/1.0\r\n\r\n", 8000).Data).second == "done") ++served;
    });
    Sleep(100);
  }
  Sleep(200);
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(Server->NbConnections(), 2);
  {
    std::lock_guard l(lock);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 4);
  EXPECT_EQ(inside.load(), 4);
}

// ---- request events

TEST_F(HTTPServer, RequestEventsRunInOrderUntilOneHandles) {
  std::string calls;
  int handler = 0;  // which event handles: 1 string v2, 2 string v1, 3 stream v2, 4 stream v1
  Server->OnHTTPStringRequestEvent2 = [&](TObject*, const THTTPRequest&, int&, RawByteString& c, String& type,
                                          String& header, int&, bool& handled) {
    calls += "S2 ";
    if (handler == 1) { c = "s2"; type = u"text/x-s2"; header = u"X-A: 1\r\n"; handled = true; }
    // Past ASCII: the type goes out in UTF-8, the header in the system code page.
    if (handler == 5) { c = "s2"; type = u"text/x-\u00e9"; header = u"X-A: \u20ac\r\n"; handled = true; }
  };
  Server->OnHTTPStringRequestEvent = [&](TObject*, const THTTPRequest&, int&, RawByteString& c, String&, bool& handled) {
    calls += "S1 ";
    if (handler == 2) { c = "s1"; handled = true; }
  };
  Server->OnHTTPStreamRequestEvent2 = [&](TObject*, const THTTPRequest&, int& status, TStream*& c, String&, String&,
                                          int&, bool& handled) {
    calls += "T2 ";
    if (handler == 3) { c = new TReadOnlyStream(RawByteString("t2")); status = 201; handled = true; }
  };
  Server->OnHTTPStreamRequestEvent = [&](TObject*, const THTTPRequest&, int&, TStream*& c, String&, bool& handled) {
    calls += "T1 ";
    if (handler == 4) { c = new TReadOnlyStream(RawByteString("t1")); handled = true; }
  };
  Start();
  struct Case {
    int handler;
    const char* calls;
    const char* status;
    const char* body;
    const char* type;
    const char* extra;  // the X-A header's value
  };
  // Each request's events start from "text/plain" and no header, whatever the one before set.
  const Case cases[] = {{1, "S2 ", "HTTP/1.0 200 OK", "s2", "text/x-s2", "1"},
                        {2, "S2 S1 ", "HTTP/1.0 200 OK", "s1", "text/plain", "<none>"},
                        {3, "S2 S1 T2 ", "HTTP/1.0 201 OK", "t2", "text/plain", "<none>"},
                        {4, "S2 S1 T2 T1 ", "HTTP/1.0 200 OK", "t1", "text/plain", "<none>"},
                        {0, "S2 S1 T2 T1 ", "HTTP/1.0 404 OK", "Not found : /", "text/plain", "<none>"},
                        {5, "S2 ", "HTTP/1.0 200 OK", "s2", "text/x-\xC3\xA9", "\x80"},
                        {2, "S2 S1 ", "HTTP/1.0 200 OK", "s1", "text/plain", "<none>"}};
  for (const Case& c : cases) {
    handler = c.handler;
    calls.clear();
    const auto [head, body] = SplitReply(Exchange(Port, "GET / HTTP/1.0\r\n\r\n").Data);
    EXPECT_EQ(calls, c.calls) << c.handler;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << c.handler;
    EXPECT_EQ(body, c.body) << c.handler;
    EXPECT_EQ(Header(head, "Content-Type"), c.type) << c.handler;
    EXPECT_EQ(Header(head, "X-A"), c.extra) << c.handler;
  }
}

TEST_F(HTTPServer, RedirectEventAnswersFirstAndOnExceptionHearsOfFailures) {
  ServeTestPaths();
  Server->OnHTTPCheckRedirectEvent = [](TObject*, const THTTPRequest& r, RawByteString& redirect) {
    if (r.FRawURL == "/old") redirect = "<a href=/new>moved</a>";
  };
  String heard;
  Server->OnException = [&](TObject*, const Exception& e) { heard = e.Message; };
  Start();
  const auto [head, body] = SplitReply(Normalise(Exchange(Port, "GET /old HTTP/1.0\r\n\r\n").Data));
  EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Type: text/html\r\nContent-Length: 22\r\n" + std::string(kNoCache) +
                      "Connection: close\r\n\r\n");
  EXPECT_EQ(body, "<a href=/new>moved</a>");
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  Exchange(Port, "GET /throw HTTP/1.0\r\n\r\n");
  EXPECT_EQ(heard, u"handler failed");
}

// A broker class claims its URL file: its status, content type, cookies, expiry, CORS value and
// compression wish reach the reply, the result hooks see its content, and the web request log
// records it while the switch is on.
TEST_F(HTTPServer, BrokerClassServesItsURLFile) {
  ServeTestPaths();
  Server->RegisterZephraneClass(ZephraneClassOf<THTTPTestBroker>());
  std::atomic<int> hooked{0};
  THTTPResultHook hook{[](THTTPResultHook*, TZephrane*, const RawByteString&, bool& wanted) { wanted = true; },
                       [&](THTTPResultHook*, TZephrane* q, TContentData& c) {
                         if (q && c.Data.rfind("port ", 0) == 0) ++hooked;
                       }};
  Server->AddResultHook(&hook);
  struct TConsumer : TWebLogConsumer {
    std::atomic<int>* Starts;
    std::atomic<int>* Ends;
    void ConsumeStart(const TWebLogStartRecord&) override { ++*Starts; }
    void ConsumeEnd(const TWebLogEndRecord& r) override {
      if (r.Status == 201 || r.Status == 0) ++*Ends;
    }
  };
  std::atomic<int> starts{0}, ends{0};
  ShutdownWebServerLog();
  auto consumer = std::make_unique<TConsumer>();
  consumer->Starts = &starts;
  consumer->Ends = &ends;
  OpenWebServerLog(std::move(consumer));
  Server->SetUseWebServerLog(true);
  Start();
  const auto [head, body] = SplitReply(Normalise(Exchange(Port,
      "GET /broker HTTP/1.0\r\nOrigin: o\r\nAccept-Encoding: gzip\r\n\r\n").Data));
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.0 201 OK");
  EXPECT_EQ(Header(head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(head, "Content-Encoding"), "gzip");
  EXPECT_EQ(Header(head, "Access-Control-Allow-Origin"), "https://x.example");
  EXPECT_EQ(Header(head, "Expires"), "<none>");
  EXPECT_NE(head.find("Set-Cookie: k=v"), std::string::npos) << head;
  uLongf size = 1000;
  std::string plain(size, '\0');
  z_stream z{};
  inflateInit2(&z, 31);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = static_cast<uInt>(plain.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  plain.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(plain, "port " + std::to_string(Port) + " expire 0 " + std::string(300, 'z'));
  EXPECT_EQ(hooked.load(), 1);

  // An exception of the class: status 400 with class and message, logged as an exception end.
  const std::string failed = SplitReply(Exchange(Port, "GET /broker?fail HTTP/1.0\r\n\r\n").Data).second;
  EXPECT_EQ(failed, "Exception : broker failed");
  // Other URLs still reach the request events.
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  ShutdownWebServerLog();
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(ends.load(), 2);
  Server->RemoveResultHook(&hook);
}

TEST(HTTPServerHooks, FiltersChooseWhichConsumersRun) {
  THTTPServer server(nullptr);
  server.SetActive(false);
  std::string trace;
  THTTPResultHook html{[&](THTTPResultHook*, TZephrane*, const RawByteString& type, bool& wanted) {
                         trace += "f1 ";
                         wanted = type == "text/html";
                       },
                       [&](THTTPResultHook*, TZephrane*, TContentData& c) { trace += "c1 "; c.Data += "!"; }};
  THTTPResultHook all{[&](THTTPResultHook*, TZephrane*, const RawByteString&, bool& wanted) {
                        trace += "f2 ";
                        wanted = true;
                      },
                      [&](THTTPResultHook*, TZephrane*, TContentData&) { trace += "c2 "; }};
  server.AddResultHook(&html);
  server.AddResultHook(&all);
  TContentData content{"text/html", "x"};
  server.NotifyResultHooks(nullptr, content);
  EXPECT_EQ(trace, "f1 f2 c1 c2 ");
  EXPECT_EQ(content.Data, "x!");
  trace.clear();
  content.MimeType = "text/plain";
  server.NotifyResultHooks(nullptr, content);
  EXPECT_EQ(trace, "f1 f2 c2 ");
}

// ---- live-request table and status page

TEST_F(HTTPServer, LiveTableFollowsARequestAndTheStatusPageShowsIt) {
  ServeTestPaths();
  Server->SetReceiveTimeOut(3000);
  Start();
  {
    const TContentData idle = Server->RequestStatusPage(nullptr);
    EXPECT_EQ(idle.MimeType.substr(0, 9), "text/html");
    EXPECT_NE(idle.Data.find("<h2>Live Request Status Info</h2><p>Report server time is "), std::string::npos);
    EXPECT_NE(idle.Data.find("<th bgColor=#D0D0D0>Response Size</table>"), std::string::npos);
    EXPECT_EQ(idle.Data.find("<tr><td"), std::string::npos);
    EXPECT_NE(idle.Data.find("Status page"), std::string::npos);
  }
  const int fd = ConnectLoopback(Port);
  // The received size follows the bytes that arrive after the header.
  const std::string head = "POST /a<b HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  Sleep(100);
  const std::string partial(40, 'x');
  send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  THTTPLiveRequestData seen;
  for (int i = 0; i < 300; ++i) {
    std::unique_ptr<THTTPLiveRequestList> snap(Server->SnapshotLiveRequests());
    if (snap->Count() == 1 && snap->First()->Value().ReceivedSize == 40) {
      seen = snap->First()->Value();
      break;
    }
    Sleep(10);
  }
  EXPECT_EQ(seen.Status, THTTPLiveRequestData::lrsRetrievingData);
  EXPECT_EQ(seen.ClientIP, u"127.0.0.1");
  EXPECT_EQ(seen.QueryURL, "/a<b");
  EXPECT_EQ(seen.ExpectedSize, 100);
  ASSERT_NE(seen.Thread, nullptr);
  const std::string page = Server->RequestStatusPage(nullptr).Data;
  char id[16];
  std::snprintf(id, sizeof id, "%.8X", seen.ThreadID);
  EXPECT_NE(page.find(std::string("<tr><td bgColor=#D0D0D0>") + id +
                      "<td bgColor=#E0E0E0>Retrieving Data<td bgColor=#E0E0E0>127.0.0.1<td bgColor=#E0E0E0>/a&lt;b"
                      "<td bgColor=#E0E0E0>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td bgColor=#E0E0E0>100<td bgColor=#E0E0E0>40<td bgColor=#E0E0E0>0</table>"), std::string::npos);
  const std::string rest(60, 'x');
  send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(SplitReply(ReadReply(fd, 2000).Data).second, "Not found : /a<b");
  close(fd);
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<THTTPLiveRequestList> snap(Server->SnapshotLiveRequests());
    if (snap->Count() == 0) break;
    Sleep(10);
  }
  std::unique_ptr<THTTPLiveRequestList> after(Server->SnapshotLiveRequests());
  EXPECT_EQ(after->Count(), 0);
}

TEST(HTTPLiveRequestTable, UpdatesInPlaceNewestFirst) {
  THTTPServer server(nullptr);
  server.SetActive(false);
  auto* a = reinterpret_cast<THTTPConnectionThread*>(0x10);
  auto* b = reinterpret_cast<THTTPConnectionThread*>(0x20);
  THTTPLiveRequestData r;
  r.Thread = a;
  r.Start(u"1.1.1.1");
  const uint64_t startA = r.StartTick;
  server.UpdateLiveRequest(r);
  r.Thread = b;
  r.Start(u"2.2.2.2");
  server.UpdateLiveRequest(r);
  THTTPLiveRequestData changed;
  changed.Thread = a;
  changed.Status = 3;
  changed.ClientIP = u"9.9.9.9";
  changed.StartTick = 12345;
  server.UpdateLiveRequest(changed);
  std::unique_ptr<THTTPLiveRequestList> snap(server.SnapshotLiveRequests());
  ASSERT_EQ(snap->Count(), 2);
  EXPECT_EQ(snap->First()->Value().Thread, b);
  EXPECT_EQ(snap->Last()->Value().ClientIP, u"9.9.9.9");
  EXPECT_EQ(snap->Last()->Value().StartTick, startA);  // assign keeps the start tick
  server.RemoveLiveRequest(b);
  server.RemoveLiveRequest(a);
  std::unique_ptr<THTTPLiveRequestList> empty(server.SnapshotLiveRequests());
  EXPECT_EQ(empty->Count(), 0);

  THTTPLiveRequestData d;
  d.ExpectedSize = 10;
  d.Received(25);
  EXPECT_EQ(d.ReceivedSize, 10);
  d.Received(4);
  EXPECT_EQ(d.ReceivedSize, 4);
  d.Computing();
  EXPECT_EQ(d.ReceivedSize, 10);
}

// ---- the main thread

// Pumps the main-thread queue while `work` runs on another thread.
template <class F>
void PumpWhile(F work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  while (!done) {
    ProcessMainThreadQueue();
    WaitForMainThreadWork(5);
  }
  t.join();
  ProcessMainThreadQueue();
}

TEST_F(HTTPServer, SingleThreadedServerComputesOnTheMainThread) {
  std::atomic<bool> onMain{false};
  Server->OnHTTPStringRequestEvent = [&](TObject*, const THTTPRequest&, int&, RawByteString& content, String&,
                                         bool& handled) {
    onMain = IsMainThread();
    content = "main";
    handled = true;
  };
  Server->SetMultiThreaded(false);
  Start();
  std::string body;
  PumpWhile([&] { body = SplitReply(Exchange(Port, "GET / HTTP/1.0\r\n\r\n").Data).second; });
  EXPECT_EQ(body, "main");
  EXPECT_TRUE(onMain.load());
}

// The destructor runs the main-thread queue while it waits, so a connection thread waiting in a
// synchronised dispatch finishes: with the reply when the dispatch ran before the stop reached the
// thread, else with nothing (a terminated thread writes no reply).
TEST_F(HTTPServer, DestroyDuringAPendingSynchronize) {
  ServeTestPaths();
  Server->SetMultiThreaded(false);
  Start();
  std::string reply;
  std::thread client([&] { reply = Exchange(Port, "GET /hello HTTP/1.0\r\n\r\n", 3000).Data; });
  for (int i = 0; i < 500 && MainThreadQueueLength() == 0; ++i) Sleep(5);
  // Not an ASSERT: the client thread must still be joined, or the test ends the whole program.
  EXPECT_GT(MainThreadQueueLength(), 0);
  Server.reset();
  client.join();
  EXPECT_TRUE(reply.empty() || (reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && reply.size() > 5 &&
                                 reply.substr(reply.size() - 5) == "hello"))
      << reply;
}

// A request of 16,000 header lines grows the thread's header list to 16,380 fields (about a MB);
// once the connection has ended, the pooled thread keeps a small list, and its next request of a
// few lines is read as before.
TEST_F(HTTPServer, PooledThreadLetsAGrownHeaderListGo) {
  ServeTestPaths();
  Server->SetThreadPoolSize(1);
  Start();
  std::string request = "GET /hello HTTP/1.0\r\n";
  for (int i = 0; i < 16000; ++i) request += "X:\r\n";
  request += "\r\n";
  // The capacity of the pooled thread's header list once the pool holds it again (-1 before).
  const auto pooledCapacity = [&] {
    int capacity = -1;
    for (int i = 0; i < 500 && capacity < 0; ++i) {
      TObjectList* pool = Server->ThreadPool()->LockList();
      if (pool->Count() == 1) {
        const auto* thread = static_cast<THTTPConnectionThread*>(pool->Items(0));
        const auto* fields = dynamic_cast<const THTTPFields*>(thread->Request().FFields.get());
        capacity = fields ? fields->Capacity() : 0;
      }
      Server->ThreadPool()->UnLockList();
      if (capacity < 0) Sleep(10);
    }
    return capacity;
  };
  EXPECT_EQ(SplitReply(Exchange(Port, request).Data).second, "hello");
  const int afterLarge = pooledCapacity();
  EXPECT_GE(afterLarge, 0);
  EXPECT_LE(afterLarge, 124);
  EXPECT_EQ(SplitReply(Exchange(Port, "GET /hello HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n").Data).second, "hello");
  EXPECT_LE(pooledCapacity(), 124);
}

// The same from eight clients at once on a pool of four threads, with headers of 100,000 lines
// (a server that allows a header of a MB): every request is answered, and every pooled thread
// keeps a small list once the connections have ended. Run under ThreadSanitizer as well (where a
// header of 100,000 lines takes seconds to be read: the clients wait for it).
TEST_F(HTTPServer, PooledThreadsLetGrownHeaderListsGoUnderManyClients) {
  ServeTestPaths();
  Server->SetThreadPoolSize(4);
  Server->SetMaxHeaderSize(1 << 20);
  Start();
  std::string request = "GET /hello HTTP/1.0\r\n";
  for (int i = 0; i < 100000; ++i) request += "X:\r\n";
  request += "\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int r = 0; r < 2; ++r) answered += SplitReply(Exchange(Port, request, 20000).Data).second == "hello";
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), 16);
  // Once every thread is back in the pool, none keeps a list grown for those requests.
  int largest = -1;
  for (int i = 0; i < 500; ++i) {
    TObjectList* pool = Server->ThreadPool()->LockList();
    int pooled = pool->Count();
    largest = 0;
    for (int t = 0; t < pool->Count(); ++t) {
      const auto* thread = static_cast<THTTPConnectionThread*>(pool->Items(t));
      const auto* fields = dynamic_cast<const THTTPFields*>(thread->Request().FFields.get());
      largest = std::max(largest, fields ? fields->Capacity() : 0);
    }
    Server->ThreadPool()->UnLockList();
    if (pooled == 4) break;
    largest = -1;
    Sleep(10);
  }
  EXPECT_GE(largest, 0) << "the pool holds its four threads again";
  EXPECT_LE(largest, 124);
}

// ---- threads at once (also run under ThreadSanitizer)

// Kept-alive connections from eight clients at once on a pool of four threads, each a pipeline of
// bodies above and below what a thread keeps of its buffers between requests (by length and
// chunked), while the live table is read: every reply carries its own body, so releasing a large
// request's memory drops no byte of the next request already received, and nothing races
// (ThreadSanitizer).
TEST_F(HTTPServer, KeptAliveConnectionsReleaseLargeBodiesWithoutLosingTheNext) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Server->SetThreadPoolSize(4);
  Server->SetReceiveTimeOut(2000);
  Start();
  const auto body = [](size_t size, int seed) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    return b;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, whole{0};
  std::thread pages([&] {
    while (!stop) {
      (void)Server->RequestStatusPage(nullptr);
      std::unique_ptr<THTTPLiveRequestList> snap(Server->SnapshotLiveRequests());
      Sleep(1);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        const int seed = c * 10 + round;
        const std::vector<std::string> bodies = {body(200000, seed), body(10, seed + 1), body(70000, seed + 2),
                                                 body(66000, seed + 3)};
        std::string stream = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
        for (size_t i = 0; i < bodies.size(); ++i) {
          if (i == 2) {  // chunked, in two chunks
            const std::string& b = bodies[i];
            char size1[24], size2[24];
            std::snprintf(size1, sizeof size1, "%zx", b.size() / 2);
            std::snprintf(size2, sizeof size2, "%zx", b.size() - b.size() / 2);
            stream += "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size1) + "\r\n" +
                      b.substr(0, b.size() / 2) + "\r\n" + size2 + "\r\n" + b.substr(b.size() / 2) + "\r\n0\r\n\r\n";
          } else {
            stream += "PUT /echo HTTP/1.0\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
          }
        }
        stream += "GET /hello HTTP/1.0\r\n\r\n";
        const int fd = ConnectLoopback(Port);
        if (fd < 0) {
          ++wrong;
          continue;
        }
        std::thread sender([&] {
          // In pieces of odd sizes, so that reads end inside headers and bodies.
          for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(stream.size() - at, 7919 + (at % 13) * 1000);
            if (send(fd, stream.data() + at, n, MSG_NOSIGNAL) <= 0) break;
            at += n;
          }
        });
        std::string data;
        std::vector<std::string> replies;
        char buf[65536];
        while (replies.size() < bodies.size() + 2) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 5000) <= 0) break;
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, static_cast<size_t>(n));
          for (;;) {
            const size_t end = data.find("\r\n\r\n");
            if (end == std::string::npos) break;
            const std::string length = Header(data.substr(0, end + 4), "Content-Length");
            const size_t size = length == "<none>" ? 0 : std::stoul(length);
            if (data.size() < end + 4 + size) break;
            replies.push_back(data.substr(end + 4, size));
            data.erase(0, end + 4 + size);
          }
        }
        sender.join();
        close(fd);
        bool ok = replies.size() == bodies.size() + 2 && replies.front() == "hello" && replies.back() == "hello";
        for (size_t i = 0; ok && i < bodies.size(); ++i) ok = replies[i + 1] == bodies[i];
        ++(ok ? whole : wrong);
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  pages.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(whole.load(), 24);
}

TEST_F(HTTPServer, StressKeepAliveClientsSnapshotsAndRestarts) {
  ServeTestPaths();
  Server->SetAllowKeepAlive(true);
  Server->SetThreadPoolSize(4);
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  std::atomic<int> port{Port};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
          Sleep(5);
          continue;
        }
        const std::string two = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /big?300 HTTP/1.0\r\n\r\n";
        send(fd, two.data(), two.size(), MSG_NOSIGNAL);
        const TExchange r = ReadReply(fd, 100);
        if (r.Data.find("hello") != std::string::npos) ++answered;
        close(fd);
      }
    });
  }
  std::thread pages([&] {
    while (!stop) {
      (void)Server->RequestStatusPage(nullptr);
      std::unique_ptr<THTTPLiveRequestList> snap(Server->SnapshotLiveRequests());
      Sleep(2);
    }
  });
  for (int round = 0; round < 5; ++round) {
    Sleep(150);
    Server->SetActive(false);
    Server->SetActive(true);
    port = Server->ActualPort();
  }
  Sleep(150);
  stop = true;
  for (auto& t : clients) t.join();
  pages.join();
  EXPECT_GT(answered.load(), 0);
  // Once every connection has ended, no record is left and the pool holds only its own parked
  // threads: a thread that a restart terminated as it finished must not be in it (it would end
  // and free itself there, and the next connection would go to a freed thread).
  Server->SetActive(false);
  int records = -1;
  for (int i = 0; i < 300 && records != 0; ++i) {
    std::unique_ptr<THTTPLiveRequestList> snap(Server->SnapshotLiveRequests());
    records = snap->Count();
    if (records) Sleep(10);
  }
  EXPECT_EQ(records, 0);
  {
    TObjectList* pool = Server->ThreadPool()->LockList();
    EXPECT_LE(pool->Count(), 4);
    for (int i = 0; i < pool->Count(); ++i) {
      auto* thread = static_cast<THTTPConnectionThread*>(pool->Items(i));
      EXPECT_FALSE(thread->Terminated());
      EXPECT_FALSE(thread->Finished());
    }
    Server->ThreadPool()->UnLockList();
  }
  Server->SetActive(true);
  EXPECT_EQ(SplitReply(Exchange(Server->ActualPort(), "GET /hello HTTP/1.0\r\n\r\n").Data).second, "hello");
  Server.reset();
}

}  // namespace
}  // namespace vt
