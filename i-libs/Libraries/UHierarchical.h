// UHierarchical: THierarchicalWriter, the abstract sink of tree-shaped output. A producer adds a
// named child (optionally with a text value), receives the child as a writer of its own, sets named
// attributes on it and descends into it, never learning what the tree becomes. The XML DOM writes
// its elements into one; the database layer's named objects write their name, description and
// class name as attributes.
//
// An implementation supplies the four abstract operations; every other one turns its argument into
// text (numbers with '.', dates in the process-wide format settings) and calls one of them.
// Ownership of the returned children is the implementation's. A writer belongs to one thread.
#pragma once

#include "Libraries/XClasses.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStrings;

class THierarchicalWriter : public TObject {
  VT_CLASS(THierarchicalWriter, TObject)
 public:
  THierarchicalWriter() = default;
  THierarchicalWriter(const THierarchicalWriter&) = delete;
  THierarchicalWriter& operator=(const THierarchicalWriter&) = delete;

  virtual THierarchicalWriter* AddChild(const String& nodeName, const String& value) = 0;
  // position is 0-based among the children.
  virtual THierarchicalWriter* InsertChild(int position, const String& nodeName, const String& value) = 0;
  virtual void SetAttribute(const String& name, const String& value) = 0;

  virtual THierarchicalWriter* AddChild(const String& nodeName);
  virtual THierarchicalWriter* AddChild(const String& nodeName, int64_t value);
  virtual THierarchicalWriter* AddChild(const String& nodeName, TID64 value);
  THierarchicalWriter* AddChild(const String& nodeName, int value) { return AddChild(nodeName, int64_t(value)); }
  THierarchicalWriter* AddChild(const String& nodeName, const char16_t* value) {
    return AddChild(nodeName, String(value));
  }
  // General float text: 15 significant digits, '.', fixed from a magnitude of 0.00001 up to 15
  // digits before the point, E notation outside.
  virtual THierarchicalWriter* AddChildFloat(const String& nodeName, double value);
  // Short date and long time formats of the process-wide settings.
  virtual THierarchicalWriter* AddChildDateTime(const String& nodeName, TDateTime value);
  virtual THierarchicalWriter* AddChildDate(const String& nodeName, TDateTime value);
  // A child named nodeName holding one grandchild named itemName per string, in order; the child
  // is created (and returned) even for an empty list.
  virtual THierarchicalWriter* AddChildStrings(const String& nodeName, TStrings* strings, const String& itemName);
  virtual void SetValue(const String& value) = 0;
  virtual void SetAttribute(const String& name, NativeInt value);
  virtual void SetAttribute(const String& name, TID64 value);
  // "True" or "False".
  virtual void SetAttribute(const String& name, bool value);
  // The float text of AddChildFloat.
  virtual void SetAttribute(const String& name, double value);
  virtual void SetAttributeIfTrue(const String& name, bool value);
  // Writes "False" when the value is false, nothing otherwise.
  virtual void SetAttributeIfFalse(const String& name, bool value);
  // "#" and the colour's 32-bit value in upper-case hexadecimal, at least six digits, as stored
  // ($00BBGGRR, so the digits read blue, green, red). A negative colour is a system colour and is
  // resolved first.
  virtual void SetColorAttribute(const String& name, int32_t color);
  virtual void SetColorAttribute(int32_t color) { SetColorAttribute(u"Color", color); }
  virtual bool GetVisible() const { return true; }

  // Literal and plain-int arguments pick the text and integer forms (not bool or double).
  void SetAttribute(const String& name, const char16_t* value) { SetAttribute(name, String(value)); }
  void SetAttribute(const String& name, int value) { SetAttribute(name, NativeInt(value)); }
};

}  // namespace vt
