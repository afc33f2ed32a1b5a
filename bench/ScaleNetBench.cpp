// ScaleNetBench: the HTTP side of the networking stack at n, 10n and 100n items (ScaleSupport.h),
// each row beside a plain linear pass written simply over the same input: request parsing with
// very many header lines, one huge value or a long request line; query, cookie and form
// parameters (URL-encoded and multipart) through the parsers, the request helper, the broker and
// the web environment; URL coding; chunked bodies of many small chunks and replies with many
// header lines or large bodies through the server on 127.0.0.1 (beside the same bytes as a plain
// body, or sent over a plain socket). After the table it prints the idle memory of a server whose
// eight pooled threads each served a large PUT, against the same server before the PUTs.
//
// Run from build-rel: build-rel/bench/bench_ScaleNetBench [--filter=text] [--scale=f] ...
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UHTTPUtils.h"
#include "Libraries/UResList.h"
#include "Networking/NetLibrary.h"
#include "Networking/UHTTPServer.h"
#include "Networking/UYVWebEnvironment.h"
#include "Networking/UZephraneClass.h"
#include "bench/ScaleSupport.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

using namespace vt;
using vt::bench::scale::TBound;
using vt::bench::scale::TRow;
using vt::bench::scale::TRun;
using vt::bench::scale::TScaleTable;

// Each run is a child process of its own: the libraries start there, once.
void Libraries() {
  static bool started = false;
  if (started) return;
  started = true;
  InitRuntime();
  InitCoreLibrary();
  InitNetLibrary();
}

// ---- inputs

// n header lines of the printf form (of the line's number), the second half of the second form
// when one is given.
std::string Headers(size_t n, const char* form, const char* secondHalf = nullptr) {
  std::string r = "POST /p HTTP/1.1\r\n";
  char line[64];
  for (size_t i = 0; i < n; ++i)
    r.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, secondHalf && 2 * i >= n ? secondHalf : form, i)));
  return r + "\r\n";
}

std::string FormBody(size_t n, bool sameName = false) {
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    if (i) body += '&';
    body += (sameName ? std::string("field") : "field" + std::to_string(i)) + "=value+" + std::to_string(i) + "%21";
  }
  return body;
}

// Form fields whose names differ only in the case of their letters ("fIeLd7", 1,024 spellings of each of
// n / 1,024 names) or begin with an accented letter ("%C3%A9field7", each name its own): the first are
// one entry a name for the lists, the second take the collation's road.
std::string FormBodyOfNames(size_t n, bool caseOnly) {
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    if (i) body += '&';
    if (caseOnly) {
      std::string name = "fieldnames";
      for (size_t b = 0; b < name.size(); ++b)
        if ((i >> b) & 1) name[b] = static_cast<char>(name[b] - 32);
      body += name + std::to_string(i >> 10);
    } else {
      body += "%C3%A9field" + std::to_string(i);
    }
    body += "=v" + std::to_string(i);
  }
  return body;
}

std::string MultipartBody(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i)
    body += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nvalue " + std::to_string(i) + "\r\n";
  return body + "--B--\r\n";
}

std::string CookieText(size_t n) {
  std::string c;
  for (size_t i = 0; i < n; ++i) c.append("c").append(std::to_string(i)).append("=v").append(std::to_string(i)).append("; ");
  return c;
}

// Every other item of the query empty ("a1=1&&a2=2&&..."): the lists drop the empty ones.
std::string QueryWithGaps(size_t n) {
  std::string q;
  for (size_t i = 0; i < n; ++i) q.append("a").append(std::to_string(i)).append("=").append(std::to_string(i)).append("&&");
  return q;
}

THTTPRequest Parsed(const std::string& bytes) {
  THTTPRequest r;
  r.Parse(bytes);
  return r;
}

// ---- plain linear passes written simply

// Lines of a header block and the colon of each.
size_t PlainHeaderPass(std::string_view s) {
  size_t lines = 0, colons = 0;
  for (size_t pos = 0; pos < s.size();) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = s.size();
    colons += s.substr(pos, eol - pos).find(':') != std::string_view::npos;
    ++lines;
    pos = eol + 2;
  }
  return lines + colons;
}

// Pairs split at `sep` and '=' into a hash map, the last value of a name kept.
size_t PlainPairs(std::string_view s, char sep) {
  std::unordered_map<std::string_view, std::string_view> map;
  for (size_t pos = 0; pos <= s.size();) {
    size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view item = s.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (!item.empty()) map[item.substr(0, eq)] = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    pos = end + 1;
  }
  return map.size();
}

// Parts of a multipart body cut at its delimiter lines.
size_t PlainParts(std::string_view s) {
  size_t parts = 0;
  for (size_t pos = s.find("--B\r\n"); pos != std::string_view::npos; pos = s.find("--B\r\n", pos + 5)) ++parts;
  return parts;
}

// ---- the server on 127.0.0.1

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the request (from a second thread, so that neither side waits on a full buffer) and
// reads until the server closes; the bytes received (and, when asked, their first bytes).
size_t Exchange(int port, const std::string& request, std::string* replyStart = nullptr) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  std::thread sender([&] {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (replyStart && replyStart->size() < 256)
      replyStart->append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 256));
    got += static_cast<size_t>(n);
  }
  sender.join();
  close(fd);
  return got;
}

// A server that answers "/echo" with its body, "/big?N" with N bytes and "/lines?N" with N
// additional header lines.
std::unique_ptr<THTTPServer> TestServer(int poolSize = 0, int maxHeaderSize = THTTPServer::kDefaultMaxHeaderSize,
                                        int maxContentLength = THTTPServer::kDefaultMaxContentLength) {
  auto server = std::make_unique<THTTPServer>(nullptr);
  server->SetActive(false);
  server->SetPort(0);
  server->SetBindIP(u"127.0.0.1");
  server->SetMultiThreaded(true);
  server->SetReceiveTimeOut(5000);
  server->SetSendTimeOut(30000);
  if (poolSize > 0) server->SetThreadPoolSize(poolSize);
  server->SetMaxHeaderSize(maxHeaderSize);
  server->SetMaxContentLength(maxContentLength);
  server->OnHTTPStringRequestEvent2 = [](TObject*, const THTTPRequest& r, int&, RawByteString& content, String&,
                                         String& additionalHeader, int&, bool& handled) {
    const std::string url = r.FRawURL;
    const size_t q = url.find('?');
    const std::string path = url.substr(0, q);
    const size_t n = q == std::string::npos ? 0 : std::stoul(url.substr(q + 1));
    handled = true;
    if (path == "/echo") {
      content = std::to_string(r.FContentData.size());
    } else if (path == "/big") {
      content.assign(n, 'b');
    } else if (path == "/lines") {
      std::string lines;
      for (size_t i = 0; i < n; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
      additionalHeader = AnsiToString(lines);
    }
  };
  server->SetActive(true);
  return server;
}

std::string ChunkedPut(size_t chunks) {
  std::string r = "PUT /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < chunks; ++i) r += "1\r\nx\r\n";
  return r + "0\r\n\r\n";
}

std::string PlainPut(size_t bytes) {
  return "PUT /echo HTTP/1.0\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'x');
}

// A plain TCP connection on 127.0.0.1 that sends `bytes` bytes and closes.
size_t PlainSocketSend(size_t bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    const std::string data(bytes, 'b');
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(fd);
  });
  const size_t got = Exchange(ntohs(a.sin_port), "");
  server.join();
  close(listener);
  return got;
}

// ---- the idle memory of a server after large requests

// What a server keeps once its pooled threads have each served one large request (made by
// `request` once the server is up): the resident memory grown since before them, less the
// request's own bytes, which the clients still hold. False when it passes `bound`. Blocks of 128
// KiB and more are mapped on their own (the allocator would otherwise raise that threshold as large
// blocks are freed, and a block freed at the top of a thread's arena stays resident there) and what
// the allocator holds free is given back before each reading, so that the figure is what the
// server's objects still hold.
bool IdleMemoryAfter(const char* what, const std::function<std::string()>& request, int threads, int64_t bound) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    Libraries();
    auto server = TestServer(threads);
    const int port = server->ActualPort();
    // First a round of small requests, each held open a moment, so that the pool's threads all
    // exist (and the clients' own threads have come and gone) before the first reading: a new
    // thread's stack and arena are not what the server keeps of a request.
    std::vector<std::thread> warm;
    for (int i = 0; i < threads; ++i)
      warm.emplace_back([port] {
        const int fd = Connect(port);
        if (fd < 0) return;
        std::thread sender([fd] {
          const std::string head = "GET /big?1 HTTP/1.0\r\n";
          (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          Sleep(300);
          (void)send(fd, "\r\n", 2, MSG_NOSIGNAL);
        });
        char buf[256];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        sender.join();
        close(fd);
      });
    for (std::thread& t : warm) t.join();
    Sleep(100);
    malloc_trim(0);
    const int64_t before = TRun::ReadStatus("VmRSS:");
    const std::string bytes = request();
    const auto held = static_cast<int64_t>(bytes.capacity());
    std::vector<std::thread> clients;
    for (int i = 0; i < threads; ++i) clients.emplace_back([&] { Exchange(port, bytes); });
    for (std::thread& t : clients) t.join();
    // A thread lets its buffers go just after it closes the connection: on a loaded machine that
    // may come some time after the client saw the close.
    int64_t after = 0;
    for (int wait = 0; wait < 60; ++wait) {
      Sleep(50);
      malloc_trim(0);
      after = TRun::ReadStatus("VmRSS:") - held;
      if (after - before <= bound) break;
    }
    const int64_t result[2] = {before, after};
    ssize_t ignored = write(fds[1], result, sizeof result);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  int64_t result[2] = {0, 0};
  const ssize_t got = read(fds[0], result, sizeof result);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof result) {
    std::printf("idle server after %d %s: FAILED\n", threads, what);
    return false;
  }
  const int64_t grown = result[1] - result[0];
  std::printf("idle server after %d %s on its %d pooled threads: %.1f MB resident, %.1f MB more than before them "
              "(bound: %.1f MB)%s\n",
              threads, what, threads, double(result[1]) / double(1 << 20), double(grown) / double(1 << 20),
              double(bound) / double(1 << 20), grown > bound ? "   NOT met" : "");
  return grown <= bound;
}

// Eight PUTs of 60 MB: the bodies go, whatever a pooled thread keeps of its buffers.
bool IdleMemoryAfterLargeBodies() {
  return IdleMemoryAfter("PUTs of 60 MB", [] { return PlainPut(60u << 20); }, 8, 16 << 20);
}

// 64 requests of 16,000 header lines each (64 KB, the default header limit): each thread's header
// list grew to about a MB; what a pooled thread keeps of it is small.
bool IdleMemoryAfterManyHeaders() {
  const auto request = [] {
    std::string r = "GET /echo HTTP/1.0\r\n";
    for (int i = 0; i < 16000; ++i) r += "X:\r\n";
    return r + "\r\n";
  };
  return IdleMemoryAfter("requests of 16,000 header lines", request, 64, 16 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  TScaleTable table("net");
  const auto parse = [](const char* form, const char* secondHalf = nullptr) {
    return [form, secondHalf](TRun& r) {
      Libraries();
      const std::string bytes = Headers(r.N, form, secondHalf);
      r.Start();
      THTTPRequest request = Parsed(bytes);
      r.Stop();
      r.Check(request.FFields->Count() == static_cast<int>(r.N), "every header line is a field");
    };
  };
  const auto plainHeaders = [](const char* form, const char* secondHalf = nullptr) {
    return [form, secondHalf](TRun& r) {
      const std::string bytes = Headers(r.N, form, secondHalf);
      r.Start();
      TRun::Keep(PlainHeaderPass(bytes));
      r.Stop();
    };
  };
  table.Add({"THTTPRequest.Parse", "distinct header lines", TBound::Linear, 1000, parse("X-%zu: value\r\n"),
             "plain pass", plainHeaders("X-%zu: value\r\n"), "headers"});
  table.Add({"THTTPRequest.Parse", "every line Content-Length", TBound::Linear, 1000, parse("Content-Length: %zu\r\n"),
             "plain pass", plainHeaders("Content-Length: %zu\r\n"), "headers"});
  table.Add({"THTTPRequest.Parse", "other lines, then Content-Length lines", TBound::Linear, 1000,
             parse("X-%zu: value\r\n", "Content-Length: 5\r\n"), "plain pass",
             plainHeaders("X-%zu: value\r\n", "Content-Length: 5\r\n"), "headers"});
  table.Add({"THTTPRequest.Parse", "one value of n bytes", TBound::Linear, 100000,
             [](TRun& r) {
               Libraries();
               const std::string bytes = "GET / HTTP/1.1\r\nX: " + std::string(r.N, 'v') + "\r\n\r\n";
               r.Start();
               THTTPRequest request = Parsed(bytes);
               r.Stop();
               r.Check(request.FFields->GetFieldValueAt(0).size() == r.N, "the whole value");
             },
             "plain pass",
             [](TRun& r) {
               const std::string bytes = "GET / HTTP/1.1\r\nX: " + std::string(r.N, 'v') + "\r\n\r\n";
               r.Start();
               TRun::Keep(PlainHeaderPass(bytes));
               r.Stop();
             },
             "bytes"});
  table.Add({"THTTPRequest.Parse", "a request line of n bytes", TBound::Linear, 100000,
             [](TRun& r) {
               Libraries();
               const std::string bytes = "GET /" + std::string(r.N, 'u') + " HTTP/1.1\r\n\r\n";
               r.Start();
               THTTPRequest request = Parsed(bytes);
               r.Stop();
               r.Check(request.FRawURL.size() == r.N + 1, "the whole target");
             },
             "plain pass",
             [](TRun& r) {
               const std::string bytes = "GET /" + std::string(r.N, 'u') + " HTTP/1.1\r\n\r\n";
               r.Start();
               TRun::Keep(PlainHeaderPass(bytes));
               r.Stop();
             },
             "bytes"});

  const auto plainForm = [](bool sameName) {
    return [sameName](TRun& r) {
      const std::string body = FormBody(r.N, sameName);
      r.Start();
      TRun::Keep(PlainPairs(body, '&'));
      r.Stop();
    };
  };
  table.Add({"ParseFormData", "URL-encoded fields", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               const std::string body = FormBody(r.N);
               r.Start();
               TStringRessourceList list;
               ParseFormData(body, &list);
               r.Stop();
               r.Check(list.Count() == static_cast<int>(r.N), "one entry a field");
             },
             "plain pass", plainForm(false), "fields"});
  table.Add({"ParseFormData", "multipart parts", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               const std::string body = MultipartBody(r.N);
               r.Start();
               TStringRessourceList list;
               ParseFormData(body, &list);
               r.Stop();
               r.Check(list.Count() == static_cast<int>(2 * r.N), "a field and its size a part");
             },
             "plain pass",
             [](TRun& r) {
               const std::string body = MultipartBody(r.N);
               r.Start();
               TRun::Keep(PlainParts(body));
               r.Stop();
             },
             "parts"});
  const auto params = [](bool sameName) {
    return [sameName](TRun& r) {
      Libraries();
      THTTPRequest request = Parsed("POST /p?q=1&field7=query HTTP/1.1\r\nCookie: field3=c; k=v\r\nContent-Length: 1\r\n\r\n");
      request.FContentData = FormBody(r.N, sameName);
      THTTPRequestHelper helper(request);
      r.Start();
      TStringRessourceList* list = helper.Params();
      r.Stop();
      r.Check(list->Count() == (sameName ? 5 : static_cast<int>(r.N) + 2), "cookies, fields and query merged");
      r.Check(list->GetValues(u"field7") == u"query", "the query's value wins");
      r.Check(list->GetValues(sameName ? u"field" : u"field3") ==
                  (sameName ? u"value " + UTF8Decode(std::to_string(r.N - 1)) + u"!" : String(u"value 3!")),
              "a later field's value wins over a cookie and an earlier field");
    };
  };
  table.Add({"THTTPRequestHelper.Params", "form fields", TBound::Linear, 1000, params(false), "plain pass",
             plainForm(false), "fields"});
  table.Add({"THTTPRequestHelper.Params", "one name repeated", TBound::Linear, 1000, params(true), "plain pass",
             plainForm(true), "fields"});
  for (const bool caseOnly : {true, false}) {
    table.Add({"THTTPRequestHelper.Params", caseOnly ? "names differing only in case" : "accented names",
               TBound::Linear, 1000,
               [caseOnly](TRun& r) {
                 Libraries();
                 THTTPRequest request = Parsed("POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
                 request.FContentData = FormBodyOfNames(r.N, caseOnly);
                 THTTPRequestHelper helper(request);
                 r.Start();
                 TStringRessourceList* list = helper.Params();
                 r.Stop();
                 r.Check(list->Count() == static_cast<int>(caseOnly ? (r.N + 1023) / 1024 : r.N), "one entry a name");
               },
               "plain pass",
               [caseOnly](TRun& r) {
                 const std::string body = FormBodyOfNames(r.N, caseOnly);
                 r.Start();
                 TRun::Keep(PlainPairs(body, '&'));
                 r.Stop();
               },
               "fields"});
  }
  const auto plainCookies = [](TRun& r) {
    const std::string text = CookieText(r.N);
    r.Start();
    TRun::Keep(PlainPairs(text, ';'));
    r.Stop();
  };
  table.Add({"THTTPRequestHelper.Cookies", "cookies", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               THTTPRequest request = Parsed("GET / HTTP/1.1\r\nCookie: " + CookieText(r.N) + "\r\n\r\n");
               THTTPRequestHelper helper(request);
               r.Start();
               TXStringList* list = helper.Cookies();
               r.Stop();
               r.Check(list->Count() == static_cast<int>(r.N), "one line a cookie");
             },
             "plain pass", plainCookies, "cookies"});
  table.Add({"TZephrane.CookieParams", "cookies", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               TZephrane query;
               query.SetHttpData(Parsed("GET / HTTP/1.1\r\nCookie: " + CookieText(r.N) + "\r\n\r\n"));
               r.Start();
               TXStringList* list = query.CookieParams();
               r.Stop();
               r.Check(list->Count() == static_cast<int>(r.N), "one line a cookie");
             },
             "plain pass", plainCookies, "cookies"});
  const auto plainQuery = [](TRun& r) {
    const std::string query = QueryWithGaps(r.N);
    r.Start();
    TRun::Keep(PlainPairs(query, '&'));
    r.Stop();
  };
  table.Add({"THTTPRequestHelper.URLParams", "every other item empty", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               THTTPRequestHelper helper(Parsed("GET /p?" + QueryWithGaps(r.N) + " HTTP/1.1\r\n\r\n"));
               r.Start();
               TXStringList* list = helper.URLParams();
               r.Stop();
               r.Check(list->Count() == static_cast<int>(r.N), "the empty items dropped");
             },
             "plain pass", plainQuery, "params"});
  table.Add({"TZephrane.Params", "every other item empty", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               TZephrane query;
               query.SetHttpData(Parsed("GET /p?" + QueryWithGaps(r.N) + " HTTP/1.1\r\n\r\n"));
               r.Start();
               TXStringList* list = query.Params();
               r.Stop();
               r.Check(list->Count() == static_cast<int>(r.N), "the empty items dropped");
             },
             "plain pass", plainQuery, "params"});
  table.Add({"TYVCWebRequest.QueryFields", "every other item empty", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               THTTPRequest request = Parsed("GET /p?" + QueryWithGaps(r.N) + " HTTP/1.1\r\n\r\n");
               TYVCWebRequest web(&request);
               r.Start();
               TXStringList* list = web.QueryFields();
               r.Stop();
               r.Check(list->Count() == static_cast<int>(r.N), "the empty items dropped");
             },
             "plain pass", plainQuery, "params"});
  table.Add({"TYVCWebRequest.Header", "header lines", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               THTTPRequest request = Parsed(Headers(r.N, "X-%zu: value\r\n"));
               TYVCWebRequest web(&request);
               r.Start();
               const String last = web.Header(u"X-" + IntToStr(static_cast<int64_t>(r.N - 1)));
               r.Stop();
               r.Check(last == u"value", "the last line's value");
             },
             "plain pass", plainHeaders("X-%zu: value\r\n"), "headers"});
  table.Add({"SplitURLParams", "params", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               const std::string query = FormBody(r.N);
               r.Start();
               TXStringList list;
               SplitURLParams(query, &list, 0);
               r.Stop();
               r.Check(list.Count() == static_cast<int>(r.N), "one line a param");
             },
             "plain pass", plainForm(false), "params"});
  table.Add({"URLDecodeBytes", "escapes and plus signs", TBound::Linear, 100000,
             [](TRun& r) {
               Libraries();
               std::string text;
               while (text.size() < r.N) text += "a%41+%zz";
               r.Start();
               const RawByteString decoded = URLDecodeBytes(text);
               r.Stop();
               r.Check(decoded.size() < text.size(), "escapes decoded");
             },
             "plain pass",
             [](TRun& r) {
               std::string text;
               while (text.size() < r.N) text += "a%41+%zz";
               r.Start();
               std::string out;
               for (size_t i = 0; i < text.size(); ++i) out += text[i] == '%' ? (i += 2, 'A') : text[i] == '+' ? ' ' : text[i];
               TRun::Keep(out);
               r.Stop();
             },
             "bytes"});
  table.Add({"URLEncodeText", "text", TBound::Linear, 100000,
             [](TRun& r) {
               Libraries();
               String text;
               while (text.size() < r.N) text += u"a b&c=d/\u00e9";
               r.Start();
               const RawByteString encoded = URLEncodeText(text, 0);
               r.Stop();
               r.Check(encoded.size() > text.size(), "bytes escaped");
             },
             "plain pass",
             [](TRun& r) {
               std::string text;
               while (text.size() < r.N) text += "a b&c=d/\xc3\xa9";
               r.Start();
               std::string out;
               for (const char c : text) {
                 if (std::isalnum(static_cast<unsigned char>(c))) out += c;
                 else (out += '%') += "41";
               }
               TRun::Keep(out);
               r.Stop();
             },
             "chars"});
  table.Add({"TZephrane.BuildAdditionalHeader", "cookies and header lines", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               TZephrane query;
               for (size_t i = 0; i < r.N; ++i) {
                 auto* cookie = new TCookie();
                 cookie->Name = u"c" + IntToStr(static_cast<int64_t>(i));
                 cookie->Value = u"v";
                 query.CookieList().Add(cookie);
                 query.AdditionalHeader()->Add("X-" + std::to_string(i) + ": v");
               }
               r.Start();
               RawByteString header;
               query.BuildAdditionalHeader(header);
               r.Stop();
               r.Check(header.size() > 20 * r.N, "a line each");
             },
             "plain pass",
             [](TRun& r) {
               r.Start();
               std::string header;
               for (size_t i = 0; i < r.N; ++i) header += "Set-Cookie: c" + std::to_string(i) + "=v; Version=1\r\nX-" + std::to_string(i) + ": v\r\n";
               TRun::Keep(header);
               r.Stop();
             },
             "lines"});
  table.Add({"THTTPServer chunked body", "one-byte chunks", TBound::Linear, 10000,
             [](TRun& r) {
               Libraries();
               auto server = TestServer();
               const std::string request = ChunkedPut(r.N);
               r.Start();
               const size_t got = Exchange(server->ActualPort(), request);
               r.Stop();
               r.Check(got > 0, "a reply");
             },
             "the same bytes as a plain body",
             [](TRun& r) {
               Libraries();
               auto server = TestServer();
               const std::string request = PlainPut(ChunkedPut(r.N).size());
               r.Start();
               const size_t got = Exchange(server->ActualPort(), request);
               r.Stop();
               r.Check(got > 0, "a reply");
             },
             "chunks"});
  table.Add({"THTTPServer header", "one value of n bytes, no size limit", TBound::Linear, 1000000,
             [](TRun& r) {
               Libraries();
               auto server = TestServer(0, 0);
               const std::string request = "GET /echo HTTP/1.0\r\nX: " + std::string(r.N, 'v') + "\r\n\r\n";
               std::string reply;
               r.Start();
               const size_t got = Exchange(server->ActualPort(), request, &reply);
               r.Stop();
               r.Check(got > 0 && reply.find(" 200 ") != std::string::npos, "the header taken");
             },
             "the same bytes as a plain body",
             [](TRun& r) {
               Libraries();
               // Without a size limit either: past the default limit the body would be refused
               // and drained unread, which is no reference for bytes that are kept.
               auto server = TestServer(0, THTTPServer::kDefaultMaxHeaderSize, 0);
               const std::string request = PlainPut(r.N);
               std::string reply;
               r.Start();
               const size_t got = Exchange(server->ActualPort(), request, &reply);
               r.Stop();
               r.Check(got > 0 && reply.find(" 200 ") != std::string::npos, "the body taken");
             },
             "bytes"});
  table.Add({"THTTPServer reply", "a body of n bytes", TBound::Linear, 100000,
             [](TRun& r) {
               Libraries();
               auto server = TestServer();
               const std::string request = "GET /big?" + std::to_string(r.N) + " HTTP/1.0\r\n\r\n";
               r.Start();
               const size_t got = Exchange(server->ActualPort(), request);
               r.Stop();
               r.Check(got > r.N, "the whole body");
             },
             "plain socket",
             [](TRun& r) {
               r.Start();
               const size_t got = PlainSocketSend(r.N);
               r.Stop();
               r.Check(got == r.N, "every byte");
             },
             "bytes"});
  table.Add({"THTTPServer reply", "additional header lines", TBound::Linear, 1000,
             [](TRun& r) {
               Libraries();
               auto server = TestServer();
               const std::string request = "GET /lines?" + std::to_string(r.N) + " HTTP/1.0\r\n\r\n";
               r.Start();
               const size_t got = Exchange(server->ActualPort(), request);
               r.Stop();
               r.Check(got > 8 * r.N, "every line");
             },
             "plain socket",
             [](TRun& r) {
               r.Start();
               const size_t got = PlainSocketSend(12 * r.N);
               r.Stop();
               r.Check(got == 12 * r.N, "every byte");
             },
             "lines"});
  const int rc = table.Main(argc, argv);
  // The figure after the table, unless the rows were only listed or picked by a filter it does not
  // match ("idle server").
  bool figure = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list" || (arg.rfind("--filter=", 0) == 0 && std::string("idle server").find(arg.substr(9)) == std::string::npos))
      figure = false;
  }
  if (figure && !(IdleMemoryAfterLargeBodies() & IdleMemoryAfterManyHeaders())) return 1;
  return rc;
}
