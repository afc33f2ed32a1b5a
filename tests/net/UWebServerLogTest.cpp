// The web request log's producing side, through a consumer of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "Networking/UHTTPServer.h"
#include "Networking/UWebServerLog.h"
#include "Networking/UYVWebEnvironment.h"
#include "net/NetTestSupport.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// A broker class for "/slow": it takes 60 ms, and fails with "?fail".
class TSlowLogBroker : public TZephrane {
  VT_CLASS(TSlowLogBroker, TZephrane)
 public:
  // "/slow?fail" has to match here as well, so the comparison relies on urlFile arriving without
  // the query; Execute reads that part through ParamString().
  static bool ExecutesURLFile(TZephraneClass, const String& urlFile) { return urlFile == u"/slow"; }
  TContentData Execute(int&) override {
    // The delay comes before the failure check, so the successful and the failing request both
    // take at least about 60 ms.
    Sleep(60);
    if (ParamString() == "fail") throw Exception(u"slow failure");
    return TContentData{"text/plain", "done"};
  }
};
VT_IMPLEMENT_CLASS_CREATE(TSlowLogBroker, TZephrane)

namespace {

// Shared by the test and the consumer, so the records can still be read after the log has
// destroyed the consumer. Lock guards the two vectors; the flags are atomic because they are read
// and written without it.
struct TCollected {
  std::mutex Lock;
  std::vector<TWebLogStartRecord> Starts;
  std::vector<TWebLogEndRecord> Ends;
  // Set by the consumer's destructor, which is how a test sees that the log has let go of it.
  std::atomic<bool> Freed{false};
  // While Stuck is set the consumer waits for it to clear.
  std::atomic<bool> Stuck{false};
};

class TTestConsumer : public TWebLogConsumer {
 public:
  explicit TTestConsumer(std::shared_ptr<TCollected> c) : FC(std::move(c)) {}
  ~TTestConsumer() override { FC->Freed = true; }
  // The wait comes before Lock is taken, so a stuck consumer doesn't block a test that wants the
  // vectors. ConsumeEnd has no such wait: only a start record can get the consumer stuck.
  void ConsumeStart(const TWebLogStartRecord& r) override {
    while (FC->Stuck) Sleep(5);
    std::lock_guard guard(FC->Lock);
    FC->Starts.push_back(r);
  }
  void ConsumeEnd(const TWebLogEndRecord& r) override {
    std::lock_guard guard(FC->Lock);
    FC->Ends.push_back(r);
  }

 private:
  std::shared_ptr<TCollected> FC;
};

class WebServerLog : public ::testing::Test {
 protected:
  // The log is global to the process, so it is closed on both sides of each test. Shutting down
  // has to work with no log open, since several tests have already closed it when TearDown runs.
  void SetUp() override { ShutdownWebServerLog(); }
  void TearDown() override { ShutdownWebServerLog(); }
  std::shared_ptr<TCollected> Open() {
    auto c = std::make_shared<TCollected>();
    // The log owns the consumer from here on; the test keeps only its share of the collected data.
    OpenWebServerLog(std::make_unique<TTestConsumer>(c));
    return c;
  }
};

THTTPRequest Parsed(const RawByteString& bytes) {
  THTTPRequest r;
  r.Parse(bytes);
  // No connection stands behind this request, so the address a server would fill in is set by
  // hand.
  r.RemoteAddr = u"127.0.0.1";
  return r;
}

TEST_F(WebServerLog, ClosedLogStillNumbersRequests) {
  THTTPRequest r = Parsed("GET / HTTP/1.0\r\n\r\n");
  TYVCWebRequest web(&r);
  // Numbering is shared by the whole process and earlier tests may have advanced it, so only the
  // distance from the first number is checked.
  const int64_t first = LogRequestStart(&web);
  EXPECT_EQ(LogRequestStart(&web), first + 1);
  EXPECT_EQ(LogRequestStart(&web), first + 2);
  TWebResponse response;
  LogRequestEnd(first, &response);  // nothing to post to
  EXPECT_FALSE(WebServerLogOpen());
}

// One log at a time: a second open is refused (its consumer is freed), the first stays open.
TEST_F(WebServerLog, SecondOpenIsRefused) {
  auto c = Open();
  auto other = std::make_shared<TCollected>();
  try {
    OpenWebServerLog(std::make_unique<TTestConsumer>(other));
    ADD_FAILURE() << "opened twice";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"OpenWebServerLog : the web server log is open already");
  }
  EXPECT_TRUE(other->Freed);
  EXPECT_TRUE(WebServerLogOpen());
  EXPECT_FALSE(c->Freed);
}

TEST_F(WebServerLog, StartAndEndRecords) {
  auto c = Open();
  THTTPRequest r = Parsed("GET /a?b=1 HTTP/1.0\r\nHost: h.example\r\nReferer: /from\r\nUser-Agent: ua/1\r\n\r\n");
  TYVCWebRequest web(&r);
  const int64_t n = LogRequestStart(&web);
  TWebResponse plain;
  plain.SetStatusCode(200);
  plain.SetContentData("hello");
  plain.SetProcessingTime(7);
  LogRequestEnd(n, &plain);
  // A second end is posted under the same number n. The log doesn't pair starts with ends, hence 2
  // starts and 3 ends below.
  TWebResponse failing;
  failing.SetStatusCode(500);
  failing.SetContentData("caf\xc3\xa9 failed");
  // This hint makes the log copy the response content into the record's Text, decoded from UTF-8:
  // the bytes C3 A9 come out as the single character U+00E9.
  failing.SetHint(shLogAsException, true);
  LogRequestEnd(n, &failing);

  THTTPRequest post = Parsed("POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\n");
  post.FContentData = "abc";
  TYVCWebRequest postWeb(&post);
  const int64_t m = LogRequestStart(&postWeb);
  TWebResponse bad;
  bad.SetStatusCode(400);
  LogRequestException(m, &bad, Exception(u"boom"), "");
  // Records reach the consumer on another thread. Shutting down first lets it finish those already
  // posted, so the exact counts below don't depend on timing.
  ShutdownWebServerLog();

  std::lock_guard guard(c->Lock);
  ASSERT_EQ(c->Starts.size(), 2u);
  ASSERT_EQ(c->Ends.size(), 3u);
  const TWebLogStartRecord& s = c->Starts[0];
  EXPECT_EQ(s.RequestNumber, n);
  EXPECT_EQ(s.RemoteIP, u"127.0.0.1");
  EXPECT_EQ(s.Method, wrmvGet);
  EXPECT_EQ(s.URL, u"/a?b=1");
  EXPECT_EQ(s.Host, u"h.example");
  EXPECT_EQ(s.Referer, u"/from");
  EXPECT_EQ(s.UserAgent, u"ua/1");
  EXPECT_EQ(s.ContentLength, 0);
  EXPECT_EQ(s.Content, "");
  // The ID belongs to the thread that posted the record, not to the one that consumes it.
  EXPECT_EQ(s.ThreadID, static_cast<uint32_t>(CurrentThreadId()));
  EXPECT_GE(s.Time.wYear, 2024);
  EXPECT_EQ(c->Starts[1].ContentLength, 3);
  EXPECT_EQ(c->Starts[1].Content, "abc");
  EXPECT_EQ(c->Starts[1].Method, wrmvPost);

  EXPECT_EQ(c->Ends[0].Status, 200);
  EXPECT_EQ(c->Ends[0].ContentSize, 5);
  EXPECT_EQ(c->Ends[0].ProcessingTime, 7);
  EXPECT_EQ(c->Ends[0].Text, u"");  // no hint: no text
  EXPECT_EQ(c->Ends[1].Text, u"caf\u00e9 failed");
  EXPECT_EQ(c->Ends[2].RequestNumber, m);
  EXPECT_EQ(c->Ends[2].Status, 400);
  // The text is the exception's class name, a colon and its message.
  EXPECT_EQ(c->Ends[2].Text, u"Exception: boom");
  EXPECT_EQ(c->Ends[2].Data, "");
  EXPECT_TRUE(c->Freed);
}

// The server logs how long each broker request took, whether it succeeded or failed.
TEST_F(WebServerLog, ServerRecordsTheProcessingTime) {
  auto c = Open();
  THTTPServer server(nullptr);
  server.SetActive(false);
  // Port 0 lets the system pick a free port; the real one is known only once the server is active,
  // through ActualPort().
  server.SetPort(0);
  server.SetBindIP(u"127.0.0.1");
  server.SetMultiThreaded(true);
  server.SetUseWebServerLog(true);
  server.RegisterZephraneClass(ZephraneClassOf<TSlowLogBroker>());
  server.SetActive(true);
  ASSERT_TRUE(server.Listening());
  for (const std::string request : {"GET /slow HTTP/1.0\r\n\r\n", "GET /slow?fail HTTP/1.0\r\n\r\n"}) {
    const int fd = test::ConnectLoopback(server.ActualPort());
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reading until the server closes the connection finishes one request before the next is sent,
    // so the failing one is expected as Ends[1].
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }
  server.SetActive(false);
  ShutdownWebServerLog();
  std::lock_guard guard(c->Lock);
  ASSERT_EQ(c->Ends.size(), 2u);
  for (const TWebLogEndRecord& end : c->Ends) {
    // The lower limit leaves 5 ms of slack under the 60 ms sleep. The upper one also catches a
    // wrong unit: 60 ms counted in microseconds would be 60000.
    EXPECT_GE(end.ProcessingTime, 55) << end.Status;
    EXPECT_LT(end.ProcessingTime, 5000) << end.Status;
  }
  EXPECT_EQ(c->Ends[1].Text, u"Exception: slow failure");
}

TEST_F(WebServerLog, DamagedCheckCopyStopsThePoster) {
  auto c = Open();
  const uint64_t good = WebServerLogCheckCopy();
  // Flipping the lowest bit gives a value that is sure to differ from the good one.
  SetWebServerLogCheckCopy(good ^ 1);
  THTTPRequest r = Parsed("GET / HTTP/1.0\r\n\r\n");
  TYVCWebRequest web(&r);
  EXPECT_THROW(LogRequestStart(&web), EAssertionFailed);
  TWebResponse response;
  EXPECT_THROW(LogRequestEnd(1, &response), EAssertionFailed);
  // With the copy restored, posting works again. The single start record at the end shows that the
  // refused call left nothing behind.
  SetWebServerLogCheckCopy(good);
  LogRequestStart(&web);
  ShutdownWebServerLog();
  std::lock_guard guard(c->Lock);
  EXPECT_EQ(c->Starts.size(), 1u);
}

// A consumer that never finishes holds the shut-down for at most 3 seconds; it is freed once it
// returns.
TEST_F(WebServerLog, StuckConsumerDelaysShutdownAtMostThreeSeconds) {
  auto c = Open();
  // Set before the first post, so the consumer is certain to get stuck on that record.
  c->Stuck = true;
  THTTPRequest r = Parsed("GET / HTTP/1.0\r\n\r\n");
  TYVCWebRequest web(&r);
  LogRequestStart(&web);
  const auto start = std::chrono::steady_clock::now();
  ShutdownWebServerLog();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 2900);
  EXPECT_LE(waited, 3500);
  EXPECT_FALSE(WebServerLogOpen());
  // The shut-down gave up waiting, but the consumer is still inside ConsumeStart and must not be
  // destroyed under it.
  EXPECT_FALSE(c->Freed);
  c->Stuck = false;
  // Polls for up to 200 * 10 ms = 2 seconds, as the consumer is freed on its own thread some time
  // after Stuck clears.
  for (int i = 0; i < 200 && !c->Freed; ++i) Sleep(10);
  EXPECT_TRUE(c->Freed);
}

TEST_F(WebServerLog, PostsFromManyThreads) {
  auto c = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      THTTPRequest r = Parsed("GET /t HTTP/1.0\r\n\r\n");
      TYVCWebRequest web(&r);
      TWebResponse response;
      // The inner call's number goes straight to the matching end, so 4 threads * 500 rounds give
      // 2000 records of each kind.
      for (int i = 0; i < 500; ++i) LogRequestEnd(LogRequestStart(&web), &response);
    });
  // All posters must be done before the shut-down; a post to a closed log is dropped and the
  // counts would fall short.
  for (std::thread& t : threads) t.join();
  ShutdownWebServerLog();
  std::lock_guard guard(c->Lock);
  EXPECT_EQ(c->Starts.size(), 2000u);
  EXPECT_EQ(c->Ends.size(), 2000u);
}

}  // namespace
}  // namespace vt
