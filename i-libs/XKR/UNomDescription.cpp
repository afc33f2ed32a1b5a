/*
 * Moves a name and description pair between a query row and the object, and holds both texts to
 * their column limits on the way out. Reading stores the fields unchecked, so a text that is too
 * long is noticed only when it is written. Writing checks both texts before it sets the first
 * parameter, so a refused cut leaves the query as it was.
 */
#include "XKR/UNomDescription.h"

#include "Libraries/UDialogHooks.h"
#include "Libraries/UMultiLang.h"
#include "XKR/XKR.h"
#include "platform/rtl/ClassRegistry.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TNomDescription, TBaseNomDescription)

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The length check of one text: the question, the cut on yes, the error when still too long.
void CheckLength(const String& text, int limit, const char16_t* question, void (TBaseNomDescription::*set)(const String&),
                 TBaseNomDescription* owner) {
  if (static_cast<int64_t>(text.size()) <= limit) return;
  const String cut = CutNomDescrText(text, limit);
  // The setter is a member pointer run on the owner, so an accepted cut changes the object itself
  // and stays even when the later description check raises.
  if (HookedAskQuestionFmt(question, {text, limit, cut}, true)) {
    (owner->*set)(cut);
    return;
  }
  AssertFailed(TranslatedFormatApp(u"La Chaine %0:s (%1:d cars) ne doit pas faire plus de %2:d de longueur",
                                   {text, static_cast<int>(text.size()), limit}),
               UnitNameOf(__FILE__), __LINE__);
}

}  // namespace

String CutNomDescrText(const String& text, int limit) {
  if (limit < 0) limit = 0;
  if (static_cast<int64_t>(text.size()) <= limit) return text;
  size_t n = static_cast<size_t>(limit);
  // With limit 60 and a high surrogate at index 59, its low half would be lost at index 60, so the
  // cut keeps 59 units.
  if (n > 0 && IsHighSurrogate(text[n - 1])) --n;
  return text.substr(0, n);
}

void TNomDescription::ReadFromDataSet(TXKRQuery* src) {
  FNom = TrimRight(src->GetStringField(u"NOM"));
  FDescription = src->GetStringField(u"DESCRIPTION");
}

void TNomDescription::WriteToParams(TXKRQuery* dest) {
  CheckLength(FNom, kNomMaxLength,
              u"Le nom \"%0:s\"\r\nest plus long que les %1:d caractères autorisés et va être raccourci en :\r\n%2:s\r\n"
              u"Autorisez-vous la troncature ?",
              &TBaseNomDescription::SetNom, this);
  CheckLength(FDescription, kDescriptionMaxLength,
              u"La description \"%0:s\"\r\nest plus longue que les %1:d caractères autorisés et va être raccourcie en "
              u":\r\n%2:s\r\nAutorisez-vous la troncature ?",
              &TBaseNomDescription::SetDescription, this);
  dest->SetStringParam(u"NOM", FNom);
  dest->SetStringParam(u"DESCRIPTION", FDescription);
}

void InitNomDescription() { RegisterClass(TNomDescription::StaticClass()); }

void FiniNomDescription() { UnRegisterClass(TNomDescription::StaticClass()); }

}  // namespace vt
