// Variants: the platform's tagged value. A `Variant` holds one value of a `TVarType` kind, the
// numbering being the platform's (varEmpty 0 … varUInt64 21, varString $100 for byte strings,
// varUString $102 for UTF-16 texts), or a one-dimension array of variants with its own low bound
// (varArray | varVariant). Kinds the system only carries (interfaces, error codes, decimals,
// references) can be named by their type code but hold no value.
//
// Typed reads convert between the numeric kinds and raise EVariantError "Invalid variant type
// conversion" otherwise. Copies are deep except for arrays, which share their elements like the
// platform's reference-counted variant arrays do until written. Not thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace vt {

enum TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varDecimal = 0x000E,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varUInt32 = 0x0013,
  varInt64 = 0x0014,
  varUInt64 = 0x0015,
  varString = 0x0100,
  varUString = 0x0102,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};

class Variant {
 public:
  Variant() = default;  // varEmpty
  Variant(bool v) : FType(varBoolean) { FInt = v ? 1 : 0; }
  Variant(int8_t v) : FType(varShortInt) { FInt = v; }
  Variant(uint8_t v) : FType(varByte) { FInt = v; }
  Variant(int16_t v) : FType(varSmallint) { FInt = v; }
  Variant(uint16_t v) : FType(varWord) { FInt = v; }
  Variant(int32_t v) : FType(varInteger) { FInt = v; }
  Variant(uint32_t v) : FType(varUInt32) { FInt = v; }
  Variant(long v) : FType(varInt64) { FInt = v; }
  Variant(long long v) : FType(varInt64) { FInt = v; }
  Variant(unsigned long v) : FType(varUInt64) { FInt = static_cast<int64_t>(v); }
  Variant(unsigned long long v) : FType(varUInt64) { FInt = static_cast<int64_t>(v); }
  Variant(float v) : FType(varSingle) { FSingle = v; }
  Variant(double v) : FType(varDouble) { FDouble = v; }
  Variant(Currency v) : FType(varCurrency) { FInt = v.Value; }
  Variant(const String& v) : FType(varUString), FText(v) {}
  Variant(const char16_t* v) : FType(varUString), FText(v) {}
  Variant(const RawByteString& v) : FType(varString), FBytes(v) {}

  // Copies share an array; freeing or overwriting a variant frees the arrays only it holds
  // without recursion, so no nesting depth overflows the call stack.
  Variant(const Variant&) = default;
  Variant(Variant&&) noexcept = default;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  static Variant Null();
  static Variant FromDateTime(TDateTime v);
  // A wide (OLE) string: the same text as a UTF-16 string, told apart by its kind.
  static Variant FromOleStr(const String& v);
  // A kind that carries no value here (varDispatch, varError, varUnknown, varDecimal, …).
  static Variant OfType(uint16_t vtype);
  // An array of variants with bounds low..high, every element empty.
  static Variant Array(int low, int high);
  // An array with bounds low..low + items.size() - 1 that takes the items over.
  static Variant Array(int low, std::vector<Variant> items);

  uint16_t VType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsArray() const { return (FType & varArray) != 0; }

  // Typed reads; EVariantError when the kind does not convert.
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  float AsSingle() const;
  bool AsBoolean() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  // varUString and varOleStr.
  const String& AsString() const;
  // varString.
  const RawByteString& AsRawByteString() const;

  // Arrays (EVariantError "Variant is not an array" otherwise).
  int LowBound() const;
  int HighBound() const;
  const Variant& Item(int index) const;
  void SetItem(int index, Variant value);

  // Deep for arrays (element by element, nested arrays walked without recursion).
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct TArray {
    int Low = 0;
    std::vector<Variant> Items;
  };
  const TArray& Arr() const;
  // Drops the reference to an array, freeing it and the arrays nested in it that nothing else
  // holds, with a list of the arrays still to drop rather than recursion. Copies in other threads
  // may drop theirs at the same time.
  static void ReleaseArray(std::shared_ptr<TArray>& array) noexcept;
  uint16_t FType = varEmpty;
  union {
    int64_t FInt = 0;
    double FDouble;
    float FSingle;
  };
  String FText;
  RawByteString FBytes;
  std::shared_ptr<TArray> FArray;
};

// The platform's text of a variant: "" for empty and null, "True" / "False", integers in decimal,
// floats as FloatToStr, currency as CurrToStr, dates as DateTimeToStr, byte strings through the ANSI
// code page; an array or a kind without a value raises EVariantError "Could not convert variant of
// type (%s) into type (%s)".
String VarToStr(const Variant& v);
// The platform's conversion to a 64-bit integer: the numeric kinds as AsInt64, empty as 0, texts
// read as integers (or as floats, rounded); null, a text that is no number and other kinds raise
// EVariantError "Could not convert variant of type (%s) into type (%s)".
int64_t VarToInt64(const Variant& v);

}  // namespace vt
