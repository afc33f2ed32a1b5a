// Types: the text, byte-string, number and date types every unit is written in.
//
// Texts are UTF-16 (`String`, one `Char` per 16-bit unit; positions are 1-based, 0 = not found).
// Byte strings (`RawByteString`) carry no code page: UTF-8, ANSI (Windows-1252) or binary data.
// A `TDateTime` counts local days since 30/12/1899, the fraction being the time of day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

using Char = char16_t;
using String = std::u16string;
using StringView = std::u16string_view;
using RawByteString = std::string;
using AnsiChar = char;
using TBytes = std::vector<uint8_t>;
using TDateTime = double;
using NativeInt = std::intptr_t;
using NativeUInt = std::uintptr_t;

// Currency: a fixed-point amount in 1/10,000 units.
struct Currency {
  int64_t Value = 0;
  static Currency FromRaw(int64_t raw) { return Currency{raw}; }
  double ToDouble() const { return static_cast<double>(Value) / 10000.0; }
  friend bool operator==(Currency a, Currency b) { return a.Value == b.Value; }
};

// A 128-bit GUID in its platform layout.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  friend bool operator==(const TGUID& a, const TGUID& b) {
    return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
  }
};

// Length of a text or byte string as the signed count the system uses (64-bit: whole past 2^31).
inline int64_t Length(const String& s) { return static_cast<int64_t>(s.size()); }
inline int64_t Length(const RawByteString& s) { return static_cast<int64_t>(s.size()); }

}  // namespace vt
