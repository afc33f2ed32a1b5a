// UWebServerLog: the journal of the requests the request broker serves, built so that it never
// slows them down: the serving thread only fills a recycled record and posts it to the log's port;
// a consumer on the other side stores it. The HTTP server calls it for broker requests while its
// UseWebServerLog switch is on, through the web environment (UYVWebEnvironment).
//
// The port is the runtime's closable post queue (TPostQueue) of (kind, record): kind 1 a start
// record, kind 2 an end record. OpenWebServerLog starts it with a consumer the host (or a test)
// supplies and one thread that hands each record to that consumer and returns it to its pool;
// this system supplies no consumer and no store. While the log is closed every post is skipped, but requests
// are still numbered (the first is 1).
//
// The port handle has a check copy (the handle XOR a constant of the build configuration): a
// mismatch stops the posting thread with an assertion failure instead of posting to a damaged
// handle. It detects damage only; it protects nothing.
//
// Threads: the three logging operations may run on any thread at once. Records belong to the
// consumer during its calls only.
#pragma once

#include <cstdint>
#include <memory>

#include "Networking/WebRequests.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace vt {

// A UTC time split as the original platform's SYSTEMTIME.
struct TSystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

struct TWebLogStartRecord {
  int64_t RequestNumber = 0;
  TSystemTime Time;
  String RemoteIP;
  bool Secure = false;
  TWebRequestMethodVerb Method = wrmvUnknown;
  String URL;
  String Host;
  String Referer;
  String UserAgent;
  int32_t ContentLength = 0;
  RawByteString Content;  // empty unless ContentLength > 0
  uint32_t ThreadID = 0;
};

struct TWebLogEndRecord {
  int64_t RequestNumber = 0;
  int32_t ProcessingTime = 0;
  int32_t Status = 0;
  int32_t ContentSize = 0;
  RawByteString Data;  // the extra text of LogRequestException; empty at a normal end
  String Text;         // see LogRequestEnd / LogRequestException
};

// Stores the records; called on the log's own thread, one record at a time.
class TWebLogConsumer {
 public:
  virtual ~TWebLogConsumer() = default;
  virtual void ConsumeStart(const TWebLogStartRecord& record) = 0;
  virtual void ConsumeEnd(const TWebLogEndRecord& record) = 0;
};

// Opens the log: the port, its check copy and the consumer thread. Raises Exception when the log
// is open already.
void OpenWebServerLog(std::unique_ptr<TWebLogConsumer> consumer);
bool WebServerLogOpen();

// The next request number; with the log open, posts a start record filled from the request.
int64_t LogRequestStart(TWebRequest* request);
// With the log open, posts an end record: processing time, status, content size of the response;
// the text is the response content (as UTF-8) when it carries the hint shLogAsException.
void LogRequestEnd(int64_t requestNumber, TWebResponse* response);
// The same with data := extra and text := the exception's class name, ": " and its message.
void LogRequestException(int64_t requestNumber, TWebResponse* response, const Exception& e, const RawByteString& extra);

// Closes the port first (no more posts), then waits 10 ms at a time, at most 3000 ms, while the
// consumer has work in progress; then releases the consumer (a consumer still busy after that is
// released by its thread when it returns) and empties the pools. Nothing when the log is closed.
void ShutdownWebServerLog();

// The check copy of the port handle, for the opening operation and for tests that damage it.
uint64_t WebServerLogCheckCopy();
void SetWebServerLogCheckCopy(uint64_t value);

// Unit end: ShutdownWebServerLog.
void FiniWebServerLog();

}  // namespace vt
