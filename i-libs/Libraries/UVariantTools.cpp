// UVariantTools: the JavaScript literal writer and the boxed variant.
#include "Libraries/UVariantTools.h"

#include <cmath>
#include <vector>

#include "Libraries/UStreams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TBoxedVariant, TObject)

namespace {

IVariantRef gEmptyVariant;
IVariantRef gEmptyString;

// Characters copied in one block after an ordinary character: they never need an escape.
bool IsPlainRunChar(Char c) {
  return c == u' ' || c == u'%' || c == u'(' || c == u')' || c == u'+' || c == u'-' || c == u'.' || c == u'_' ||
         (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Days from 30/12/1899 to 01/01/1970.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kMSecsPerDay = 86400000.0;

}  // namespace

void InitVariantTools() {
  gEmptyVariant = TBoxedVariant::Create(Variant());
  gEmptyString = TBoxedVariant::Create(String());
}

void FiniVariantTools() {
  gEmptyString.reset();
  gEmptyVariant.reset();
}

IVariantRef EmptyBoxedVariant() { return gEmptyVariant; }
IVariantRef EmptyStringBoxedVariant() { return gEmptyString; }

String TBoxedVariant::ToJSON() const {
  TBlockStringStream stream;
  WriteVariantJS(stream, FValue, u'"');
  return stream.ToString();
}

namespace {

void WriteScalarJS(TBlockStringStream& stream, const Variant& value, Char quote) {
  switch (value.VType()) {
    case varEmpty:
      stream.WriteString(u"\"\"");
      break;
    case varNull:
      stream.WriteString(u"null");
      break;
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger: case varUInt32:
    case varInt64:
      stream.WriteInt64(value.AsInt64());
      break;
    case varUInt64:
      // The whole unsigned range, not only its signed half.
      stream.WriteString(UIntToStr(value.AsUInt64()));
      break;
    case varSingle: case varDouble: case varCurrency:
      WriteFloatJS(stream, value.AsDouble());
      break;
    case varDate:
      WriteDateJS(stream, value.AsDateTime());
      break;
    case varBoolean:
      stream.WriteString(value.AsBoolean() ? StringView(u"true") : StringView(u"false"));
      break;
    case varOleStr: case varUString:
      WriteStringJS(stream, value.AsString(), quote);
      break;
    case varString:
      WriteStringJS(stream, AnsiToString(value.AsRawByteString()), quote);
      break;
    default:
      stream.WriteChar(quote);
      stream.WriteString(u"#VAL!");
      stream.WriteChar(quote);
  }
}

}  // namespace

void WriteVariantJS(TBlockStringStream& stream, const Variant& value, Char quote) {
  // The arrays open, each with its next index, on a stack rather than the call stack: no nesting
  // depth overflows it.
  struct TOpen {
    const Variant* Array;
    int Next;
  };
  std::vector<TOpen> open;
  const Variant* next = &value;
  while (next) {
    if (next->IsArray()) {
      stream.WriteChar(u'[');
      open.push_back({next, next->LowBound()});
    } else {
      WriteScalarJS(stream, *next, quote);
    }
    next = nullptr;
    while (!next && !open.empty()) {
      TOpen& top = open.back();
      if (top.Next <= top.Array->HighBound()) {
        if (top.Next > top.Array->LowBound()) stream.WriteChar(u',');
        next = &top.Array->Item(top.Next++);
      } else {
        stream.WriteChar(u']');
        open.pop_back();
      }
    }
  }
}

void WriteStringJS(TBlockStringStream& stream, StringView text, Char quote) {
  stream.WriteChar(quote);
  size_t i = 0;
  while (i < text.size()) {
    const Char c = text[i];
    if (c == 0) break;
    switch (c) {
      case 8: stream.WriteString(u"\\b"); break;
      case 9: stream.WriteString(u"\\t"); break;
      case 10: stream.WriteString(u"\\n"); break;
      case 12: stream.WriteString(u"\\f"); break;
      case 13: stream.WriteString(u"\\r"); break;
      case u'"': stream.WriteString(u"\\\""); break;
      case u'\'': stream.WriteString(u"\\'"); break;
      case u'&': stream.WriteString(u"\\&"); break;
      case u'\\': stream.WriteString(u"\\\\"); break;
      case 0xA4: stream.WriteString(u"\\xA4"); break;
      case u'/':
        stream.WriteString(i > 0 && text[i - 1] == u'<' ? StringView(u"\\/") : StringView(u"/"));
        break;
      default:
        if (c < 32) {
          stream.WriteString(u"\\u" + IntToHex(c, 4));
        } else {
          const size_t from = i;
          while (i + 1 < text.size() && IsPlainRunChar(text[i + 1])) ++i;
          stream.WriteString(text.substr(from, i - from + 1));
        }
    }
    ++i;
  }
  stream.WriteChar(quote);
}

void WriteFloatJS(TBlockStringStream& stream, double value) {
  if (std::isnan(value))
    stream.WriteString(u"NaN");
  else if (std::isinf(value))
    stream.WriteString(value < 0 ? StringView(u"-Infinity") : StringView(u"Infinity"));
  else
    stream.WriteString(FloatToStrFixedFrom1E5(value));
}

void WriteDateJS(TBlockStringStream& stream, TDateTime value) {
  if (value == 0) {
    stream.WriteString(u"(new Date(\"!\"))");
    return;
  }
  // One millisecond count: the same digits as whole seconds followed by three millisecond digits
  // from the second after 01/01/1970 on, and a single signed number before 1970 (or within its
  // first second), where the two-part form would not read back as the date.
  const double ms = std::round((value - kUnixEpochDays) * kMSecsPerDay);
  stream.WriteString(u"(new Date(");
  if (std::isfinite(ms) && std::fabs(ms) < 9.2e18)
    stream.WriteInt64(static_cast<int64_t>(ms));
  else
    stream.WriteString(u"NaN");
  stream.WriteString(u"))");
}

}  // namespace vt
