// The background downloader against a python3 server on 127.0.0.1 (and a raw listener for the
// TLS check): the worker limit and order, inactive and deactivated clients, the reply's texts,
// POST bodies and headers, time-outs, blocks, failures and the client's lifetime while workers
// run. Canonicalisation is a table.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Libraries/CInternetClient.h"
#include "Libraries/UWinInet.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// Each row pairs an address with its expected form. The path is the part that changes:
// "/a/./b/../c" drops the "." and lets ".." take away "b", giving "/a/c", and a ".." with nothing
// left to remove stays at the root. From the first '?' or '#' on, the text is expected back as it
// came, spaces included.
TEST(CanonicalizeURL, Table) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"http://h/a b", u"http://h/a%20b"},
      {u"http://h/%41%zz", u"http://h/%41%zz"},               // existing escapes stay, '%' is never escaped
      {u"http://h/a/./b/../c", u"http://h/a/c"},
      {u"http://h/a/b/..", u"http://h/a/"},
      {u"http://h/a/.", u"http://h/a/"},
      {u"http://h/../../x", u"http://h/x"},
      {u"http://h/\u00e9", u"http://h/%C3%A9"},                // UTF-8 bytes
      {u"http://h/\u20ac\t", u"http://h/%E2%82%AC%09"},
      {u"http://h/p?q=a b/../\u00e9#f g", u"http://h/p?q=a b/../\u00e9#f g"},  // nothing after '?'
      {u"http://h/a b#x y?z", u"http://h/a%20b#x y?z"},
      {u"http://h", u"http://h"},
      {u"http://h/", u"http://h/"},
      {u"http://h/a\x7f", u"http://h/a%7F"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeURL(c.in), String(c.out)) << UTF8Encode(c.in);
}

// What a client reported, by context.
struct TRecorder {
  // One finished request, as OnDownloadTerminatedEx reported it.
  struct TEnd {
    String url;
    RawByteString data;
    String contentType, status;
    intptr_t context;
    // Taken inside the handler, so it tells which thread the event ran on, not which thread reads
    // the record.
    bool onMain;
  };
  // Guards the three results below, because a multi-threaded client calls the handlers from its
  // workers.
  std::mutex lock;
  std::vector<TEnd> ends;
  int terminated = 0;
  std::vector<std::pair<intptr_t, size_t>> progress;  // (context, data size)

  // The handlers keep a pointer to this recorder, so it must outlive the client. The tests declare
  // the recorder first, which destroys it last.
  void Attach(TInternetClient& c) {
    c.OnDownloadProgress = [this](const String&, const RawByteString& data, intptr_t context) {
      std::lock_guard<std::mutex> g(lock);
      progress.emplace_back(context, data.size());
    };
    c.OnDownloadTerminated = [this](const String&, const RawByteString&, intptr_t) {
      std::lock_guard<std::mutex> g(lock);
      ++terminated;
    };
    c.OnDownloadTerminatedEx = [this](const String& url, const RawByteString& data, const String& type,
                                      const String& status, intptr_t context) {
      std::lock_guard<std::mutex> g(lock);
      ends.push_back({url, data, type, status, context, IsMainThread()});
    };
  }
  // Takes the lock itself, and the mutex is not recursive: calling this with the lock already held
  // would deadlock.
  size_t Ends() {
    std::lock_guard<std::mutex> g(lock);
    return ends.size();
  }
  // Pumps while waiting, because events meant for the main thread can run only when that thread
  // lets them. Gives false if fewer than n ends have come within ms milliseconds.
  bool WaitEnds(size_t n, int ms = 10000) {
    return test::PumpUntil([&] { return Ends() >= n; }, ms);
  }
};

class InternetClient : public ::testing::Test {
 protected:
  // One server serves the whole suite, so what it counts carries over from test to test until it
  // is reset.
  static void SetUpTestSuite() {
    sServer = new test::TScriptServer("internet_client_server.py");
    ASSERT_GT(sServer->Port(), 0) << "the test server did not start";
  }
  static void TearDownTestSuite() {
    delete sServer;
    sServer = nullptr;
  }
  static String Url(const std::string& path) {
    return UTF8Decode("http://127.0.0.1:" + std::to_string(sServer->Port()) + path);
  }
  // Asks through a downloader of its own, so the query takes no worker of the client under test. A
  // reply that is not JSON makes parse throw, which fails the test.
  static nlohmann::json Stats(bool reset) {
    TWinInetDownloader d;
    d.DownloadURL(Url(reset ? "/stats?reset=1" : "/stats"), 10000);
    return nlohmann::json::parse(d.Data());
  }
  static test::TScriptServer* sServer;
};
test::TScriptServer* InternetClient::sServer = nullptr;

// A worker limit below one is raised to one: both 0 and -5 read back as 1.
TEST_F(InternetClient, DefaultsAndLimits) {
  TInternetClient c(nullptr);
  EXPECT_EQ(c.MaxThreadCount(), 4);
  EXPECT_EQ(c.UserAgent(), u"Mozilla/4.0 (compatible)");
  EXPECT_FALSE(c.MultiThreaded());
  EXPECT_FALSE(c.IgnoreProxy());
  EXPECT_FALSE(c.Active());
  c.SetMaxThreadCount(0);
  EXPECT_EQ(c.MaxThreadCount(), 1);
  c.SetMaxThreadCount(-5);
  EXPECT_EQ(c.MaxThreadCount(), 1);
}

// With two workers and holds of 200, 350, 500, 650 and 800 ms, requests 0 and 1 start at once, 2
// at about 200 ms (when 0 ends), 3 at about 350 ms (when 1 ends) and 4 at about 700 ms (when 2
// ends). The gaps make the order of the later starts certain.
TEST_F(InternetClient, FiveRequestsRunTwoAtATimeInOrder) {
  // Clears what earlier tests left in the server's counts, which would otherwise spoil "max" and
  // "order".
  Stats(true);
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetMaxThreadCount(2);
  c.SetActive(true);
  // Staggered holds, so that the requests after the first two start one at a time.
  for (int i = 0; i < 5; ++i)
    c.DownloadURL(Url("/hold?id=" + std::to_string(i) + "&ms=" + std::to_string(200 + 150 * i)), 100 + i);
  // The shortest hold is 200 ms and nothing has been pumped yet, so two requests are still running
  // and three are waiting.
  EXPECT_EQ(c.ThreadCount(), 2);
  EXPECT_EQ(c.QueuedCount(), 3);
  ASSERT_TRUE(r.WaitEnds(5));
  const nlohmann::json stats = Stats(false);
  EXPECT_EQ(stats["max"], 2);
  // The first two start together, so they may reach the server in either order.
  std::vector<int> order = stats["order"].get<std::vector<int>>();
  // Must stop the test on a mismatch: the sort below steps two elements into the list.
  ASSERT_EQ(order.size(), 5u);
  // Only the first two are sorted, so a later request that starts out of turn still fails the
  // comparison.
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.terminated, 5);
  for (const auto& e : r.ends) {
    // Request i was given context 100 + i and its body is its id, so context 103 must carry "3".
    // This ties each reply to its own request.
    EXPECT_EQ(e.data, std::to_string(e.context - 100));
    EXPECT_EQ(e.status, u"200");
    EXPECT_TRUE(e.onMain);
  }
  EXPECT_EQ(c.ThreadCount(), 0);
}

// SetActive is never called here. The request still ends exactly once with its context, so a
// caller waiting for the end is not left hanging.
TEST_F(InternetClient, InactiveCompletesAtOnceWithEmptyData) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.DownloadURL(Url("/page"), 7);
  // Before any pump: on the caller's thread, within the call.
  ASSERT_EQ(r.ends.size(), 1u);
  EXPECT_EQ(r.terminated, 1);
  // Not even the empty first report that an active request makes.
  EXPECT_TRUE(r.progress.empty());
  EXPECT_EQ(r.ends[0].context, 7);
  EXPECT_EQ(r.ends[0].data, "");
  EXPECT_EQ(r.ends[0].status, u"");
  EXPECT_EQ(r.ends[0].contentType, u"");
  EXPECT_EQ(c.ThreadCount(), 0);
  EXPECT_EQ(c.QueuedCount(), 0);
}

TEST_F(InternetClient, ReplyTextsAndBlocks) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetActive(true);
  // Both requests may run at once and end in either order, so the checks below go by context and
  // not by position.
  c.DownloadURL(Url("/page"), 1);
  c.DownloadURL(Url("/big?size=100000"), 2);
  ASSERT_TRUE(r.WaitEnds(2));
  for (const auto& e : r.ends) {
    EXPECT_EQ(e.status, u"200");
    if (e.context == 1) {
      EXPECT_EQ(e.contentType, u"text/html");
      EXPECT_EQ(e.data, "<html><body>page</body></html>");
    } else {
      EXPECT_EQ(e.contentType, u"application/octet-stream");
      ASSERT_EQ(e.data.size(), 100000u);
      // The body repeats with period 251, so the last byte is 101. The cast matters for values
      // above 127, which a signed char would turn negative.
      EXPECT_EQ(static_cast<unsigned char>(e.data[99999]), 99999 % 251);
    }
  }
  // The first report of each request has no data; each later one adds one block at most.
  std::map<intptr_t, std::vector<size_t>> sizes;
  // Reports of the two downloads can be interleaved; only within one context do the sizes grow
  // steadily.
  for (const auto& [context, size] : r.progress) sizes[context].push_back(size);
  for (const auto& [context, list] : sizes) {
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], 0u);
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_GT(list[i], list[i - 1]);
      EXPECT_LE(list[i] - list[i - 1], 16384u);
    }
  }
  // 100000 / 16384 is 6, so at least 7 reports are asked for: the empty one and six more. A client
  // that delivered the body in one piece would fail here.
  EXPECT_GE(sizes[2].size(), 1u + 100000 / 16384);
}

// The body decides the method: the request with "a=1&b=2" goes out as POST, the one with an empty
// body as GET. Both carry the same extra headers.
TEST_F(InternetClient, PostAndGetCarryBodyAndHeaders) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetActive(true);
  TXStringList headers;
  headers.Add(u"X-One: 1");
  headers.Add(u"X-Two: two, three");
  c.DownloadURL(Url("/echo"), 1, u"http://example.invalid/page", "a=1&b=2", &headers);
  // If the line break were passed on, the server would see X-Injected as a header of its own.
  c.DownloadURL(Url("/echo"), 2, u"http://h/\r\nX-Injected: yes", "", &headers);
  ASSERT_TRUE(r.WaitEnds(2));
  for (const auto& e : r.ends) {
    const auto echo = nlohmann::json::parse(e.data);
    std::map<std::string, std::string> h;
    // Reading h[...] adds a missing name with an empty value, so absence is asked with count()
    // below.
    for (const auto& pair : echo["headers"]) h[pair[0]] = pair[1];
    EXPECT_EQ(h["X-One"], "1");
    EXPECT_EQ(h["X-Two"], "two, three");
    EXPECT_EQ(h["User-Agent"], "Mozilla/4.0 (compatible)");
    EXPECT_EQ(h.count("X-Injected"), 0u);
    if (e.context == 1) {
      EXPECT_EQ(echo["method"], "POST");
      // The server echoes the body in hex, so the expected text is converted the same way.
      EXPECT_EQ(echo["body"], test::ToHex("a=1&b=2"));
      EXPECT_EQ(h["Referer"], "http://example.invalid/page");
      EXPECT_EQ(h.count("Content-Type"), 0u);
    } else {
      EXPECT_EQ(echo["method"], "GET");
      EXPECT_EQ(h.count("Referer"), 0u);  // a referrer with a line break is not sent
    }
  }
}

// A listener that records the first byte a client sends, then closes.
struct TRawListener {
  int fd = -1;
  int port = 0;
  std::atomic<int> firstByte{-1};
  std::thread thread;
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back. Listening starts before the thread does, so a client can connect as soon as the
  // constructor returns.
  TRawListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Serves a single connection. firstByte stays -1 if the peer closes without sending anything.
    thread = std::thread([this] {
      const int s = accept(fd, nullptr, nullptr);
      if (s < 0) return;
      unsigned char b = 0;
      if (read(s, &b, 1) == 1) firstByte = b;
      close(s);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed, so its number cannot be reused while the thread holds it.
  ~TRawListener() {
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
};

TEST_F(InternetClient, PostKeepsTheSchemeAndPort) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetActive(true);
  auto listener = std::make_unique<TRawListener>();
  c.DownloadURL(UTF8Decode("https://127.0.0.1:" + std::to_string(listener->port) + "/"), 1, u"", "secret=1");
  ASSERT_TRUE(r.WaitEnds(1));
  // Read before the reset, since the value goes away with the listener.
  const int first = listener->firstByte;
  listener.reset();
  EXPECT_EQ(first, 0x16);  // a TLS handshake record, never "POST"
  EXPECT_EQ(r.ends[0].data, "");
  EXPECT_EQ(r.ends[0].status, u"");
}

TEST_F(InternetClient, RefusedConnectionCompletesOnceEmpty) {
  int port;
  {
    TRawListener l;  // a port that was free a moment ago; closed again below
    port = l.port;
    // One connection of our own releases the listener's thread from accept, and closing it with
    // nothing sent releases it from read, so the destructor's join can finish.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
  }
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetActive(true);
  c.DownloadURL(UTF8Decode("http://127.0.0.1:" + std::to_string(port) + "/x"), 3);
  ASSERT_TRUE(r.WaitEnds(1));
  // The condition is never true, so this pumps for the full 200 ms and gives a second, unwanted
  // report time to show up.
  test::PumpUntil([] { return false; }, 200);
  ASSERT_EQ(r.Ends(), 1u);
  EXPECT_EQ(r.terminated, 1);
  EXPECT_EQ(r.ends[0].data, "");
  EXPECT_EQ(r.ends[0].status, u"");
  EXPECT_EQ(r.ends[0].contentType, u"");
}

// The server pauses 4000 ms after five bytes, while the client's limit is 400 ms. Waiting at most
// 3500 ms proves that the time-out ended the request and not the server. The status had already
// arrived, so it stays "200".
TEST_F(InternetClient, TimeOutEndsWithTheBytesSoFar) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetTimeOut(400);
  c.SetActive(true);
  c.DownloadURL(Url("/slow?first=5&ms=4000"), 1);
  ASSERT_TRUE(r.WaitEnds(1, 3500));
  EXPECT_EQ(r.ends[0].data, "aaaaa");
  EXPECT_EQ(r.ends[0].status, u"200");
}

TEST_F(InternetClient, DeactivationMidDownloadEndsEvents) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetMaxThreadCount(1);
  c.SetActive(true);
  c.DownloadURL(Url("/slow?first=5&ms=1500"), 1);
  c.DownloadURL(Url("/page"), 2);
  // Deactivating only once the five bytes are in makes sure that request 1 is in mid-download and
  // request 2 still queued behind the single worker.
  ASSERT_TRUE(test::PumpUntil([&] {
    std::lock_guard<std::mutex> g(r.lock);
    return !r.progress.empty() && r.progress.back().second == 5;
  }));
  c.SetActive(false);
  EXPECT_EQ(c.QueuedCount(), 0);
  EXPECT_EQ(c.ThreadCount(), 0);
  const size_t progressSeen = r.progress.size();
  // Longer than the server's 1500 ms pause, so the rest of the abandoned reply would have had time
  // to cause an event.
  test::PumpUntil([] { return false; }, 2000);
  EXPECT_EQ(r.progress.size(), progressSeen);
  EXPECT_EQ(r.Ends(), 0u);
  EXPECT_EQ(r.terminated, 0);
}

TEST_F(InternetClient, MultiThreadedEventsRunInTheWorker) {
  TRecorder r;
  TInternetClient c(nullptr);
  r.Attach(c);
  c.SetIgnoreProxy(true);
  c.SetMultiThreaded(true);
  c.SetMaxThreadCount(2);
  c.SetActive(true);
  for (int i = 0; i < 4; ++i) c.DownloadURL(Url("/page"), i);
  ASSERT_TRUE(r.WaitEnds(4));
  for (const auto& e : r.ends) {
    EXPECT_FALSE(e.onMain);
    EXPECT_EQ(e.contentType, u"text/html");
  }
}

// Freeing the client while workers download, wait in Synchronize or run events on their own
// threads touches nothing freed (checked under the sanitizers) and reports nothing afterwards.
TEST_F(InternetClient, FreedWhileWorkersRun) {
  // Runs once with events on the main thread and once with events in the workers, as the client's
  // destructor meets different waits in each.
  for (const bool multi : {false, true}) {
    TRecorder r;
    {
      TInternetClient c(nullptr);
      r.Attach(c);
      c.SetIgnoreProxy(true);
      c.SetMultiThreaded(multi);
      c.SetActive(true);
      for (int i = 0; i < 6; ++i) c.DownloadURL(Url(i % 2 ? "/big?size=300000" : "/slow?first=3&ms=300"), i);
      // Three reports show that downloads are under way when the scope ends. The result is not
      // checked, as this only sets the moment of destruction.
      test::PumpUntil([&] {
        std::lock_guard<std::mutex> g(r.lock);
        return r.progress.size() >= 3;
      });
    }
    // Counted after the client is gone. The 700 ms that follow outlast the 300 ms pauses, so a
    // late event would change the number.
    const size_t ends = r.Ends();
    test::PumpUntil([] { return false; }, 700);
    EXPECT_EQ(r.Ends(), ends) << multi;
  }
  // An event that frees its own client.
  TRecorder r;
  auto* c = new TInternetClient(nullptr);
  c->SetIgnoreProxy(true);
  c->SetActive(true);
  int calls = 0;
  // The count goes up before the delete, because the handler's captures may be destroyed along
  // with the client that holds it.
  c->OnDownloadTerminated = [&](const String&, const RawByteString&, intptr_t) {
    ++calls;
    delete c;
  };
  c->DownloadURL(Url("/page"), 1);
  c->DownloadURL(Url("/page"), 2);
  test::PumpUntil([&] { return calls > 0; });
  test::PumpUntil([] { return false; }, 500);
  // The second request was also handed over, yet it must report nothing once the first one's event
  // has freed the client.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vt
