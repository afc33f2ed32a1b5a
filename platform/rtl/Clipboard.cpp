/*
 * Gives clipboard format names their numbers and chooses the port that clipboard access goes
 * through. Without a port set, data stays in an in-process store. The mutex covers the format
 * names, not the port pointer.
 */
#include "platform/rtl/Clipboard.h"

#include "platform/rtl/SysUtils.h"

#include <map>
#include <mutex>
#include <vector>

namespace vt {

namespace {

constexpr unsigned kFirstFormat = 0xC000;

struct TFormats {
  std::mutex Lock;
  std::vector<String> Names;
};

TFormats& Formats() {
  static TFormats formats;
  return formats;
}

// The clipboard of this process alone.
class TMemoryClipboard : public IClipboardPort {
 public:
  bool Open() override { return true; }
  void Close() override {}
  void Clear() override {
    FData.clear();
    FText.clear();
  }
  void SetText(const String& text) override { FText = text; }
  void SetData(unsigned format, const RawByteString& data) override { FData[format] = data; }
  // Leaves data untouched when the format is absent.
  bool GetData(unsigned format, RawByteString& data) override {
    const auto it = FData.find(format);
    if (it == FData.end()) return false;
    data = it->second;
    return true;
  }

 private:
  std::map<unsigned, RawByteString> FData;
  String FText;
};

IClipboardPort* gPort = nullptr;

}  // namespace

// The number is the name's position plus kFirstFormat, so the third name gets 0xC002. Names are
// only appended, which keeps numbers already given out valid. An empty name gives 0, below the
// range.
unsigned RegisterClipboardFormat(const String& name) {
  if (name.empty()) return 0;
  TFormats& f = Formats();
  std::lock_guard<std::mutex> guard(f.Lock);
  const String upper = UpperCase(name);
  for (size_t i = 0; i < f.Names.size(); ++i)
    if (UpperCase(f.Names[i]) == upper) return kFirstFormat + static_cast<unsigned>(i);
  f.Names.push_back(name);
  return kFirstFormat + static_cast<unsigned>(f.Names.size() - 1);
}

String ClipboardFormatName(unsigned format) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> guard(f.Lock);
  // The lower bound is tested first, as the unsigned subtraction would wrap.
  if (format < kFirstFormat || format - kFirstFormat >= f.Names.size()) return {};
  return f.Names[format - kFirstFormat];
}

IClipboardPort& ClipboardPort() {
  static TMemoryClipboard memory;
  return gPort ? *gPort : memory;
}

// Only the pointer is kept, so the port must outlive its use here; null brings back the in-process
// store with its contents.
void SetClipboardPort(IClipboardPort* port) { gPort = port; }

}  // namespace vt
