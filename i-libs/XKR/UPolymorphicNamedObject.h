// UPolymorphicNamedObject: THTMLAbleObject, an object that can edit itself and show itself as HTML
// in the report preview, and TPolymorphicNamedObject, an HTML-able object carrying a
// TNomDescription that starts as the friendly name and description of its class. Both are
// registered by class name at start-up. One thread at a time (the preview on the main thread).
//
// A named object's first name comes from FriendlyName, which classes override; a C++ constructor
// would only reach the base's, so the name is set once the most-derived object exists: build
// named objects through TPolymorphicNamedObject::Create<T>() or the class factory of
// VT_IMPLEMENT_NAMED_CLASS_CREATE (the filers rebuild objects through that factory).
#pragma once

#include "Libraries/UBaseInterfaces.h"
#include "XKR/UNomDescription.h"

namespace vt {

class THierarchicalWriter;
class TWebRessourceList;

// The report preview as this layer reaches it: shows a whole HTML page titled formCaption, with
// the resources the page refers to. The preview's unit fills it at start-up; without it nothing
// is shown and DisplayAsHTML reports false.
using THTMLPreviewCall = bool (*)(const String& formCaption, const String& html, TWebRessourceList* additionnalRessources);
void SetHTMLAbleObjectPreview(THTMLPreviewCall call);

class THTMLAbleObject : public TClipBoardAble {
  VT_CLASS(THTMLAbleObject, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  THTMLAbleObject() = default;

  // The error box "\"<class name>\" cannot be edited, yet." and false.
  virtual bool Edit(bool readOnly);
  // Empty.
  virtual String GetAsHTML(TWebRessourceList* additionnalRessources);
  // False.
  virtual bool ExecuteHTMLAction(const String& href);
  // Nothing.
  virtual void WriteToHierarchicalWriter(THierarchicalWriter* hWriter);
  // The object's HTML wrapped into a whole page, shown in the report preview titled formCaption
  // ("Rapport" when empty) with the resources GetAsHTML added. The preview's answer.
  bool DisplayAsHTML(const String& formCaption);
};

class TPolymorphicNamedObject : public THTMLAbleObject, public INamedObject {
  VT_CLASS(TPolymorphicNamedObject, THTMLAbleObject)
 public:
  using THTMLAbleObject::ReadFromFiler;
  using THTMLAbleObject::WriteToFiler;
  // Creates the pair, still empty: see Create.
  TPolymorphicNamedObject();
  ~TPolymorphicNamedObject() override;
  TPolymorphicNamedObject(const TPolymorphicNamedObject&) = delete;
  TPolymorphicNamedObject& operator=(const TPolymorphicNamedObject&) = delete;

  // A new T with its name and description initialised (InitNomDescr after T's constructor).
  template <class T>
  static T* Create() {
    T* obj = new T();
    try {
      obj->InitNomDescr();
    } catch (...) {
      delete obj;
      throw;
    }
    return obj;
  }

  TNomDescription* NomDescr() const { return FNomDescr; }
  // Copies the given pair (nil clears it).
  virtual void SetNomDescr(TNomDescription* value);
  String Name() const { return FNomDescr->Nom(); }

  // The pair = the first 60 characters of FriendlyName and the first 255 of FriendlyDescription;
  // Changes emptied.
  virtual void InitNomDescr();
  // The class name.
  virtual String FriendlyName() const;
  // FriendlyName (as the class overrides it).
  virtual String FriendlyDescription() const;

  // The inherited part, version -1, then the pair.
  void WriteToFiler(TVirtualWriter* writer) override;
  // Versions 0 and -1; any other raises the filer's "unknown archive version".
  void ReadFromFiler(TVirtualReader* reader) override;
  // The pair's attributes, then "ClassName", "FriendlyName" and "FriendlyDescription".
  void WriteToHierarchicalWriter(THierarchicalWriter* hWriter) override;
  // The error box naming the friendly name, and false.
  bool Edit(bool readOnly) override;
  // The name and the description as HTML text, joined by "<br>".
  String GetAsHTML(TWebRessourceList* additionnalRessources) override;

  String GetName() override { return Name(); }
  int CompareName(const String& name) override;

 private:
  TNomDescription* FNomDescr;
};

void InitPolymorphicNamedObject();
void FiniPolymorphicNamedObject();

}  // namespace vt

// In the .cpp of a named class: its metadata with a factory that builds through Create, so that
// objects rebuilt by the filers get their class's friendly name too.
#define VT_IMPLEMENT_NAMED_CLASS_CREATE(Name, Parent)                                                  \
  ::vt::TClass Name::StaticClass() {                                                                   \
    static const ::vt::TClassInfo info{u"" #Name, Parent::StaticClass(), []() -> ::vt::TObject* {       \
                                         return ::vt::TPolymorphicNamedObject::Create<Name>();        \
                                       }};                                                             \
    return &info;                                                                                      \
  }
