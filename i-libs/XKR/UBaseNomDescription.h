// UBaseNomDescription: TBaseNomDescription, a name ("Nom") and description pair that records which
// of the two changed, persists through the object filers and writes itself as two attributes of a
// hierarchical writer. Registered by class name at start-up. One thread at a time.
#pragma once

#include <cstdint>

#include "Libraries/XClasses.h"
#include "platform/rtl/TypInfo.h"

namespace vt {

class THierarchicalWriter;

enum TNomDescriptionChange : uint8_t { ndcNom = 1, ndcDescription = 2 };
// A set of TNomDescriptionChange flags.
using TNomDescriptionChanges = uint8_t;

class TBaseNomDescription : public TClipBoardAble {
  VT_CLASS_PUBLISHED(TBaseNomDescription, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  TBaseNomDescription() = default;

  const String& Nom() const { return FNom; }
  const String& Description() const { return FDescription; }
  // A value other than the current one (case-sensitive) is stored and adds its flag to Changes.
  virtual void SetNom(const String& value);
  virtual void SetDescription(const String& value);
  // Nom, then Description, through the setters.
  virtual void SetNomDescr(const String& aNom, const String& aDescription);
  // Both emptied through the setters.
  void Clear();

  TNomDescriptionChanges Changes() const { return FChanges; }
  void SetChanges(TNomDescriptionChanges value) { FChanges = value; }

  // Nil clears; any other source must be a TBaseNomDescription (assertion otherwise).
  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  // Changes is empty afterwards.
  void ReadFromFiler(TVirtualReader* reader) override;
  // Attribute "Nom" when the name is not empty, "Description" when the description is not empty.
  void SaveToHierarchicalWriter(THierarchicalWriter* writer) const;

  // The stored form of a pair: the strings "Name" and "Description", or the single Boolean
  // "NotEmpty" = false when both are empty.
  static void WriteToFiler(TVirtualWriter* writer, const String& n, const String& d);
  static void ReadFromFiler(TVirtualReader* reader, String& n, String& d);

 protected:
  String FNom;
  String FDescription;
  TNomDescriptionChanges FChanges = 0;
};

void InitBaseNomDescription();
void FiniBaseNomDescription();

}  // namespace vt
