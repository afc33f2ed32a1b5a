// UNomDescription: TNomDescription, the name/description pair read from the columns NOM and
// DESCRIPTION of a query row and written to the query's parameters of those names. The name holds
// at most 60 characters and the description 255; a longer text is cut only when the user agrees
// (the silent answer is yes). Registered by class name at start-up. One thread at a time.
#pragma once

#include "XKR/UBaseNomDescription.h"

namespace vt {

class TXKRQuery;

// Limits in UTF-16 units.
inline constexpr int kNomMaxLength = 60;
inline constexpr int kDescriptionMaxLength = 255;

// The first `limit` UTF-16 units of the text, one fewer when the cut would split a surrogate pair.
String CutNomDescrText(const String& text, int limit);

class TNomDescription : public TBaseNomDescription {
  VT_CLASS(TNomDescription, TBaseNomDescription)
 public:
  using TBaseNomDescription::ReadFromFiler;
  using TBaseNomDescription::WriteToFiler;
  TNomDescription() = default;

  // Name = the field NOM of the current row without trailing blanks, description = the field
  // DESCRIPTION as it is. Stored directly: Changes stays as it was.
  virtual void ReadFromDataSet(TXKRQuery* src);
  // A text above its limit is first offered for cutting (one question each for the name, then the
  // description); yes cuts it in this object. A text still too long raises EAssertionFailed "La
  // Chaine %0:s (%1:d cars) ne doit pas faire plus de %2:d de longueur" and sets no parameter.
  // Otherwise the string parameters NOM and DESCRIPTION receive the pair.
  virtual void WriteToParams(TXKRQuery* dest);
};

void InitNomDescription();
void FiniNomDescription();

}  // namespace vt
