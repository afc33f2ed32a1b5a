#include "platform/rtl/Variants.h"

#include <cmath>
#include <cstring>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

[[noreturn]] void RaiseConversion() { throw EVariantError(u"Invalid variant type conversion"); }

bool IsIntegerKind(uint16_t t) {
  switch (t) {
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
    case varUInt32: case varInt64: case varUInt64: case varBoolean:
      return true;
    default:
      return false;
  }
}

// The platform's names of the kinds, as its conversion error writes them.
String VarTypeName(uint16_t t) {
  if (t & varArray) return u"Array";
  switch (t) {
    case varEmpty: return u"Empty";
    case varNull: return u"Null";
    case varSmallint: return u"Smallint";
    case varInteger: return u"Integer";
    case varSingle: return u"Single";
    case varDouble: return u"Double";
    case varCurrency: return u"Currency";
    case varDate: return u"Date";
    case varOleStr: return u"OleStr";
    case varDispatch: return u"Dispatch";
    case varError: return u"Error";
    case varBoolean: return u"Boolean";
    case varVariant: return u"Variant";
    case varUnknown: return u"Unknown";
    case varDecimal: return u"Decimal";
    case varShortInt: return u"ShortInt";
    case varByte: return u"Byte";
    case varWord: return u"Word";
    case varUInt32: return u"Cardinal";
    case varInt64: return u"Int64";
    case varUInt64: return u"UInt64";
    case varString: return u"String";
    case varUString: return u"UnicodeString";
    default: return u"Unknown";
  }
}

[[noreturn]] void RaiseCannotConvert(uint16_t from, const char16_t* to) {
  throw EVariantError(u"Could not convert variant of type (" + VarTypeName(from) + u") into type (" + to + u")");
}

}  // namespace

String VarToStr(const Variant& v) {
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      return String();
    case varBoolean:
      return v.AsBoolean() ? u"True" : u"False";
    case varUInt64:
      return UIntToStr(v.AsUInt64());
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger: case varUInt32: case varInt64:
      return IntToStr(v.AsInt64());
    case varSingle:
    case varDouble:
      return FloatToStr(v.AsDouble());
    case varCurrency:
      return CurrToStr(v.AsCurrency());
    case varDate:
      return DateTimeToStr(v.AsDateTime());
    case varUString:
    case varOleStr:
      return v.AsString();
    case varString:
      return AnsiToString(v.AsRawByteString());
    default:
      RaiseCannotConvert(v.VType(), u"UnicodeString");
  }
}

int64_t VarToInt64(const Variant& v) {
  switch (v.VType()) {
    case varEmpty:
      return 0;
    case varUString:
    case varOleStr:
    case varString: {
      const String text = v.VType() == varString ? AnsiToString(v.AsRawByteString()) : v.AsString();
      int64_t i;
      if (TryStrToInt64(Trim(text), i)) return i;
      double d;
      if (TryStrToFloat(text, d) && std::fabs(d) < 9.2e18) return std::llround(d);
      RaiseCannotConvert(v.VType(), u"Int64");
    }
    default:
      if (IsIntegerKind(v.VType()) || v.VType() == varCurrency || v.VType() == varSingle || v.VType() == varDouble ||
          v.VType() == varDate)
        return v.AsInt64();
      RaiseCannotConvert(v.VType(), u"Int64");
  }
}

Variant::~Variant() { ReleaseArray(FArray); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) *this = Variant(other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside the array this variant drops: that array goes only once other is read.
  std::shared_ptr<TArray> dropped = std::move(FArray);
  FType = other.FType;
  std::memcpy(&FInt, &other.FInt, sizeof FInt);
  FText = std::move(other.FText);
  FBytes = std::move(other.FBytes);
  FArray = std::move(other.FArray);
  ReleaseArray(dropped);
  return *this;
}

void Variant::ReleaseArray(std::shared_ptr<TArray>& array) noexcept {
  // Only the shared pointer's own release tells which thread holds the last reference (a count
  // read beforehand is no promise: a copy in another thread may be going at the same moment, and
  // its reads of the array are ordered before the freeing only through that release). An array
  // freed here frees its elements, whose arrays come back here: inside a release on this thread
  // they are queued for its loop rather than released in the call, so the nesting never grows the
  // call stack by more than one array.
  thread_local std::vector<std::shared_ptr<TArray>>* tPending = nullptr;
  if (!array) return;
  if (tPending) {
    tPending->push_back(std::move(array));
    return;
  }
  std::vector<std::shared_ptr<TArray>> pending;
  tPending = &pending;
  array.reset();  // the last reference frees the array; its elements queue theirs
  while (!pending.empty()) {
    std::shared_ptr<TArray> last = std::move(pending.back());
    pending.pop_back();
    last.reset();
  }
  tPending = nullptr;
}

Variant Variant::Null() { return OfType(varNull); }

Variant Variant::FromDateTime(TDateTime v) {
  Variant r(v);
  r.FType = varDate;
  return r;
}

Variant Variant::FromOleStr(const String& v) {
  Variant r(v);
  r.FType = varOleStr;
  return r;
}

Variant Variant::OfType(uint16_t vtype) {
  Variant r;
  r.FType = vtype;
  return r;
}

Variant Variant::Array(int low, int high) {
  Variant r;
  r.FType = varArray | varVariant;
  r.FArray = std::make_shared<TArray>();
  r.FArray->Low = low;
  if (high >= low) r.FArray->Items.resize(static_cast<size_t>(high - low + 1));
  return r;
}

Variant Variant::Array(int low, std::vector<Variant> items) {
  Variant r = Array(low, low - 1);
  r.FArray->Items = std::move(items);
  return r;
}

int64_t Variant::AsInt64() const {
  if (IsIntegerKind(FType) || FType == varCurrency) return FType == varCurrency ? FInt / 10000 : FInt;
  if (FType == varDouble || FType == varDate || FType == varSingle) {
    const double d = FType == varSingle ? FSingle : FDouble;
    if (!(std::fabs(d) < 9.2e18)) RaiseConversion();
    return std::llround(d);
  }
  RaiseConversion();
}

uint64_t Variant::AsUInt64() const { return static_cast<uint64_t>(AsInt64()); }

double Variant::AsDouble() const {
  if (FType == varDouble || FType == varDate) return FDouble;
  if (FType == varSingle) return FSingle;
  if (FType == varCurrency) return static_cast<double>(FInt) / 10000.0;
  if (FType == varUInt64) return static_cast<double>(static_cast<uint64_t>(FInt));
  if (IsIntegerKind(FType)) return static_cast<double>(FInt);
  RaiseConversion();
}

float Variant::AsSingle() const { return FType == varSingle ? FSingle : static_cast<float>(AsDouble()); }

bool Variant::AsBoolean() const {
  if (IsIntegerKind(FType)) return FInt != 0;
  if (FType == varDouble || FType == varSingle || FType == varCurrency) return AsDouble() != 0;
  RaiseConversion();
}

Currency Variant::AsCurrency() const {
  if (FType == varCurrency) return Currency{FInt};
  if (IsIntegerKind(FType)) return Currency{FInt * 10000};
  return Currency{std::llround(AsDouble() * 10000.0)};
}

TDateTime Variant::AsDateTime() const { return AsDouble(); }

const String& Variant::AsString() const {
  if (FType != varUString && FType != varOleStr) RaiseConversion();
  return FText;
}

const RawByteString& Variant::AsRawByteString() const {
  if (FType != varString) RaiseConversion();
  return FBytes;
}

const Variant::TArray& Variant::Arr() const {
  if (!IsArray() || !FArray) throw EVariantError(u"Variant is not an array");
  return *FArray;
}

int Variant::LowBound() const { return Arr().Low; }
int Variant::HighBound() const { return Arr().Low + static_cast<int>(Arr().Items.size()) - 1; }

const Variant& Variant::Item(int index) const {
  const TArray& a = Arr();
  if (index < a.Low || index > HighBound()) throw EVariantError(u"Variant or safe array index out of bounds");
  return a.Items[static_cast<size_t>(index - a.Low)];
}

void Variant::SetItem(int index, Variant value) {
  Item(index);  // checks
  // The array is this variant's alone when a copy of the reference makes two references: the
  // copy's atomic increment orders this thread after every other copy's release, so what a thread
  // read through its copy before dropping it comes before the item set here (a count read on its
  // own orders nothing).
  if (std::shared_ptr<TArray>(FArray).use_count() > 2) FArray = std::make_shared<TArray>(*FArray);
  FArray->Items[static_cast<size_t>(index - FArray->Low)] = std::move(value);
}

bool operator==(const Variant& a, const Variant& b) {
  // The arrays being compared, with the next element of each, on a stack rather than the call stack.
  struct TOpen {
    const Variant::TArray* A;
    const Variant::TArray* B;
    size_t Next;
  };
  std::vector<TOpen> open;
  const Variant* x = &a;
  const Variant* y = &b;
  for (;;) {
    if (x->FType != y->FType) return false;
    if (x->IsArray()) {
      if (!x->FArray || !y->FArray) {
        if (x->FArray || y->FArray) return false;
      } else {
        if (x->FArray->Low != y->FArray->Low || x->FArray->Items.size() != y->FArray->Items.size()) return false;
        open.push_back({x->FArray.get(), y->FArray.get(), 0});
      }
    } else {
      bool same;
      switch (x->FType) {
        case varSingle: same = x->FSingle == y->FSingle; break;
        case varDouble: case varDate: same = x->FDouble == y->FDouble; break;
        case varUString: case varOleStr: same = x->FText == y->FText; break;
        case varString: same = x->FBytes == y->FBytes; break;
        default: same = x->FInt == y->FInt;
      }
      if (!same) return false;
    }
    for (;;) {
      if (open.empty()) return true;
      TOpen& top = open.back();
      if (top.Next < top.A->Items.size()) {
        x = &top.A->Items[top.Next];
        y = &top.B->Items[top.Next];
        ++top.Next;
        break;
      }
      open.pop_back();
    }
  }
}

}  // namespace vt
