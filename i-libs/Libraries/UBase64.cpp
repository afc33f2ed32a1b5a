// UBase64: one table lookup turns 12 input bits into two output characters; the decoder skips
// separators only between groups, which is where the encoder puts its line breaks (76 is a
// multiple of 4).
#include "Libraries/UBase64.h"

#include <cstring>
#include <memory>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 255;
constexpr size_t kGroupsPerLine = 19;  // 76 characters

struct TBase64Tables {
  char Encode[4096][2];  // entry i: the characters of i / 64 and i mod 64
  uint8_t Decode[256];   // 0..63, or kNotInAlphabet
};

std::unique_ptr<TBase64Tables> gTables;

const TBase64Tables& Tables() {
  VT_ASSERT_MSG(gTables != nullptr, u"UBase64 used before its start-up step");
  return *gTables;
}

}  // namespace

void InitBase64() {
  auto t = std::make_unique<TBase64Tables>();
  for (int i = 0; i < 4096; ++i) {
    t->Encode[i][0] = kAlphabet[i >> 6];
    t->Encode[i][1] = kAlphabet[i & 63];
  }
  std::memset(t->Decode, kNotInAlphabet, sizeof t->Decode);
  for (int i = 0; i < 64; ++i) t->Decode[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  gTables = std::move(t);
}

void FiniBase64() { gTables.reset(); }

RawByteString Base64EncodeBuffer(const void* data, size_t length, uint16_t lineBreak) {
  if (length == 0) return RawByteString();
  const TBase64Tables& t = Tables();
  const size_t groups = length / 3, rest = length % 3;
  size_t outLength = 4 * ((length + 2) / 3);
  if (lineBreak != 0) outLength += 2 * ((outLength - 4) / 76);
  RawByteString out(outLength, '\0');
  char* o = out.data();
  const char breakBytes[2] = {static_cast<char>(lineBreak & 0xFF), static_cast<char>(lineBreak >> 8)};
  const auto* p = static_cast<const uint8_t*>(data);
  // A break goes before every group that starts a new line, so never after the last one.
  auto lineBreakBefore = [&](size_t group) {
    if (lineBreak != 0 && group > 0 && group % kGroupsPerLine == 0) {
      std::memcpy(o, breakBytes, 2);
      o += 2;
    }
  };
  for (size_t g = 0; g < groups; ++g, p += 3) {
    lineBreakBefore(g);
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    std::memcpy(o, t.Encode[v >> 12], 2);
    std::memcpy(o + 2, t.Encode[v & 0xFFF], 2);
    o += 4;
  }
  if (rest != 0) {
    lineBreakBefore(groups);
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | (rest == 2 ? static_cast<uint32_t>(p[1]) << 8 : 0);
    std::memcpy(o, t.Encode[v >> 12], 2);
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  VT_ASSERT(o == out.data() + out.size());
  return out;
}

RawByteString Base64Encode(const RawByteString& data, uint16_t lineBreak) {
  return Base64EncodeBuffer(data.data(), data.size(), lineBreak);
}

RawByteString Base64Decode(const RawByteString& text) {
  const size_t n = text.size();
  if (n < 4) return RawByteString();
  const uint8_t* d = Tables().Decode;
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  RawByteString out(n / 4 * 3 + 3, '\0');
  size_t o = 0, i = 0;
  auto value = [&](size_t k) { return static_cast<uint32_t>(d[b[k]] & 63); };
  while (i < n) {
    if (d[b[i]] == kNotInAlphabet) {
      ++i;
      continue;
    }
    const size_t have = n - i < 4 ? n - i : 4;  // a final group may be cut short
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 6 | (k < have ? value(i + k) : 0);
    const size_t bytes = have - 1;  // 4 characters give 3 bytes, 3 give 2, 2 give 1, 1 gives none
    for (size_t k = 0; k < bytes; ++k) out[o++] = static_cast<char>(v >> (16 - 8 * k));
    i += have;
  }
  // Padding is counted from the last byte that is an alphabet character or '='.
  size_t e = n;
  while (e > 0 && d[b[e - 1]] == kNotInAlphabet && b[e - 1] != '=') --e;
  if (e > 0 && b[e - 1] == '=') {
    if (o > 0) --o;
    if (e > 1 && b[e - 2] == '=' && o > 0) --o;
  }
  out.resize(o);
  return out;
}

RawByteString Base64DecodeUnicode(const String& text) { return Base64Decode(StringToAnsi(text)); }

}  // namespace vt
