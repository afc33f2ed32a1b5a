// gfx_probe: reads drawing-arithmetic requests on stdin, one per line, and writes one result
// line each, so that the python cross-checks can compare our colour, HSL and resampling code
// with their own float32 references. Floats travel as the hexadecimal bits of a single.
//
//   blendbytes b g r a b g r a tbits   -> b g r a         colors c1 c2 tbits -> colour
//   add b g r a b g r a                -> b g r a         make r g b alphabits -> b g r a
//   tobytes colour                     -> b g r a         shift colour deltabits -> colour
//   rgb2hsl r g b                      -> hbits sbits lbits
//   hsl2rgb hbits sbits lbits          -> b g r a
//   resample bpp sw sh dw dh hexpixels -> hexpixels (rows top-down, bpp 24 or 32)
//   bmp hexfile                        -> pf w h hexpixels (32-bit b,g,r,a per pixel) | error text
//
// A line with an unknown request or the wrong number of words ends the run with the usage (exit 2).
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Libraries/HSLUtils.h"
#include "Libraries/UBitmapResample.h"
#include "Libraries/UColor.h"
#include "platform/gui/Graphics.h"
#include "platform/rtl/Unicode.h"
#include "ProbeRecords.h"

using namespace vt;

namespace {

long long Int(const std::string& s, int base = 10) {
  long long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return v;
}

float Bits(const std::string& s) { return std::bit_cast<float>(static_cast<uint32_t>(Int(s, 16))); }

std::string Hex32(float f) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::bit_cast<uint32_t>(f), 16);
  return std::string(buf, r.ptr);
}

std::string Bytes(TColorBytes c) {
  return std::to_string(c.b) + " " + std::to_string(c.g) + " " + std::to_string(c.r) + " " + std::to_string(c.a);
}

TColorBytes CB(const std::vector<std::string>& t, size_t i) {
  return TColorBytes{static_cast<uint8_t>(Int(t[i])), static_cast<uint8_t>(Int(t[i + 1])), static_cast<uint8_t>(Int(t[i + 2])),
                     static_cast<uint8_t>(Int(t[i + 3]))};
}

std::string FromHex(const std::string& h) {
  std::string bytes;
  if (!probe::FromHex(h, bytes)) probe::ExitWithError("gfx_probe: not hexadecimal: " + h.substr(0, 40));
  return bytes;
}

using probe::ToHex;

// The number of words each request takes, its name included.
size_t WordsOf(const std::string& op) {
  static const std::pair<const char*, size_t> kRequests[] = {
      {"blendbytes", 10}, {"colors", 4}, {"add", 9}, {"make", 5},     {"tobytes", 2},
      {"shift", 3},       {"rgb2hsl", 4}, {"hsl2rgb", 4}, {"resample", 7}, {"bmp", 2},
  };
  for (const auto& [name, words] : kRequests)
    if (op == name) return words;
  return 0;
}

[[noreturn]] void Usage(const std::string& line) {
  std::fprintf(stderr,
               "gfx_probe: malformed request: %s\n"
               "usage: one request per line on stdin: blendbytes b g r a b g r a tbits | colors c1 c2 tbits |\n"
               "  add b g r a b g r a | make r g b alphabits | tobytes colour | shift colour deltabits |\n"
               "  rgb2hsl r g b | hsl2rgb hbits sbits lbits | resample bpp sw sh dw dh hexpixels | bmp hexfile\n",
               line.c_str());
  std::exit(2);
}

std::string Run(const std::vector<std::string>& t) {
  const std::string& op = t[0];
  if (op == "blendbytes") return Bytes(BlendColorBytes(CB(t, 1), CB(t, 5), Bits(t[9])));
  if (op == "colors") return std::to_string(BlendColors(static_cast<TColor>(Int(t[1])), static_cast<TColor>(Int(t[2])), Bits(t[3])));
  if (op == "add") return Bytes(AddColorBytes(CB(t, 1), CB(t, 5)));
  if (op == "make") return Bytes(MakeColorBytes(static_cast<uint8_t>(Int(t[1])), static_cast<uint8_t>(Int(t[2])), static_cast<uint8_t>(Int(t[3])), Bits(t[4])));
  if (op == "tobytes") return Bytes(ColorToColorBytes(static_cast<TColor>(Int(t[1]))));
  if (op == "shift") return std::to_string(ShiftColorLightness(static_cast<TColor>(Int(t[1])), Bits(t[2])));
  if (op == "rgb2hsl") {
    const THSLColor h = RGBToHSL(TColorBytes{static_cast<uint8_t>(Int(t[3])), static_cast<uint8_t>(Int(t[2])), static_cast<uint8_t>(Int(t[1])), 255});
    return Hex32(h.H) + " " + Hex32(h.S) + " " + Hex32(h.L);
  }
  if (op == "hsl2rgb") return Bytes(HSLToRGB(THSLColor{Bits(t[1]), Bits(t[2]), Bits(t[3])}));
  if (op == "resample") {
    const int bpp = static_cast<int>(Int(t[1]));
    const int sw = static_cast<int>(Int(t[2])), sh = static_cast<int>(Int(t[3]));
    const int dw = static_cast<int>(Int(t[4])), dh = static_cast<int>(Int(t[5]));
    const TPixelFormat pf = bpp == 24 ? pf24bit : pf32bit;
    const std::string px = FromHex(t[6]);
    const size_t row = static_cast<size_t>(sw) * (bpp / 8);
    if ((bpp != 24 && bpp != 32) || sw < 0 || sh < 0 || dw < 0 || dh < 0 || sw > 65535 || sh > 65535 || dw > 65535 ||
        dh > 65535 || px.size() != row * static_cast<size_t>(sh))
      return "error resample: the pixels do not match the size";
    TBitmap src(sw, sh, pf), dst(dw, dh, pf);
    for (int y = 0; y < sh; ++y) std::memcpy(src.ScanLine(y), px.data() + y * row, row);
    ResampleBitmap(&src, &dst);
    std::string out;
    for (int y = 0; y < dh; ++y) out += ToHex(static_cast<const uint8_t*>(dst.ScanLine(y)), static_cast<size_t>(dw) * (bpp / 8));
    return out;
  }
  if (op == "bmp") {
    TBitmap b;
    TStringStream s(FromHex(t[1]));
    try {
      b.LoadFromStream(&s);
    } catch (const Exception& e) {
      return "error " + UTF8Encode(e.Message);
    }
    static const char* kFormats[] = {"pfDevice", "pf1bit", "pf4bit", "pf8bit", "pf15bit", "pf16bit", "pf24bit", "pf32bit", "pfCustom"};
    const QImage img = b.ToImage();
    std::string out = std::string(kFormats[b.PixelFormat()]) + " " + std::to_string(b.Width()) + " " + std::to_string(b.Height()) + " ";
    for (int y = 0; y < img.height(); ++y) out += ToHex(img.constScanLine(y), static_cast<size_t>(img.width()) * 4);
    return out;
  }
  return "unknown " + op;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> t;
    std::istringstream in(line);
    for (std::string w; in >> w;) t.push_back(w);
    if (t.empty()) continue;
    if (t.size() != WordsOf(t[0])) Usage(line);
    std::cout << Run(t) << '\n';
  }
  return 0;
}
