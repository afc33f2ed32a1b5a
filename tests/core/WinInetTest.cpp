// The HTTP client against a python3 server on 127.0.0.1 that the suite starts: what goes on the
// wire, what comes back, the deadline, failures, credentials, decoding, progress and the limit of
// requests per server. No address outside the loopback is ever used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "Libraries/UWinInet.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

// Starts one server process before the first fixture test and ends it after the last, so those
// tests share its port and whatever it is still busy with. A typical test builds an address with
// Url, calls DownloadURL on its own TWinInetDownloader and then reads status, body and headers
// back from that object, or asks /echo what the server received. A test that leaves a request
// running on the server calls WaitServerIdle before it ends, or the leftover would overlap the
// next test. The address splitting test needs no server, and the upper-case scheme test listens on
// a socket of its own.
extern char** environ;

namespace vt {
namespace {

class WinInet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes as
    // descriptors 0 and 1 stay open. If the child inherited in[1], its own stdin would never reach
    // end of file when the parent closes its end.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = test::SourceDir() + "/tests/support/http_test_server.py";
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&sServer, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The parent must drop its copy of the write end: if the server dies before it prints a line,
    // the read below then sees end of file instead of blocking for good.
    close(out[1]);
    sServerStdin = in[1];
    // The server's first output line is its port. Early end of file leaves the text empty, atoi
    // turns that into 0, and the assertion on sPort fails the set-up.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    sPort = std::atoi(line.c_str());
    ASSERT_GT(sPort, 0) << "the test server did not start";
  }

  // Closing the pipe gives the server end of file on its stdin, which has to make it exit, because
  // waitpid blocks until it has. This runs even when the set-up stopped early.
  static void TearDownTestSuite() {
    close(sServerStdin);
    int status;
    waitpid(sServer, &status, 0);
  }

  static String Url(const std::string& path) { return UTF8Decode("http://127.0.0.1:" + std::to_string(sPort) + path); }

  // Waits until the server handles nothing else (a download left running in the background).
  static void WaitServerIdle() {
    // The request itself is the wait, bounded at 20,000 ms; its status is not checked.
    TWinInetDownloader d;
    d.DownloadURL(Url("/idle"), 20000);
  }

  // The request the server saw, from /echo.
  static nlohmann::json Echo(TWinInetDownloader& d, const TContentData& upload = {}, const String& verb = u"") {
    // A wrong status is recorded but does not stop the helper. An empty body then makes parse
    // throw, which fails the test as well.
    EXPECT_EQ(d.DownloadURL(Url("/echo"), 10000, upload, verb), 200);
    return nlohmann::json::parse(d.Data());
  }

  // The echo lists headers as name and value pairs, so a repeated header appears twice. Comparing
  // the result with a one-element vector therefore also proves that the header was sent just once.
  // Names are compared in upper case because HTTP header names ignore case.
  static std::vector<std::string> HeaderValues(const nlohmann::json& echo, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& h : echo["headers"])
      if (UpperCase(UTF8Decode(h[0].get<std::string>())) == UpperCase(UTF8Decode(name))) values.push_back(h[1]);
    return values;
  }

  // The port stays 0 in the zeroed address, which asks the kernel to pick a free one, and
  // getsockname reads the choice back. After the close nothing listens there, so a connection to
  // it is refused.
  static int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  static pid_t sServer;
  // Write end of the server's stdin, held open for as long as the server is to live.
  static int sServerStdin;
  static int sPort;
};

pid_t WinInet::sServer = 0;
int WinInet::sServerStdin = -1;
int WinInet::sPort = 0;

}  // namespace

TEST(SplitServerPortAuth, SplitsTheAddress) {
  struct Case {
    const char* what;
    const char16_t* url;
    const char16_t* server;
    int port;
    const char16_t* obj;
    const char16_t* user;
    const char16_t* pass;
  };
  const Case cases[] = {
      {"port and query", u"http://example.test:8080/a/b?x=1", u"example.test", 8080, u"/a/b?x=1", u"preset", u"secret"},
      {"https credentials", u"https://bob:pw@example.test/x", u"example.test", 443, u"/x", u"bob", u"pw"},
      {"user without password", u"https://bob@example.test", u"example.test", 443, u"", u"bob", u""},
      {"no //", u"example.test/a", u"", 80, u"", u"preset", u"secret"},
      {"port not a number", u"http://h:abc/", u"h", 80, u"/", u"preset", u"secret"},
      {"@ in the path only", u"http://h/a@b", u"h", 80, u"/a@b", u"preset", u"secret"},
      {"bracketed IPv6", u"http://[::1]:8080/p", u"[::1]", 8080, u"/p", u"preset", u"secret"},
      {"scheme in capitals", u"HTTPS://h/", u"h", 443, u"/", u"preset", u"secret"},
      {"scheme in mixed case", u"Https://h/", u"h", 443, u"/", u"preset", u"secret"},
      {"plain scheme in capitals", u"HTTP://h/", u"h", 80, u"/", u"preset", u"secret"},
  };
  for (const auto& c : cases) {
    TServerPortAuth parts;
    parts.AuthUser = u"preset";
    parts.AuthPass = u"secret";
    SplitServerPortAuth(c.url, parts);
    EXPECT_EQ(parts.Server, c.server) << c.what;
    EXPECT_EQ(parts.Port, c.port) << c.what;
    EXPECT_EQ(parts.Obj, c.obj) << c.what;
    EXPECT_EQ(parts.AuthUser, c.user) << c.what;
    EXPECT_EQ(parts.AuthPass, c.pass) << c.what;
  }
}

TEST_F(WinInet, StatusReasonAndHeaders) {
  TWinInetDownloader d;
  EXPECT_EQ(d.DownloadURL(Url("/status?code=404&reason=Not%20Here"), 10000), 404);
  EXPECT_EQ(d.StatusText(), u"Not Here");
  EXPECT_EQ(d.Data(), "status") << "the body of an error status is kept";
  // Fetched once and read again after the later downloads, so the downloader must refill this same
  // list rather than replace it.
  TXStringList* raw = d.ResponseRawHeaders();
  // The list holds the status line, the headers and the empty line that ends them, hence at least
  // three entries here.
  ASSERT_GT(raw->Count(), 2);
  EXPECT_EQ(raw->Strings(0), u"HTTP/1.0 404 Not Here");
  EXPECT_EQ(raw->Strings(raw->Count() - 1), u"");

  // A timeout of 0 does not expire at once: the request still completes.
  EXPECT_EQ(d.DownloadURL(Url("/headers"), 0), 200);
  EXPECT_EQ(d.StatusText(), u"OK");
  EXPECT_EQ(d.ContentType(), "text/plain; charset=utf-8");
  EXPECT_EQ(d.ContentSize(), 3);
  EXPECT_EQ(d.Data(), "abc");
  EXPECT_GE(raw->IndexOf(u"X-Custom: yes"), 1);

  // Redirects are followed; the headers are those of the final response.
  EXPECT_EQ(d.DownloadURL(Url("/redirect"), 10000), 200);
  EXPECT_EQ(nlohmann::json::parse(d.Data())["path"], "/echo");
  EXPECT_EQ(raw->Strings(0), u"HTTP/1.0 200 OK");
}

// Verb, user agent, decoding request, the extra lines as given, Content-Type from the upload.
TEST_F(WinInet, RequestCarriesWhatItIsGiven) {
  TWinInetDownloader d;
  const String expectedAgent =
      u"Mozilla/5.0 " + ChangeFileExt(ExtractFileName(GetExecutableFileName()), u"") + u"/" + GetProgramVersion();
  EXPECT_EQ(d.UserAgent(), expectedAgent);
  EXPECT_EQ(DefaultUserAgent(), expectedAgent);
  d.SetReferrer(u"http://127.0.0.1/from");
  d.AdditionnalHeaders()->Add(u"Cookie: session=1");
  // One entry holding a line break has to arrive as two separate headers.
  d.AdditionnalHeaders()->Add(u"X-One: 1\r\nX-Two: 2");

  auto echo = Echo(d);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(HeaderValues(echo, "User-Agent"), std::vector<std::string>{UTF8Encode(expectedAgent)});
  EXPECT_EQ(HeaderValues(echo, "Accept-Encoding"), std::vector<std::string>{"gzip,deflate"});
  EXPECT_EQ(HeaderValues(echo, "Cookie"), std::vector<std::string>{"session=1"}) << "the only cookie sent";
  EXPECT_EQ(HeaderValues(echo, "X-Two"), std::vector<std::string>{"2"}) << "one header per line";
  EXPECT_EQ(HeaderValues(echo, "Referer"), std::vector<std::string>{"http://127.0.0.1/from"});
  EXPECT_TRUE(HeaderValues(echo, "Accept").empty());
  EXPECT_TRUE(HeaderValues(echo, "Authorization").empty());

  // A null contentType means that no Content-Type header may be sent.
  struct Case { const char* what; TContentData upload; const char16_t* verb; const char* method; const char* contentType; };
  const Case cases[] = {
      {"body, no verb", {"application/json", "{\"a\":1}"}, u"", "POST", "application/json"},
      {"body without a MIME type", {"", "raw"}, u"", "POST", nullptr},
      {"verb given", {"text/plain", "put me"}, u"PUT", "PUT", "text/plain"},
      {"no body, no verb", {"text/plain", ""}, u"", "GET", nullptr},
      {"verb without body", {}, u"DELETE", "DELETE", nullptr},
      // Sent without a body: no type of a body either (libcurl would add its form type).
      {"POST without body", {"text/plain", ""}, u"POST", "POST", nullptr},
  };
  d.AdditionnalHeaders()->Clear();
  for (const auto& c : cases) {
    echo = Echo(d, c.upload, c.verb);
    EXPECT_EQ(echo["method"], c.method) << c.what;
    EXPECT_EQ(echo["body"], test::ToHex(c.upload.Data)) << c.what;
    const auto types = HeaderValues(echo, "Content-Type");
    if (c.contentType)
      EXPECT_EQ(types, std::vector<std::string>{c.contentType}) << c.what;
    else
      EXPECT_TRUE(types.empty()) << c.what;
    // libcurl can add "Expect: 100-continue" to an upload by itself, and then hold the body back
    // while it waits for the server's reply.
    EXPECT_TRUE(HeaderValues(echo, "Expect").empty()) << c.what;
  }
}

// Past the deadline: status 0, no content type, the body received so far kept.
TEST_F(WinInet, DeadlineKeepsThePartialBody) {
  TWinInetDownloader d;
  const uint64_t start = GetTickCount64();
  // The server sends 1,000 of the announced 100,000 bytes and then pauses for 1,000 ms, so the 400
  // ms deadline falls inside the pause. Data keeps the 1,000 bytes received while ContentSize
  // reports the 100,000 announced.
  EXPECT_EQ(d.DownloadURL(Url("/slow?first=1000&total=100000&delay=1000"), 400), 0);
  EXPECT_LT(GetTickCount64() - start, 1500u);
  EXPECT_EQ(d.StatusCode(), 0);
  EXPECT_EQ(d.Data(), std::string(1000, 'a'));
  EXPECT_EQ(d.ContentType(), "");
  EXPECT_EQ(d.ContentSize(), 100000);
  WaitServerIdle();
}

TEST_F(WinInet, FailuresWithoutAnAnswer) {
  TWinInetDownloader d;
  const String refused = UTF8Decode("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/");
  try {
    d.DownloadURL(refused, 5000);
    ADD_FAILURE() << "a refused connection raises";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, 7) << "libcurl's could-not-connect";
    // With start position 0, rfind can match only at the beginning, so this is a prefix test; the
    // text after the first line is left open.
    EXPECT_EQ(e.Message.rfind(u"System Error.  Code: 7.\n", 0), 0u) << UTF8Encode(e.Message);
  }
  EXPECT_EQ(d.ProgressDataSize(), 0);

  EXPECT_EQ(d.DownloadURL(u"no-server-here", 5000), 0) << "nothing to open: status 0, no exception";
  EXPECT_EQ(d.DownloadURL(Url("/echo"), -1), 0) << "cache only: there is no cache";
  EXPECT_EQ(d.Data(), "");

  // A refused address behind a short wait gives the empty result instead.
  const TInetDownloadResult r = DownloadWithTimeout(refused, true, 2000);
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.URL, u"");
}

// An address whose scheme is written in capitals is requested over TLS all the same: the first
// byte on the wire opens a TLS handshake, never "GET".
TEST_F(WinInet, UpperCaseSchemeIsSecure) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening begins before the client starts, so its connection is queued even if the peer thread
  // has not reached accept yet.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int first = -1;
  // Reads one byte and hangs up, which breaks the handshake and makes DownloadURL raise. The join
  // orders the write to first before the check below, so it needs no atomic. accept returns once a
  // client connects, so the join relies on the download opening a connection.
  std::thread peer([&] {
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) return;
    unsigned char b = 0;
    if (read(s, &b, 1) == 1) first = b;
    close(s);
  });
  TWinInetDownloader d;
  EXPECT_THROW(d.DownloadURL(UTF8Decode("HTTPS://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.png"), 5000),
               EOSError);
  peer.join();
  close(listener);
  // A plain request would start with 'G', 0x47; -1 would mean that no byte came.
  EXPECT_EQ(first, 0x16);  // a TLS handshake record
}

TEST_F(WinInet, ServerCredentials) {
  struct Case { const char* what; std::string address; const char16_t* user; const char16_t* pass; int status; };
  const std::string host = "127.0.0.1:" + std::to_string(sPort);
  const Case cases[] = {
      {"from the properties", "http://" + host + "/auth", u"alice", u"s3cret", 200},
      {"from the address", "http://alice:s3cret@" + host + "/auth", u"", u"", 200},
      {"the address wins", "http://alice:s3cret@" + host + "/auth", u"mallory", u"guess", 200},
      {"wrong password", "http://" + host + "/auth", u"alice", u"nope", 401},
      {"none", "http://" + host + "/auth", u"", u"", 401},
  };
  for (const auto& c : cases) {
    // A new downloader per case, so no credentials carry over from the case before.
    TWinInetDownloader d;
    d.SetAuthUser(c.user);
    d.SetAuthPass(c.pass);
    EXPECT_EQ(d.DownloadURL(UTF8Decode(c.address), 10000), c.status) << c.what;
  }
}

TEST_F(WinInet, DecodesCompressedTransfer) {
  // 25 characters repeated 200 times make 5,000 bytes, repetitive enough to shrink well.
  // ContentSize counts bytes as transferred and Data holds them decoded, so the two differ only
  // when the transfer was compressed.
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 200; ++i) t += "compressed transfer text ";
    return t;
  }();
  for (const char* path : {"/gzip", "/deflate"}) {
    TWinInetDownloader d;
    EXPECT_TRUE(d.HttpDecoding());
    EXPECT_EQ(d.DownloadURL(Url(path), 10000), 200) << path;
    EXPECT_EQ(d.Data(), text) << path;
    EXPECT_LT(d.ContentSize(), static_cast<int64_t>(text.size())) << path << ": it travelled compressed";

    d.SetHttpDecoding(false);
    EXPECT_EQ(d.DownloadURL(Url(path), 10000), 200) << path;
    EXPECT_EQ(d.Data(), text) << path << ": not asked for, not compressed";
    EXPECT_EQ(d.ContentSize(), static_cast<int64_t>(text.size())) << path;
  }
}

TEST_F(WinInet, ProgressPerChunk) {
  TWinInetDownloader d;
  std::vector<int64_t> seen;
  d.OnProgress = [&](TObject* sender) {
    EXPECT_EQ(sender, &d);
    seen.push_back(d.ProgressDataSize());
  };
  constexpr int64_t size = 1000000;
  EXPECT_EQ(d.DownloadURL(Url("/big?size=" + std::to_string(size)), 10000), 200);
  ASSERT_FALSE(seen.empty());
  int64_t before = 0;
  for (const int64_t s : seen) {
    // Strictly rising values mean that no call comes without new data. With steps of at most
    // 131,072 bytes, the 1,000,000 bytes take at least 8 calls.
    EXPECT_GT(s, before);
    EXPECT_LE(s - before, 131072);
    before = s;
  }
  EXPECT_EQ(seen.back(), size);
  EXPECT_EQ(d.ProgressDataSize(), 0) << "0 again after the call";
  EXPECT_EQ(static_cast<int64_t>(d.Data().size()), size);
  // The byte at position i is expected to be i % 251, so the last one is 999,999 % 251 = 15. A
  // chunk of 131,072 bytes is not a multiple of 251, so a body shifted by a whole chunk would end
  // in another value.
  EXPECT_EQ(static_cast<unsigned char>(d.Data()[size - 1]), (size - 1) % 251);

  // An exception from the handler ends the transfer and leaves DownloadURL.
  d.OnProgress = [](TObject*) { throw EAbort(u"cancelled"); };
  EXPECT_THROW(d.DownloadURL(Url("/big?size=1000"), 10000), EAbort);
  EXPECT_EQ(d.ProgressDataSize(), 0);
}

// A short wait gives up with an empty result while the download runs on; no wait at all
// downloads on the calling thread.
TEST_F(WinInet, DownloadWithTimeout) {
  const uint64_t start = GetTickCount64();
  TInetDownloadResult r = DownloadWithTimeout(Url("/late?delay=1500"), true, 300);
  // The limit lies below the server's 1,500 ms delay, so passing proves that the call did not wait
  // for the answer.
  EXPECT_LT(GetTickCount64() - start, 1200u);
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.URL, u"");

  r = DownloadWithTimeout(Url("/late?delay=10"), true, 0);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.URL, Url("/late?delay=10"));
  EXPECT_EQ(r.ContentData.Data, "late");
  EXPECT_EQ(r.ContentData.MimeType, "text/plain");

  Future<TInetDownloadResult> f = FutureWinInetDownload(Url("/late?delay=300"), fwoDedicatedThread, 1000);
  try {
    // The server holds its answer back for 300 ms, so a wait of 0 must time out. The future stays
    // usable afterwards: the longer wait below gets the value.
    f.WaitValue(0);
    ADD_FAILURE() << "no value yet";
  } catch (const EFuturesTimeOut& e) {
    EXPECT_EQ(e.Message, u"TFutureContainer<UWinInet.TInetDownloadResult>");
  }
  EXPECT_EQ(f.WaitValue(10000).StatusCode, 200);
  WaitServerIdle();
}

// The one deadline includes the wait for a place among the six requests per server: seven
// requests of 1,500 ms to a server that answers after 1,000 ms all return within it (the seventh
// with status 0), none after its wait plus a deadline of its own.
TEST_F(WinInet, DeadlineIncludesTheWaitForAPlace) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, late{0}, timedOut{0};
  for (int i = 0; i < 7; ++i)
    threads.emplace_back([&] {
      TWinInetDownloader d;
      const uint64_t start = GetTickCount64();
      const int status = d.DownloadURL(Url("/late?delay=1000"), 1500);
      // Six requests finish at about 1,000 ms. The seventh then has 500 ms left for an answer that
      // takes 1,000, and ends at about 1,500 with status 0. A deadline counted from its start on
      // the wire would end it at about 2,000, beyond the 1,800 allowed here.
      if (GetTickCount64() - start > 1500 + 300) ++late;
      if (status == 200) ++ok;
      if (status == 0) ++timedOut;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(late, 0);
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(timedOut, 1);
  WaitServerIdle();
}

TEST_F(WinInet, AtMostSixRequestsPerServer) {
  TWinInetDownloader reset;
  // Clears the server's peak count, which earlier tests have already raised.
  reset.DownloadURL(Url("/concurrency?reset=1"), 10000);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 9; ++i)
    threads.emplace_back([&] {
      TWinInetDownloader d;
      // Six run at once and three follow, about 1,600 ms in all, so the 10,000 ms deadline cuts
      // none of the nine short.
      if (d.DownloadURL(Url("/late?delay=800"), 10000) == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 9);
  TWinInetDownloader d;
  d.DownloadURL(Url("/concurrency"), 10000);
  // An exact match checks both sides: more would break the limit, and fewer would mean that places
  // stayed unused.
  EXPECT_EQ(d.Data(), "6");
}

}  // namespace vt
