// UStringsHierarchicalWriter: the in-memory tree writer. Node names and values are stored as plain
// strings (no interning: equal names simply hold equal copies).
#include "Libraries/UStringsHierarchicalWriter.h"

#include <vector>

#include "Libraries/Strings.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TStringsHierarchicalWriter, THierarchicalWriter)

TStringsHierarchicalWriter::~TStringsHierarchicalWriter() {
  delete FAttributes;
  if (!FChildNodes) return;
  // The subtree is freed from a work list, each node emptied of its children first, so that a
  // deep tree does not nest destructor calls.
  std::vector<TObject*> work(FChildNodes->begin(), FChildNodes->end());
  FChildNodes->Clear();
  delete FChildNodes;
  while (!work.empty()) {
    auto* node = static_cast<TStringsHierarchicalWriter*>(work.back());
    work.pop_back();
    if (node->FChildNodes) {
      work.insert(work.end(), node->FChildNodes->begin(), node->FChildNodes->end());
      node->FChildNodes->Clear();
    }
    delete node;
  }
}

TStringsHierarchicalWriter* TStringsHierarchicalWriter::CreateParented(TClass nodeClass, THierarchicalWriter* aParent) {
  VT_ASSERT(nodeClass && nodeClass->Create && nodeClass->InheritsFrom(StaticClass()));
  auto* node = static_cast<TStringsHierarchicalWriter*>(nodeClass->Create());
  node->FParentNode = aParent;
  node->FVisible = true;
  return node;
}

TStringsHierarchicalWriter* TStringsHierarchicalWriter::NewChild(int position, const String& nodeName,
                                                                 const String& value) {
  if (!FChildNodes) FChildNodes = new TObjectList();
  // Checked before the node exists, so a bad position leaves nothing behind.
  if (position >= 0 && (position > FChildNodes->Count()))
    throw EListError(Format(u"List index out of bounds (%d)", {position}));
  TStringsHierarchicalWriter* node = CreateParented(ClassType(), this);
  node->SetNodeName(NormalizeNodeName(nodeName));
  node->FNodeValue = value;
  if (position < 0)
    FChildNodes->Add(node);
  else
    FChildNodes->Insert(position, node);
  return node;
}

THierarchicalWriter* TStringsHierarchicalWriter::AddChild(const String& nodeName, const String& value) {
  return NewChild(-1, nodeName, value);
}

THierarchicalWriter* TStringsHierarchicalWriter::InsertChild(int position, const String& nodeName,
                                                             const String& value) {
  if (position < 0) throw EListError(Format(u"List index out of bounds (%d)", {position}));
  return NewChild(position, nodeName, value);
}

void TStringsHierarchicalWriter::SetAttribute(const String& name, const String& value) {
  if (!FAttributes) FAttributes = NewXStringList();
  FAttributes->SetValue(NormalizeAttributeName(name), value);
}

TStringsHierarchicalWriter* TStringsHierarchicalWriter::ChildByIndex(int index) const {
  if (!FChildNodes || index < 0 || index >= FChildNodes->Count()) return nullptr;
  return static_cast<TStringsHierarchicalWriter*>(FChildNodes->Items(index));
}

}  // namespace vt
