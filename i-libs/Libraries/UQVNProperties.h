// UQVNProperties: the named properties of an object as variants, addressed by a dotted name
// without knowing the object's class. `TQVNPropertiesPublisher` lists the readable or writable
// published properties of its owner (TypInfo) and reads or writes one by name; a second name part
// reaches an item of a string list (name=value lines) or of a named resource list held by an object
// property: "Headers.Accept", "Files.report.data". The HTTP request and reply classes publish
// their properties this way.
//
// A publisher neither owns its owner nor counts references (TNonRefCountedObject): it lives as
// long as its creator keeps it. Used by one thread at a time, like its owner.
#pragma once

#include <initializer_list>

#include "Libraries/XClasses.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Variants.h"

namespace vt {

enum TQVNPropertiesPublisherMode : uint8_t { ppmRead = 0, ppmWrite = 1 };

// A set of publisher modes.
class TQVNPropertiesPublisherModes {
 public:
  TQVNPropertiesPublisherModes() = default;
  TQVNPropertiesPublisherModes(std::initializer_list<TQVNPropertiesPublisherMode> modes) {
    for (auto m : modes) FBits |= static_cast<uint8_t>(1u << m);
  }
  bool Contains(TQVNPropertiesPublisherMode m) const { return (FBits & (1u << m)) != 0; }

 private:
  uint8_t FBits = 0;
};

VT_EXCEPTION(EQVNPropertiesException, Exception);

// Reading a publisher made without ppmRead: "Property "%s" is not readable." with the name asked.
class EQVNPropertiesNotReadableException : public EQVNPropertiesException {
 public:
  explicit EQVNPropertiesNotReadableException(const String& propertyName);
  const char16_t* ClassName() const override { return u"EQVNPropertiesNotReadableException"; }
  std::shared_ptr<const Exception> Clone() const override {
    return std::make_shared<EQVNPropertiesNotReadableException>(*this);
  }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// The interface (identifier IID_IQVNProperties) through which the HTTP data classes are read and
// written by name.
class IQVNProperties {
 public:
  virtual ~IQVNProperties() = default;
  // Adds one line per readable (writable) text property, "prop", and for a property holding a
  // string list or a resource list, "prop" then "prop.name" for every named item ("prop.name.data"
  // too for resources). Nothing without the mode.
  virtual void CollectReadableProperties(TStrings* readProps) = 0;
  virtual void CollectWriteableProperties(TStrings* writeProps) = 0;
  // The value, or the empty variant for an unknown name, a property without a getter or a kind not
  // read. Raises EQVNPropertiesNotReadableException without ppmRead.
  virtual Variant GetPropertyAsVariant(const String& name) = 0;
  // True when the value was stored; false without ppmWrite, for an unknown name, a missing setter
  // or a kind not written. Conversion errors of the value (EVariantError) propagate.
  virtual bool SetPropertyAsVariant(const String& name, const Variant& value) = 0;
};

constexpr TGUID IID_IQVNProperties{0xEDAF5301, 0xE011, 0x510E, {0x47, 0x95, 0x31, 0x65, 0x4F, 0xAC, 0x19, 0x95}};

class TQVNPropertiesPublisher : public TNonRefCountedObject, public IQVNProperties {
  VT_CLASS(TQVNPropertiesPublisher, TNonRefCountedObject)
 public:
  TQVNPropertiesPublisher(TObject* aOwner, TQVNPropertiesPublisherModes mode);

  void CollectReadableProperties(TStrings* readProps) override;
  void CollectWriteableProperties(TStrings* writeProps) override;
  Variant GetPropertyAsVariant(const String& name) override;
  bool SetPropertyAsVariant(const String& name, const Variant& value) override;

  // The object whose properties are published; not owned.
  TObject* Owner() const { return FOwner; }
  void SetOwner(TObject* value) { FOwner = value; }

 private:
  TObject* FOwner;
  TQVNPropertiesPublisherModes FMode;
};

}  // namespace vt
