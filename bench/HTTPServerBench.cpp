// HTTP server throughput against nginx on the same machine, in one run. Our server (multi-threaded,
// keep-alive, a pool of 64 connection threads) and nginx (Debian's nginx-light, else nginx, with a
// private prefix in the build tree, access log off, worker_processes auto, keepalive_requests
// 100000) both answer every request with the same fixed 100-byte text/plain body on 127.0.0.1.
// wrk (-t4 -c64 -d10s --latency, Connection: keep-alive) loads each in three alternating rounds;
// the program prints the requests per second and the 99th-percentile latency of every round, the
// medians, and our figure as a ratio of nginx's. Both servers are stopped by pid at the end.
//
//   bench_HTTPServerBench [--seconds=N] [--rounds=N]
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "Networking/UHTTPServer.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/MainThread.h"

extern char** environ;

namespace {

const std::string kBody(100, 'x');

struct TRound {
  double RequestsPerSecond = 0;
  double P99MS = 0;
};

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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

TRound Load(int port, int seconds) {
  const std::string out = Run({"wrk", "-t4", "-c64", "-d" + std::to_string(seconds) + "s", "--latency", "-H",
                               "Connection: keep-alive", "http://127.0.0.1:" + std::to_string(port) + "/"});
  TRound r;
  const size_t rps = out.find("Requests/sec:");
  if (rps != std::string::npos) r.RequestsPerSecond = std::atof(out.c_str() + rps + 13);
  const size_t p99 = out.find("99%");
  if (p99 != std::string::npos) {
    size_t from = out.find_first_not_of(' ', p99 + 3);
    r.P99MS = ParseLatencyMS(out.substr(from, out.find('\n', from) - from));
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    std::fprintf(stderr, "wrk on port %d reported:\n%s\n", port, out.c_str());
  return r;
}

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

pid_t StartNginx(const std::string& prefix, int port) {
  mkdir(prefix.c_str(), 0700);
  mkdir((prefix + "/logs").c_str(), 0700);
  std::ofstream conf(prefix + "/nginx.conf");
  conf << "worker_processes auto;\n"
          "daemon off;\n"
          "pid " << prefix << "/nginx.pid;\n"
          "error_log " << prefix << "/logs/error.log;\n"
          "events { worker_connections 1024; }\n"
          "http {\n"
          "  access_log off;\n"
          "  keepalive_requests 100000;\n"
          "  client_body_temp_path " << prefix << "/body;\n"
          "  proxy_temp_path " << prefix << "/proxy;\n"
          "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
          "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
          "  scgi_temp_path " << prefix << "/scgi;\n"
          "  default_type text/plain;\n"
          "  server {\n"
          "    listen 127.0.0.1:" << port << ";\n"
          "    location / { return 200 \"" << kBody << "\"; }\n"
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  }
  signal(SIGPIPE, SIG_IGN);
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
    server.SetThreadPoolSize(64);
    server.OnHTTPStringRequestEvent2 = [](vt::TObject*, const vt::THTTPRequest&, int&, vt::RawByteString& content,
                                          vt::String& contentType, vt::String&, int&, bool& handled) {
      content = kBody;
      contentType = u"text/plain";
      handled = true;
    };
    server.SetActive(true);
    const int ours = server.ActualPort();

    const std::string prefix = std::string(VT_BINARY_DIR) + "/bench-nginx";
    const int nginxPort = FreePort();
    const pid_t nginx = StartNginx(prefix, nginxPort);
    if (!server.Listening() || nginx <= 0) {
      std::fprintf(stderr, "a server did not start\n");
      rc = 1;
    } else {
      std::vector<double> ourRps, nginxRps, ourP99, nginxP99;
      for (int round = 1; round <= rounds; ++round) {
        const TRound a = Load(ours, seconds);
        const TRound b = Load(nginxPort, seconds);
        ourRps.push_back(a.RequestsPerSecond);
        ourP99.push_back(a.P99MS);
        nginxRps.push_back(b.RequestsPerSecond);
        nginxP99.push_back(b.P99MS);
        std::printf("round %d: THTTPServer %.0f req/s p99 %.2f ms | nginx %.0f req/s p99 %.2f ms\n", round,
                    a.RequestsPerSecond, a.P99MS, b.RequestsPerSecond, b.P99MS);
        std::fflush(stdout);
      }
      const double a = Median(ourRps), b = Median(nginxRps);
      std::printf("median: THTTPServer %.0f req/s, nginx %.0f req/s, ratio %.2f (goal >= 0.50); p99 THTTPServer %.2f ms, "
                  "nginx %.2f ms\n",
                  a, b, b > 0 ? a / b : 0.0, Median(ourP99), Median(nginxP99));
    }
    if (nginx > 0) {
      kill(nginx, SIGQUIT);
      int status = 0;
      waitpid(nginx, &status, 0);
    }
    server.SetActive(false);
  }
  vt::FiniNetLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
