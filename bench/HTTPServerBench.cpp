// HTTP server throughput and latency against nginx on the same machine, in one run. Our server
// (multi-threaded, keep-alive allowed, a pool of 1,024 connection threads) and nginx (Debian's
// nginx-light, else nginx, with a private prefix in the build tree, access log off,
// worker_processes auto, keepalive_requests 100000) both answer every request with the same fixed
// 100-byte text/plain body on 127.0.0.1. nginx's prefix is bench-nginx-<pid> in the build folder.
//
// wrk (4 threads, --latency) loads each server in four cases: 64 and 1,000 connections, each with
// "Connection: keep-alive" and with "Connection: close" (a new connection per request). Within a
// case each server first gets a 2-second warm-up load that is not counted, then the two take
// turns for the given number of rounds; the program prints every round,
// then per case the medians of requests per second, p50 and p99 for both servers and our figures
// as ratios of nginx's, with the goals of the keep-alive cases. Both servers are stopped at the
// end (nginx by its pid).
//
// In the keep-alive cases a third server takes its turn: the least a thread-per-connection server
// can do (a thread per accepted connection, blocking receive, the header's end searched, one send
// of a fixed reply of our reply's size; no parsing, no dispatch). Our server keeps that design,
// so its ratio to this one says what our own code costs, and nginx's ratio to it what its event
// loop gains over the design.
//
// The large-reply case "64m": one client (curl, one connection per fetch, the body to /dev/null)
// fetches a 64 MB application/octet-stream reply, from our server out of memory (a handler's
// stream over the bytes, no copy) and from nginx out of a file of the same bytes (sendfile on,
// the file in the page cache after the warm-up). After 2 fetches from each that are not counted,
// each round takes 5 fetches from each server in turn; the program prints the medians of the
// throughput in MB/s and our figure as a ratio of nginx's (goal >= 0.8).
//
//   bench_HTTPServerBench [--seconds=N] [--rounds=N] [--cases=64k,64c,1000k,1000c,64m]
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UStreams.h"
#include "Networking/NetLibrary.h"
#include "Networking/UHTTPServer.h"
#include "platform/rtl/InitList.h"

extern char** environ;

namespace {

const std::string kBody(100, 'x');
// The large reply: 64 MB of bytes that do not repeat in short periods.
constexpr size_t kLargeSize = 64u << 20;
constexpr char kLargePath[] = "/large";
constexpr double kLargeGoal = 0.8;

std::string LargeBody() {
  std::string b(kLargeSize, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < b.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, 8);
  }
  return b;
}

struct TRound {
  double RequestsPerSecond = 0;
  double P50MS = 0;
  double P99MS = 0;
  std::string Errors;  // wrk's socket-error and non-2xx lines, if any
};

struct TCase {
  const char* Name;
  int Connections;
  bool KeepAlive;
  // Goals of the issue, for the keep-alive cases (0: none).
  double MinRatio;
  double MaxP99Ratio;
};

const TCase kCases[] = {
    {"64k", 64, true, 0.8, 0},
    {"64c", 64, false, 0, 0},
    {"1000k", 1000, true, 0.7, 3.0},
    {"1000c", 1000, false, 0, 0},
};

// A free port of 127.0.0.1, held by a bound socket that does not listen (SO_REUSEADDR) until
// nginx listens on it: nginx, which sets SO_REUSEADDR too, can bind it, no other process can.
struct TPortHold {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int Port = 0;
  TPortHold() {
    const int one = 1;
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TPortHold() { close(Fd); }
};

// Runs argv (no shell) and returns its standard output once it has ended.
std::string Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  return text;
}

double ParseLatencyMS(const std::string& value) {
  const double v = std::atof(value.c_str());
  if (value.find("us") != std::string::npos) return v / 1000.0;
  if (value.find("ms") != std::string::npos) return v;
  if (value.find('s') != std::string::npos) return v * 1000.0;
  return v;
}

// The value after `label` on wrk's "Latency Distribution" line ("     50%  123.00us").
double Percentile(const std::string& out, const std::string& label) {
  const size_t distribution = out.find("Latency Distribution");
  if (distribution == std::string::npos) return 0;
  const size_t at = out.find(label, distribution);
  if (at == std::string::npos) return 0;
  const size_t from = out.find_first_not_of(' ', at + label.size());
  return ParseLatencyMS(out.substr(from, out.find('\n', from) - from));
}

TRound Load(int port, const TCase& c, int seconds) {
  const std::string out =
      Run({"wrk", "-t4", "-c" + std::to_string(c.Connections), "-d" + std::to_string(seconds) + "s", "--timeout", "5s",
           "--latency", "-H", c.KeepAlive ? "Connection: keep-alive" : "Connection: close",
           "http://127.0.0.1:" + std::to_string(port) + "/"});
  TRound r;
  const size_t rps = out.find("Requests/sec:");
  if (rps != std::string::npos) r.RequestsPerSecond = std::atof(out.c_str() + rps + 13);
  r.P50MS = Percentile(out, "50%");
  r.P99MS = Percentile(out, "99%");
  for (const char* label : {"Socket errors", "Non-2xx"}) {
    const size_t at = out.find(label);
    if (at != std::string::npos) r.Errors += out.substr(at, out.find('\n', at) - at) + "; ";
  }
  return r;
}

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

pid_t StartNginx(const std::string& prefix, int port, const std::string& largeBody) {
  // Searchable by others: nginx started by root reads files as an unprivileged worker.
  mkdir(prefix.c_str(), 0711);
  chmod(prefix.c_str(), 0711);
  mkdir((prefix + "/logs").c_str(), 0700);
  std::ofstream(prefix + "/large.bin", std::ios::binary) << largeBody;
  chmod((prefix + "/large.bin").c_str(), 0644);
  std::ofstream conf(prefix + "/nginx.conf");
  conf << "worker_processes auto;\n"
          "daemon off;\n"
          "pid " << prefix << "/nginx.pid;\n"
          "error_log " << prefix << "/logs/error.log;\n"
          "worker_rlimit_nofile 8192;\n"
          "events { worker_connections 4096; }\n"
          "http {\n"
          "  access_log off;\n"
          "  keepalive_requests 100000;\n"
          "  client_body_temp_path " << prefix << "/body;\n"
          "  proxy_temp_path " << prefix << "/proxy;\n"
          "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
          "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
          "  scgi_temp_path " << prefix << "/scgi;\n"
          "  default_type text/plain;\n"
          "  sendfile on;\n"
          "  server {\n"
          "    listen 127.0.0.1:" << port << " backlog=4096;\n"
          "    location / { return 200 \"" << kBody << "\"; }\n"
          "    location = " << kLargePath << " { default_type application/octet-stream; alias " << prefix << "/large.bin; }\n"
          "  }\n"
          "}\n";
  conf.close();
  const std::string binary = NginxBinary();
  std::vector<std::string> args = {binary, "-p", prefix, "-c", prefix + "/nginx.conf"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
  // Ready once it answers.
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return pid;
    usleep(50000);
  }
  return pid;
}

// The minimal thread-per-connection server of the header, on a port of 127.0.0.1. Its threads
// end when their client closes; the listener when Stop shuts its socket down.
class TMinimalServer {
 public:
  explicit TMinimalServer(std::string reply) : FReply(std::move(reply)) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FSocket, 4096) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    FPort = ntohs(a.sin_port);
    FListener = std::thread([this] { Listen(); });
  }
  ~TMinimalServer() {
    shutdown(FSocket, SHUT_RDWR);
    if (FListener.joinable()) FListener.join();
    close(FSocket);
    // Connection threads hold the reply: wait until the clients' closes have ended them.
    for (int i = 0; i < 500 && FConnections.load() > 0; ++i) usleep(10000);
  }
  int Port() const { return FPort; }

 private:
  void Listen() {
    for (;;) {
      const int fd = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          usleep(1000);
          continue;
        }
        return;
      }
      ++FConnections;
      std::thread([this, fd] { Serve(fd); }).detach();
    }
  }
  void Serve(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buffer(16384);
    std::string pending;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        if (send(fd, FReply.data(), FReply.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    close(fd);
    --FConnections;
  }

  const std::string FReply;
  int FSocket = -1;
  int FPort = 0;
  std::thread FListener;
  std::atomic<int> FConnections{0};
};

// What our server answers the benchmark's request, for the minimal server to send the same bytes.
std::string ReplyOf(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; reply.find("\r\n\r\n") == std::string::npos || reply.size() < reply.find("\r\n\r\n") + 4 + kBody.size();) {
      n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// One fetch of the large reply by curl: MB/s (10^6 bytes) over the transfer's whole time, 0 when
// fewer or more bytes than the reply's came.
double FetchLarge(int port) {
  const std::string out = Run({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                               "http://127.0.0.1:" + std::to_string(port) + kLargePath});
  double size = 0, seconds = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &size, &seconds) != 2 || size != static_cast<double>(kLargeSize) || seconds <= 0)
    return 0;
  return size / seconds / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// " (goal >= 0.8 met)", or nothing for a case without that goal.
std::string Goal(double goal, bool met, const char* relation) {
  if (goal <= 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, " (goal %s %.1f %s)", relation, goal, met ? "met" : "NOT met");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, rounds = 3;
  std::string cases = "64k,64c,1000k,1000c,64m";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--cases=", 8) == 0) cases = argv[i] + 8;
  }
  signal(SIGPIPE, SIG_IGN);
  // 1,000 connections on both sides of loopback, plus nginx's: more descriptors than the usual
  // soft limit of 1,024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 16384) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitNetLibrary();
  if (NginxBinary().empty() || Run({"sh", "-c", "command -v wrk"}).empty()) {
    std::fprintf(stderr, "needs wrk and nginx (scripts/install-deps.sh)\n");
    return 1;
  }

  int rc = 0;
  {
    vt::THTTPServer server(nullptr);
    server.SetActive(false);
    server.SetPort(0);
    server.SetBindIP(u"127.0.0.1");
    server.SetMultiThreaded(true);
    server.SetAllowKeepAlive(true);
    server.SetBackLogSize(4096);
    server.SetThreadPoolSize(1024);
    const std::string largeBody = LargeBody();
    server.OnHTTPStringRequestEvent2 = [](vt::TObject*, const vt::THTTPRequest& request, int&, vt::RawByteString& content,
                                          vt::String& contentType, vt::String&, int&, bool& handled) {
      if (request.FRawURL == kLargePath) return;
      content = kBody;
      contentType = u"text/plain";
      handled = true;
    };
    // The large reply: a stream over the bytes, which stay the program's.
    server.OnHTTPStreamRequestEvent = [&largeBody](vt::TObject*, const vt::THTTPRequest&, int&, vt::TStream*& content,
                                                   vt::String& contentType, bool& handled) {
      content = new vt::TReadOnlyStream(largeBody.data(), static_cast<int64_t>(largeBody.size()));
      contentType = u"application/octet-stream";
      handled = true;
    };
    server.SetActive(true);
    const int ours = server.ActualPort();

    const std::string prefix = std::string(VT_BINARY_DIR) + "/bench-nginx-" + std::to_string(getpid());
    int nginxPort = 0;
    pid_t nginx = 0;
    {
      const TPortHold hold;
      nginxPort = hold.Port;
      nginx = StartNginx(prefix, nginxPort, largeBody);
    }
    const TMinimalServer minimal(ReplyOf(ours));
    if (!server.Listening() || nginx <= 0 || minimal.Port() == 0) {
      std::fprintf(stderr, "a server did not start\n");
      rc = 1;
    } else {
      std::printf("wrk -t4 -d%ds, %d round(s) per case, 100-byte body, 127.0.0.1\n", seconds, rounds);
      std::vector<std::string> summary;
      for (const TCase& c : kCases) {
        if (("," + cases + ",").find("," + std::string(c.Name) + ",") == std::string::npos) continue;
        std::vector<double> ourRps, nginxRps, ourP50, nginxP50, ourP99, nginxP99, minimalRps;
        // Not counted: both servers start what they start on first use (our pooled connection
        // threads, nginx's connection structures) and reach their steady state.
        Load(ours, c, 2);
        Load(nginxPort, c, 2);
        if (c.KeepAlive) Load(minimal.Port(), c, 2);
        for (int round = 1; round <= rounds; ++round) {
          const TRound a = Load(ours, c, seconds);
          const TRound b = Load(nginxPort, c, seconds);
          const TRound m = c.KeepAlive ? Load(minimal.Port(), c, seconds) : TRound{};
          if (c.KeepAlive) minimalRps.push_back(m.RequestsPerSecond);
          ourRps.push_back(a.RequestsPerSecond);
          ourP50.push_back(a.P50MS);
          ourP99.push_back(a.P99MS);
          nginxRps.push_back(b.RequestsPerSecond);
          nginxP50.push_back(b.P50MS);
          nginxP99.push_back(b.P99MS);
          std::printf("%-5s round %d: THTTPServer %7.0f req/s p50 %6.2f ms p99 %7.2f ms | nginx %7.0f req/s p50 %6.2f ms "
                      "p99 %7.2f ms\n",
                      c.Name, round, a.RequestsPerSecond, a.P50MS, a.P99MS, b.RequestsPerSecond, b.P50MS, b.P99MS);
          if (c.KeepAlive) std::printf("        minimal thread-per-connection %7.0f req/s\n", m.RequestsPerSecond);
          if (!a.Errors.empty()) std::printf("        THTTPServer: %s\n", a.Errors.c_str());
          if (!b.Errors.empty()) std::printf("        nginx: %s\n", b.Errors.c_str());
          std::fflush(stdout);
        }
        const double rpsRatio = Ratio(Median(ourRps), Median(nginxRps));
        const double p99Ratio = Ratio(Median(ourP99), Median(nginxP99));
        char line[512];
        std::snprintf(line, sizeof line,
                      "%-5s %4d conn %-10s | THTTPServer %7.0f req/s p50 %6.2f p99 %7.2f ms | nginx %7.0f req/s p50 "
                      "%6.2f p99 %7.2f ms | ratio req/s %.2f%s, p99 %.2fx%s",
                      c.Name, c.Connections, c.KeepAlive ? "keep-alive" : "close", Median(ourRps), Median(ourP50),
                      Median(ourP99), Median(nginxRps), Median(nginxP50), Median(nginxP99), rpsRatio,
                      Goal(c.MinRatio, rpsRatio >= c.MinRatio, ">=").c_str(), p99Ratio,
                      Goal(c.MaxP99Ratio, p99Ratio <= c.MaxP99Ratio, "<=").c_str());
        summary.emplace_back(line);
        if (c.KeepAlive) {
          std::snprintf(line, sizeof line,
                        "%-5s minimal thread-per-connection %7.0f req/s | THTTPServer/minimal %.2f, nginx/minimal %.2f",
                        c.Name, Median(minimalRps), Ratio(Median(ourRps), Median(minimalRps)),
                        Ratio(Median(nginxRps), Median(minimalRps)));
          summary.emplace_back(line);
        }
      }
      if (("," + cases + ",").find(",64m,") != std::string::npos) {
        std::vector<double> ourMBps, nginxMBps;
        for (int i = 0; i < 2; ++i) {  // not counted: our pooled thread, nginx's page cache
          FetchLarge(ours);
          FetchLarge(nginxPort);
        }
        bool failed = false;
        for (int round = 1; round <= rounds; ++round) {
          std::vector<double> a, b;
          for (int i = 0; i < 5; ++i) {
            a.push_back(FetchLarge(ours));
            b.push_back(FetchLarge(nginxPort));
          }
          for (const double v : a) failed = failed || v <= 0;
          for (const double v : b) failed = failed || v <= 0;
          ourMBps.insert(ourMBps.end(), a.begin(), a.end());
          nginxMBps.insert(nginxMBps.end(), b.begin(), b.end());
          std::printf("64m   round %d: THTTPServer %7.0f MB/s | nginx %7.0f MB/s (medians of 5 fetches)\n", round,
                      Median(a), Median(b));
          std::fflush(stdout);
        }
        const double ratio = Ratio(Median(ourMBps), Median(nginxMBps));
        char line[512];
        std::snprintf(line, sizeof line,
                      "64m      1 conn 64 MB reply | THTTPServer %7.0f MB/s | nginx (sendfile) %7.0f MB/s | ratio %.2f%s%s",
                      Median(ourMBps), Median(nginxMBps), ratio, Goal(kLargeGoal, ratio >= kLargeGoal, ">=").c_str(),
                      failed ? " (a fetch came short)" : "");
        summary.emplace_back(line);
      }
      std::printf("\nmedians:\n");
      for (const std::string& line : summary) std::printf("%s\n", line.c_str());
    }
    if (nginx > 0) {
      kill(nginx, SIGQUIT);
      int status = 0;
      waitpid(nginx, &status, 0);
    }
    unlink((prefix + "/large.bin").c_str());
    server.SetActive(false);
  }
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
