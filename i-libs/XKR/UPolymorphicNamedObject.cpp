/*
 * Gives objects a default way to be edited, shown as HTML and stored, and adds a layer that
 * carries an owned name and description pair. The base answers with an error box, empty text or
 * nothing, and derived classes override what they support. Display runs from GetAsHTML through the
 * page wrapper to a preview callback that has to be installed first. The pair is created empty in
 * the constructor and filled by InitNomDescr, then written after the inherited part and read back
 * in the same order.
 */
#include "XKR/UPolymorphicNamedObject.h"

#include <atomic>

#include "Libraries/Strings.h"
#include "Libraries/UDialogHooks.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UHierarchical.h"
#include "Libraries/UResList.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(THTMLAbleObject, TClipBoardAble)
VT_IMPLEMENT_NAMED_CLASS_CREATE(TPolymorphicNamedObject, THTMLAbleObject)

namespace {

std::atomic<THTMLPreviewCall> gPreview{nullptr};

}  // namespace

void SetHTMLAbleObjectPreview(THTMLPreviewCall call) { gPreview.store(call); }

// ---- THTMLAbleObject

bool THTMLAbleObject::Edit(bool readOnly) {
  (void)readOnly;
  HookedShowErrorMessage(Format(u"\"%s\" cannot be edited, yet.", {ClassName()}));
  return false;
}

String THTMLAbleObject::GetAsHTML(TWebRessourceList* additionnalRessources) {
  (void)additionnalRessources;
  return {};
}

bool THTMLAbleObject::ExecuteHTMLAction(const String& href) {
  (void)href;
  return false;
}

void THTMLAbleObject::WriteToHierarchicalWriter(THierarchicalWriter* hWriter) { (void)hWriter; }

bool THTMLAbleObject::DisplayAsHTML(const String& formCaption) {
  std::unique_ptr<TWebRessourceList> resources(new TWebRessourceList());
  const String body = GetAsHTML(resources.get());
  const String page = UTF8Decode(WrapHTMLPageUnicode(body, u""));
  // Loaded once, so the null test and the call below use the same pointer even if the callback is
  // replaced meanwhile.
  const THTMLPreviewCall preview = gPreview.load();
  if (!preview) return false;
  // The resource list stays owned by this method and is freed on return, so the preview must not
  // keep the pointer.
  return preview(formCaption.empty() ? String(u"Rapport") : formCaption, page, resources.get());
}

// ---- TPolymorphicNamedObject

TPolymorphicNamedObject::TPolymorphicNamedObject() : FNomDescr(new TNomDescription()) {}

TPolymorphicNamedObject::~TPolymorphicNamedObject() { delete FNomDescr; }

// Copies into the existing pair instead of swapping pointers, so a pointer obtained from NomDescr
// stays valid.
void TPolymorphicNamedObject::SetNomDescr(TNomDescription* value) { FNomDescr->Assign(value); }

// Both texts are cut without asking, so a long class-supplied name does not raise the truncation
// question later in WriteToParams.
void TPolymorphicNamedObject::InitNomDescr() {
  FNomDescr->SetNomDescr(CutNomDescrText(FriendlyName(), kNomMaxLength),
                         CutNomDescrText(FriendlyDescription(), kDescriptionMaxLength));
  FNomDescr->SetChanges(0);
}

String TPolymorphicNamedObject::FriendlyName() const { return ClassName(); }

String TPolymorphicNamedObject::FriendlyDescription() const { return FriendlyName(); }

void TPolymorphicNamedObject::WriteToFiler(TVirtualWriter* writer) {
  THTMLAbleObject::WriteToFiler(writer);
  writer->WriteVersion(-1);
  FNomDescr->WriteToFiler(writer);
}

void TPolymorphicNamedObject::ReadFromFiler(TVirtualReader* reader) {
  THTMLAbleObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  // Both accepted versions are read with the same layout: the pair follows directly.
  if (version != 0 && version != -1) RaiseFilerException(version);
  FNomDescr->ReadFromFiler(reader);
}

// The base method writes nothing and is not called; the pair's attributes come first.
void TPolymorphicNamedObject::WriteToHierarchicalWriter(THierarchicalWriter* hWriter) {
  FNomDescr->SaveToHierarchicalWriter(hWriter);
  hWriter->SetAttribute(u"ClassName", ClassName());
  hWriter->SetAttribute(u"FriendlyName", FriendlyName());
  hWriter->SetAttribute(u"FriendlyDescription", FriendlyDescription());
}

bool TPolymorphicNamedObject::Edit(bool readOnly) {
  (void)readOnly;
  HookedShowErrorMessage(Format(u"\"%s\" cannot be edited, yet.", {FriendlyName()}));
  return false;
}

String TPolymorphicNamedObject::GetAsHTML(TWebRessourceList* additionnalRessources) {
  (void)additionnalRessources;
  return TextToHTML(FNomDescr->Nom(), false) + u"<br>" + TextToHTML(FNomDescr->Description(), false);
}

int TPolymorphicNamedObject::CompareName(const String& name) { return CompareTextFast(Name(), name); }

void InitPolymorphicNamedObject() {
  RegisterClasses({TPolymorphicNamedObject::StaticClass(), THTMLAbleObject::StaticClass()});
}

void FiniPolymorphicNamedObject() {
  UnRegisterClass(TPolymorphicNamedObject::StaticClass());
  UnRegisterClass(THTMLAbleObject::StaticClass());
}

}  // namespace vt
