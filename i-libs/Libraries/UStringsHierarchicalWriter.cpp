// UStringsHierarchicalWriter: the in-memory tree writer. Node names and values are stored as plain
// strings (no interning: equal names simply hold equal copies).
#include "Libraries/UStringsHierarchicalWriter.h"

#include <vector>

#include "Libraries/Strings.h"
#include "platform/rtl/Locale.h"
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

namespace {

// Below this many lines a name is looked for line by line.
constexpr int kIndexedAttributesFrom = 16;

// A hash that names equal by the list's comparison share: case-sensitive equality implies
// case-insensitive equality, and that one implies the same length and, unit by unit, the same
// place in the text order (TextOrderKey, which folds ASCII case).
uint64_t NameHash(StringView name) {
  uint64_t h = 1469598103934665603ull;
  for (const Char c : name) h = (h ^ TextOrderKey(c)) * 1099511628211ull;
  return h;
}

}  // namespace

void TStringsHierarchicalWriter::SetAttribute(const String& name, const String& value) {
  if (!FAttributes) FAttributes = NewXStringList();
  const String key = NormalizeAttributeName(name);
  const Char separator = FAttributes->NameValueSeparator();
  // A name holding the separator also matches lines whose value holds it: the list's own walk
  // decides those, and the lines it touches are indexed again afterwards.
  if (key.find(separator) != String::npos || (!FAttributeIndex && FAttributes->Count() < kIndexedAttributesFrom)) {
    FAttributes->SetValue(key, value);
    FAttributeIndex.reset();
    return;
  }
  if (!FAttributeIndex) {
    // Each line under the name before its first separator: the one IndexOfName matches against a
    // name without separator.
    FAttributeIndex = std::make_unique<std::unordered_multimap<uint64_t, int>>();
    for (int i = 0; i < FAttributes->Count(); ++i) {
      const String& line = FAttributes->Get(i);
      const size_t end = line.find(separator);
      if (end != String::npos) FAttributeIndex->emplace(NameHash(StringView(line).substr(0, end)), i);
    }
  }
  const uint64_t hash = NameHash(key);
  int found = -1;  // the first line of that name
  const auto [first, last] = FAttributeIndex->equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const String& line = FAttributes->Get(it->second);
    if ((found < 0 || it->second < found) && line.size() > key.size() && line[key.size()] == separator &&
        FAttributes->CompareStrings(StringView(line).substr(0, key.size()), key) == 0)
      found = it->second;
  }
  if (value.empty()) {
    if (found >= 0) {
      FAttributes->Delete(found);
      FAttributeIndex.reset();
    }
    return;
  }
  String line = key + separator + value;
  if (found >= 0) {
    FAttributes->Put(found, line);
  } else {
    FAttributeIndex->emplace(hash, FAttributes->Count());
    FAttributes->AddObject(line, nullptr);
  }
}

TStringsHierarchicalWriter* TStringsHierarchicalWriter::ChildByIndex(int index) const {
  if (!FChildNodes || index < 0 || index >= FChildNodes->Count()) return nullptr;
  return static_cast<TStringsHierarchicalWriter*>(FChildNodes->Items(index));
}

}  // namespace vt
