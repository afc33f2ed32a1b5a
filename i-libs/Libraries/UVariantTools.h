// UVariantTools: a variant boxed in a reference-counted object (TBoxedVariant behind IVariant),
// and the writer of any variant as a JavaScript literal. The output is script text rather than
// strict JSON: strings may carry the escapes \' \& and \xA4, non-finite numbers are NaN and
// Infinity, dates are Date constructor expressions; the operation is called ToJSON all the same.
//
// The writers are reentrant. A boxed variant is shared through std::shared_ptr and lives as long
// as references to it exist; it is not synchronised, so one thread changes it at a time.
#pragma once

#include <memory>

#include "platform/rtl/Object.h"
#include "platform/rtl/Variants.h"

namespace vt {

class TBlockStringStream;

class IVariant {
 public:
  virtual ~IVariant() = default;
  // A copy of the boxed value.
  virtual Variant GetValue() const = 0;
  virtual bool IsArray() const = 0;
  // Bounds and elements of the first dimension of an array (EVariantError otherwise).
  virtual int LowBound() const = 0;
  virtual int HighBound() const = 0;
  virtual Variant GetItem(int index) const = 0;
  virtual void SetItem(int index, const Variant& value) = 0;
  // The value as JavaScript literal text, strings between double quotes.
  virtual String ToJSON() const = 0;
};

using IVariantRef = std::shared_ptr<IVariant>;

class TBoxedVariant : public TObject, public IVariant {
  VT_CLASS(TBoxedVariant, TObject)
 public:
  explicit TBoxedVariant(const Variant& aVariant) : FValue(aVariant) {}
  // The string as a UTF-16 string variant.
  explicit TBoxedVariant(const String& aString) : FValue(aString) {}

  static IVariantRef Create(const Variant& aVariant) { return std::make_shared<TBoxedVariant>(aVariant); }
  static IVariantRef Create(const String& aString) { return std::make_shared<TBoxedVariant>(aString); }

  Variant GetValue() const override { return FValue; }
  bool IsArray() const override { return FValue.IsArray(); }
  int LowBound() const override { return FValue.LowBound(); }
  int HighBound() const override { return FValue.HighBound(); }
  Variant GetItem(int index) const override { return FValue.Item(index); }
  void SetItem(int index, const Variant& value) override { FValue.SetItem(index, value); }
  String ToJSON() const override;

  const Variant& Value() const { return FValue; }
  void SetValue(const Variant& value) { FValue = value; }

 private:
  Variant FValue;
};

// One value: arrays as "[a,b]" (first dimension), empty as two double quotes whatever the quote,
// null as null, integers in decimal, single, double and currency through WriteFloatJS, dates
// through WriteDateJS, Booleans as true/false, the three string kinds through WriteStringJS with
// the quote; any other kind as the quote, "#VAL!" and the quote.
void WriteVariantJS(TBlockStringStream& stream, const Variant& value, Char quote);
// The text between quotes: a NUL ends it; \b \t \n \f \r, \uXXXX for the other controls below 32;
// \" \' \& and \\ whatever the quote; "\/" for a '/' after '<'; "\xA4" for U+00A4; everything else
// as it is. An empty text is the quote twice.
void WriteStringJS(TBlockStringStream& stream, StringView text, Char quote);
// NaN, Infinity, -Infinity, or the general float text (15 significant digits, '.', fixed from a
// magnitude of 0.00001 on).
void WriteFloatJS(TBlockStringStream& stream, double value);
// (new Date("!")) for exactly 0; otherwise (new Date(N)) with N the milliseconds from
// 01/01/1970 00:00 to the value taken as UTC (the date-time's day count, no time-zone change).
void WriteDateJS(TBlockStringStream& stream, TDateTime value);

// The module's start-up step creates the two shared boxed values (an unassigned variant and an
// empty string); its shut-down step releases them.
void InitVariantTools();
void FiniVariantTools();
// The shared boxed values (null before start-up and after shut-down).
IVariantRef EmptyBoxedVariant();
IVariantRef EmptyStringBoxedVariant();

}  // namespace vt
