// UXMLHierarchicalWriter: TXMLHierarchicalWriter, the in-memory tree writer whose node and
// attribute names are forced into valid XML names (MakeXMLName, MakeXMLAttributeName) and whose
// nodes each keep one CDATA text. Also DecodeXMLEntities, the entity decoder that the XML DOM's
// text nodes use when their data is read.
//
// The free functions are reentrant; a writer tree belongs to one thread.
#pragma once

#include "Libraries/UStringsHierarchicalWriter.h"

namespace vt {

enum TXMLGenerationOption : uint8_t { xmlgoXMLify, xmlgoBeautify };
using TXMLGenerationOptions = uint8_t;  // a set: bit n stands for the option of ordinal n

class TXMLHierarchicalWriter : public TStringsHierarchicalWriter {
  VT_CLASS(TXMLHierarchicalWriter, TStringsHierarchicalWriter)
 public:
  TXMLHierarchicalWriter() = default;

  void SetCDATA(const String& value) { FCDATA = value; }
  const String& CDATA() const { return FCDATA; }

  String NormalizeNodeName(const String& name) const override;
  String NormalizeAttributeName(const String& name) const override;

 private:
  String FCDATA;
};

// An element name made of the characters XML allows: every character replaced through a 256-entry
// table indexed by its low 8 bits (letters, digits, '-', '.' and ':' kept, accented Latin letters
// folded to their base letter, everything else '_'); "NODE" for an empty name; "Unknown_ns" before
// a leading ':', "_" before a leading '-', '.' or digit, "_" before a leading "xml" in any case;
// every ':' after the first made '_'.
String MakeXMLName(StringView name);
// "xml:lang", "xml:space", "xmlns" and "xmlns:..." as they are; any other name through MakeXMLName.
String MakeXMLAttributeName(StringView name);

// The text with the references lt, gt, amp, apos and quot (any case), "&#N;" and "&#xH;" (lower-case
// x) replaced by their character; every other '&' stays as it is. A replaced reference is not
// examined again ("&amp;lt;" gives "&lt;"). A character reference above U+FFFF becomes its
// surrogate pair; one above U+10FFFF, or of value 0, stays as written.
String DecodeXMLEntities(StringView text);

}  // namespace vt
