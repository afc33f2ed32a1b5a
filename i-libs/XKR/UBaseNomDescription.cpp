/*
 * Holds two strings and a set of flag bits that tell which of them changed. Assign, Clear and
 * loading all end in SetNomDescr, so new values pass through the two virtual setters, where the
 * flags are raised. The static pair of filer functions writes and reads the stored form, and the
 * two must stay in step.
 */
#include "XKR/UBaseNomDescription.h"

#include "Libraries/UHierarchical.h"
#include "platform/rtl/ClassRegistry.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(TBaseNomDescription, TClipBoardAble)

const TPropertyTable* TBaseNomDescription::PublishedProperties() {
  static const TPropertyTable table = TPropertyTable::Of<TBaseNomDescription>([](auto& p) {
    p.Text(u"Nom", &TBaseNomDescription::Nom, &TBaseNomDescription::SetNom);
    p.Text(u"Description", &TBaseNomDescription::Description, &TBaseNomDescription::SetDescription);
  });
  return &table;
}

void TBaseNomDescription::SetNom(const String& value) {
  // An equal value leaves the flag alone. Flags add up: a new name (1) and then a new description
  // (2) give 3.
  if (value == FNom) return;
  FNom = value;
  FChanges |= ndcNom;
}

void TBaseNomDescription::SetDescription(const String& value) {
  if (value == FDescription) return;
  FDescription = value;
  FChanges |= ndcDescription;
}

void TBaseNomDescription::SetNomDescr(const String& aNom, const String& aDescription) {
  SetNom(aNom);
  SetDescription(aDescription);
}

void TBaseNomDescription::Clear() { SetNomDescr(String(), String()); }

void TBaseNomDescription::Assign(TPersistent* source) {
  if (!source) {
    Clear();
    return;
  }
  auto* src = dynamic_cast<TBaseNomDescription*>(source);
  VT_ASSERT(src != nullptr);
  if (src == this) return;
  // Fields that differ get flagged here; the source's own flags are not copied.
  SetNomDescr(src->FNom, src->FDescription);
}

void TBaseNomDescription::WriteToFiler(TVirtualWriter* writer, const String& n, const String& d) {
  // One filled string is enough to store both: the pair ("", "x") is written as two strings.
  if (!n.empty() || !d.empty()) {
    writer->WriteString(u"Name", n);
    writer->WriteString(u"Description", d);
  } else {
    writer->WriteBoolean(u"NotEmpty", false);
  }
}

void TBaseNomDescription::ReadFromFiler(TVirtualReader* reader, String& n, String& d) {
  // The type of the next value tells the two stored forms apart before anything is consumed.
  if (reader->NextValue() == vaFalse) {
    reader->ReadBoolean(u"NotEmpty");
    n.clear();
    d.clear();
    return;
  }
  n = reader->ReadString(u"Name");
  d = reader->ReadString(u"Description");
}

void TBaseNomDescription::WriteToFiler(TVirtualWriter* writer) {
  TClipBoardAble::WriteToFiler(writer);
  WriteToFiler(writer, FNom, FDescription);
}

void TBaseNomDescription::ReadFromFiler(TVirtualReader* reader) {
  TClipBoardAble::ReadFromFiler(reader);
  String n, d;
  ReadFromFiler(reader, n, d);
  SetNomDescr(n, d);
  // Must follow SetNomDescr, whose setters flag the loaded values as changes.
  FChanges = 0;
}

void TBaseNomDescription::SaveToHierarchicalWriter(THierarchicalWriter* writer) const {
  if (!FNom.empty()) writer->SetAttribute(u"Nom", FNom);
  if (!FDescription.empty()) writer->SetAttribute(u"Description", FDescription);
}

void InitBaseNomDescription() { RegisterClass(TBaseNomDescription::StaticClass()); }

void FiniBaseNomDescription() { UnRegisterClass(TBaseNomDescription::StaticClass()); }

}  // namespace vt
