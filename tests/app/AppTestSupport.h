// Helpers of the analyzer-window tests: streams that count their reads, a virtual stream of any
// size and the message boxes captured from the error log's lines (running Qt's loop: support/QtLoop.h).
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libraries/UCrashLogging.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/Exceptions.h"
#include "support/FailureSweep.h"
#include "support/QtLoop.h"

namespace vt::test {

// A read-only stream over bytes that counts its reads, notes a read that starts past its end and,
// when given a flag, sets it when freed.
class TCountingStream : public TStream {
 public:
  explicit TCountingStream(std::string data, bool* freed = nullptr) : FData(std::move(data)), FFreed(freed) {}
  ~TCountingStream() override {
    if (FFreed) *FFreed = true;
  }
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    if (FPosition > Size() || count < 0) NoReadPastEnd = false;
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Size() - FPosition));
    if (n > 0) std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    FPosition = origin == soBeginning ? offset : origin == soCurrent ? FPosition + offset : Size() + offset;
    return FPosition;
  }
  int64_t Reads = 0;
  bool NoReadPastEnd = true;

 private:
  std::string FData;
  int64_t FPosition = 0;
  bool* FFreed;
};

// A stream of any size whose byte at offset i is the low byte of i >> 4 ("FF" near the end of a
// 2^40-byte stream); nothing is stored.
class TVirtualStream : public TStream {
 public:
  explicit TVirtualStream(int64_t size) : FSize(size) {}
  int64_t Size() override { return FSize; }
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, FSize - FPosition));
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((FPosition + i) >> 4);
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    FPosition = origin == soBeginning ? offset : origin == soCurrent ? FPosition + offset : FSize + offset;
    return FPosition;
  }
  int64_t Reads = 0;

 private:
  int64_t FSize;
  int64_t FPosition = 0;
};

// The silent message boxes ("ERRMSG: ...", "INFMSG: ...") logged while capturing is on.
inline std::vector<std::string>& Messages() {
  static std::vector<std::string> lines;
  return lines;
}
inline bool& Capturing() {
  static bool on = false;
  return on;
}
inline void MessageSink(const String&, const String& summary, const String&, const std::vector<RawByteString>&) {
  if (!Capturing()) return;
  const std::string s = ToUTF8(summary);
  for (const char* kind : {"ERRMSG: ", "INFMSG: ", "QUEMSG: "})
    if (s.rfind(kind, 0) == 0) Messages().push_back(s);
}
inline void CaptureMessages(bool on) {
  AddCrashLogSink(&MessageSink);
  Messages().clear();
  Capturing() = on;
}

// The check of a window's save swept at its failure points: the error is the platform's, naming
// the file and the failed call's reason; the file holds its old bytes or the new ones whole and
// nothing else is left in its folder; a read or write that was interrupted (EINTR) or cut short
// is done again and the save goes through.
inline void CheckSweptSave(const TSweepRun& run, const std::string& file, const std::string& old, const std::string& saved) {
  std::vector<std::string> others;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    if (e.path() != file) others.push_back(e.path().filename().string());
  EXPECT_EQ(others, std::vector<std::string>()) << "left beside the file";
  std::string now;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) now.append(buffer, n);
    std::fclose(f);
  }
  const bool movesBytes = run.Call.rfind("write(", 0) == 0 || run.Call.rfind("read(", 0) == 0 ||
                          run.Call.rfind("pwrite(", 0) == 0 || run.Call.rfind("pread(", 0) == 0;
  const bool retryable = run.Kind == TFaultKind::ShortCount ||
                         (run.Kind == TFaultKind::Errno && run.Errno == EINTR && movesBytes);
  if (!run.Error) {
    EXPECT_TRUE(now == saved) << "a save reported done left " << now.size() << " bytes";
    return;
  }
  EXPECT_FALSE(retryable) << "a retryable failure ended the save: " << run.ErrorText();
  EXPECT_TRUE(now == old) << "a failed save left " << now.size() << " bytes";
  if (run.OutOfMemory()) return;
  EXPECT_NE(run.ErrorAs<Exception>(), nullptr) << run.ErrorText();
  EXPECT_NE(run.ErrorText().find(file), std::string::npos) << "the error names no file: " << run.ErrorText();
  if (run.Kind == TFaultKind::Errno) {
    EXPECT_NE(run.ErrorText().find(ToUTF8(SysErrorMessage(run.Errno))), std::string::npos) << "the reason is lost: " << run.ErrorText();
  }
}

}  // namespace vt::test
