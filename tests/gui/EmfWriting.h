// EmfWriting: enhanced metafiles written record by record, for the metafile tests and the scale
// bench of the controls: the header of a picture of w x h pixels at 96 pixels per inch, records of
// 32-bit parameters, the end-of-file record.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt::emf_writing {

inline void Put32(RawByteString& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
inline void Put16(RawByteString& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }

inline constexpr uint32_t kRGBRed = 0x0000FF, kRGBBlue = 0xFF0000, kRGBGreen = 0x00FF00, kRGBBlack = 0;

// EMF records: type, then 32-bit parameters (the size is counted).
class TEmfWriter {
 public:
  TEmfWriter& Rec(uint32_t type, std::initializer_list<int64_t> params) {
    RawByteString r;
    Put32(r, type);
    Put32(r, static_cast<uint32_t>(8 + 4 * params.size()));
    for (int64_t p : params) Put32(r, static_cast<uint32_t>(p));
    FRecords += r;
    ++FCount;
    return *this;
  }
  TEmfWriter& Raw(const RawByteString& record) {
    FRecords += record;
    ++FCount;
    return *this;
  }
  // A picture of w x h pixels at 96 pixels per inch (the frame in hundredths of millimetres).
  RawByteString Finish(int w = 100, int h = 100) const {
    RawByteString head;
    const std::initializer_list<int64_t> fields = {
        1, 108, 0, 0, w - 1, h - 1,                                   // type, size, bounds
        0, 0, (w * 2540 + 48) / 96, (h * 2540 + 48) / 96,             // frame
        0x464D4520, 0x10000, 0, FCount + 2, 16, 0, 0, 0,              // " EMF", version, bytes, records, handles, description
        960, 960, 254, 254, 0, 0, 0, 254000, 254000};                 // device 96 ppi, no pixel format
    for (int64_t f : fields) Put32(head, static_cast<uint32_t>(f));
    RawByteString eof;
    for (uint32_t v : {14u, 20u, 0u, 16u, 20u}) Put32(eof, v);
    RawByteString all = head + FRecords + eof;
    const auto total = static_cast<uint32_t>(all.size());
    std::memcpy(all.data() + 48, &total, 4);
    return all;
  }

 private:
  RawByteString FRecords;
  int FCount = 0;
};

// The record types written.
enum : uint32_t {
  EMR_POLYGON = 3, EMR_SETWINDOWEXTEX = 9, EMR_SETWINDOWORGEX = 10, EMR_SETVIEWPORTEXTEX = 11, EMR_SETMAPMODE = 17,
  EMR_SETPOLYFILLMODE = 19, EMR_SETTEXTCOLOR = 24, EMR_SETBKMODE = 18, EMR_MOVETOEX = 27, EMR_EXCLUDECLIPRECT = 29,
  EMR_INTERSECTCLIPRECT = 30, EMR_SAVEDC = 33, EMR_RESTOREDC = 34, EMR_SELECTOBJECT = 37, EMR_CREATEPEN = 38,
  EMR_CREATEBRUSHINDIRECT = 39, EMR_DELETEOBJECT = 40, EMR_ELLIPSE = 42, EMR_RECTANGLE = 43, EMR_PIE = 47,
  EMR_LINETO = 54, EMR_STRETCHDIBITS = 81, EMR_EXTCREATEFONTINDIRECTW = 82, EMR_EXTTEXTOUTW = 84,
  EMR_POLYLINE16 = 87,
};
inline constexpr int64_t kNullPen = 0x80000008;

// Creates a solid brush in slot `index` and selects it.
inline TEmfWriter& SolidBrush(TEmfWriter& w, uint32_t index, uint32_t rgb) {
  return w.Rec(EMR_CREATEBRUSHINDIRECT, {index, 0, rgb, 0}).Rec(EMR_SELECTOBJECT, {index});
}

// EMR_EXTCREATEFONTINDIRECTW: a font `height` units high (negative: the em height) and of `weight`
// in slot `index`, of face `face` (empty: the default).
inline RawByteString FontRecord(uint32_t index, int height, int weight, std::u16string_view face = u"") {
  RawByteString font;
  for (uint32_t v : {uint32_t{EMR_EXTCREATEFONTINDIRECTW}, 12u + 92u, index}) Put32(font, v);
  for (int64_t v : {int64_t{height}, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{weight}}) Put32(font, static_cast<uint32_t>(v));
  font += RawByteString(8, '\0');
  for (size_t i = 0; i < 32; ++i) Put16(font, i < face.size() ? face[i] : 0);
  font += RawByteString(12 + 92 - font.size(), '\0');
  return font;
}

// EMR_EXTTEXTOUTW: `text` at (x, y), at the advances `dx` (logical units, one a character) or,
// when none are given (a text of at most two characters then), at the font's.
inline RawByteString TextRecord(int x, int y, std::u16string_view text, const std::vector<int32_t>& dx = {}) {
  const auto n = static_cast<uint32_t>(text.size());
  const uint32_t padded = (2 * n + 3) / 4 * 4;
  const auto advances = static_cast<uint32_t>(4 * dx.size());
  RawByteString r;
  for (uint32_t v : {uint32_t{EMR_EXTTEXTOUTW}, 76 + padded + advances, 0u, 0u, 0u, 0u, 1u}) Put32(r, v);
  for (uint32_t v : {0x3F800000u, 0x3F800000u}) Put32(r, v);  // scales 1.0
  for (int64_t v : std::initializer_list<int64_t>{x, y, n, 76, 0x100, 0, 0, 0, 0, dx.empty() ? 0 : 76 + padded})
    Put32(r, static_cast<uint32_t>(v));
  for (char16_t ch : text) Put16(r, ch);
  r.append(padded - 2 * n, '\0');
  for (int32_t d : dx) Put32(r, static_cast<uint32_t>(d));
  return r;
}

// A 2 x 2 24-bit DIB: bottom row blue, green; top row red, black (rows bottom-up).
inline RawByteString Dib2x2() {
  RawByteString d;
  for (int64_t v : {40, 2, 2}) Put32(d, static_cast<uint32_t>(v));
  Put16(d, 1);
  Put16(d, 24);
  for (int i = 0; i < 6; ++i) Put32(d, 0);
  const unsigned char rows[] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0};
  d.append(reinterpret_cast<const char*>(rows), sizeof rows);
  return d;
}

// EMR_STRETCHDIBITS: a DIB of 40 header bytes and 2 x 2 pixels stretched over (x, y, w, h), copied.
inline RawByteString StretchDibRecord(int x, int y, int w, int h, const RawByteString& dib) {
  RawByteString blt;
  const uint32_t bmiSize = 40, bitsSize = static_cast<uint32_t>(dib.size() - 40);
  for (int64_t v : std::initializer_list<int64_t>{EMR_STRETCHDIBITS, 80 + static_cast<int64_t>(dib.size()), 0, 0, 0, 0, x,
                                                  y, 0, 0, 2, 2, 80, bmiSize, 80 + bmiSize, bitsSize, 0, 0x00CC0020, w, h})
    Put32(blt, static_cast<uint32_t>(v));
  return blt + dib;
}

}  // namespace vt::emf_writing
