// UHierarchical: the text forms of the base writer's typed operations.
#include "Libraries/UHierarchical.h"

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/GraphicsTypes.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(THierarchicalWriter, TObject)

THierarchicalWriter* THierarchicalWriter::AddChild(const String& nodeName) { return AddChild(nodeName, String()); }

THierarchicalWriter* THierarchicalWriter::AddChild(const String& nodeName, int64_t value) {
  // The text from IntToStr selects the abstract String overload; passing the integer on unchanged
  // would call this method again.
  return AddChild(nodeName, IntToStr(value));
}

THierarchicalWriter* THierarchicalWriter::AddChild(const String& nodeName, TID64 value) {
  return AddChild(nodeName, value.ToString());
}

THierarchicalWriter* THierarchicalWriter::AddChildFloat(const String& nodeName, double value) {
  return AddChild(nodeName, FloatToStrFixedFrom1E5(value));
}

THierarchicalWriter* THierarchicalWriter::AddChildDateTime(const String& nodeName, TDateTime value) {
  return AddChild(nodeName, DateTimeToStr(value));
}

THierarchicalWriter* THierarchicalWriter::AddChildDate(const String& nodeName, TDateTime value) {
  return AddChild(nodeName, DateToStr(value));
}

THierarchicalWriter* THierarchicalWriter::AddChildStrings(const String& nodeName, TStrings* strings,
                                                          const String& itemName) {
  THierarchicalWriter* child = AddChild(nodeName);
  // A null list counts as an empty one, so the caller still receives a child, just without items.
  if (strings)
    for (int i = 0; i < strings->Count(); ++i) child->AddChild(itemName, strings->Strings(i));
  // This is the container, not the last item added, so the caller can still set attributes on it.
  return child;
}

void THierarchicalWriter::SetAttribute(const String& name, NativeInt value) { SetAttribute(name, IntToStr(value)); }

void THierarchicalWriter::SetAttribute(const String& name, TID64 value) { SetAttribute(name, value.ToString()); }

void THierarchicalWriter::SetAttribute(const String& name, bool value) {
  SetAttribute(name, String(value ? u"True" : u"False"));
}

void THierarchicalWriter::SetAttribute(const String& name, double value) { SetAttribute(name, FloatToStrFixedFrom1E5(value)); }

void THierarchicalWriter::SetAttributeIfTrue(const String& name, bool value) {
  // Goes through the virtual bool overload, so an implementation that overrides it governs this
  // text too; false leaves the attribute out.
  if (value) SetAttribute(name, true);
}

void THierarchicalWriter::SetAttributeIfFalse(const String& name, bool value) {
  // True writes nothing, so in the output a missing attribute stands for true.
  if (!value) SetAttribute(name, false);
}

void THierarchicalWriter::SetColorAttribute(const String& name, int32_t color) {
  // Only negative values are resolved; the unsigned type keeps a set top bit from being widened as
  // a sign.
  const uint32_t rgb = static_cast<uint32_t>(color < 0 ? ColorToRGB(color) : color);
  // Pure red is stored as 255 and becomes "#0000FF", not the "#FF0000" of web notation.
  SetAttribute(name, u"#" + IntToHex(rgb, 6));
}

}  // namespace vt
