// UStringsHierarchicalWriter: TStringsHierarchicalWriter, the hierarchical writer that builds an
// in-memory tree. Each node has a name, a text value, an ordered list of attributes (name=value
// lines, case-insensitive names, an empty value deleting the entry) and an ordered list of
// children, which it owns. Every node name and attribute name passes through the virtual
// NormalizeNodeName / NormalizeAttributeName, so a derived tree (the XML writer) can force them
// into a form of its own.
//
// A node belongs to one thread; freeing a root frees the whole tree.
#pragma once

#include <memory>
#include <unordered_map>

#include "Libraries/UHierarchical.h"
#include "Libraries/XLists.h"

namespace vt {

class TXStringList;

class TStringsHierarchicalWriter : public THierarchicalWriter {
  VT_CLASS(TStringsHierarchicalWriter, THierarchicalWriter)
 public:
  // A root node (no parent).
  TStringsHierarchicalWriter() = default;
  ~TStringsHierarchicalWriter() override;

  // A new empty node of this writer's own class whose parent is aParent (nil for a root).
  // Derived classes are built through their class metadata, so they declare it with
  // VT_IMPLEMENT_CLASS_CREATE.
  static TStringsHierarchicalWriter* CreateParented(TClass nodeClass, THierarchicalWriter* aParent);

  using THierarchicalWriter::AddChild;
  using THierarchicalWriter::SetAttribute;
  // Appends (or inserts at the 0-based position) a node of the receiver's class named
  // NormalizeNodeName(nodeName) holding value; returns it (owned by the receiver).
  THierarchicalWriter* AddChild(const String& nodeName, const String& value) override;
  THierarchicalWriter* InsertChild(int position, const String& nodeName, const String& value) override;
  // Adds or replaces the entry of NormalizeAttributeName(name); an existing entry keeps its place,
  // an empty value deletes the entry.
  void SetAttribute(const String& name, const String& value) override;
  void SetValue(const String& value) override { FNodeValue = value; }
  bool GetVisible() const override { return FVisible; }

  virtual String NormalizeNodeName(const String& name) const { return name; }
  virtual String NormalizeAttributeName(const String& name) const { return name; }

  const String& NodeName() const { return FNodeName; }
  // Stored as given (AddChild normalises before it calls this).
  void SetNodeName(const String& name) { FNodeName = name; }
  const String& NodeValue() const { return FNodeValue; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool visible) { FVisible = visible; }
  THierarchicalWriter* ParentNode() const { return FParentNode; }
  // The attribute lines, or nil before the first attribute (changed through SetAttribute only).
  const TXStringList* Attributes() const { return FAttributes; }
  int ChildCount() const { return FChildNodes ? FChildNodes->Count() : 0; }
  TStringsHierarchicalWriter* ChildByIndex(int index) const;

 private:
  TStringsHierarchicalWriter* NewChild(int position, const String& nodeName, const String& value);
  THierarchicalWriter* FParentNode = nullptr;
  String FNodeName;
  String FNodeValue;
  TXStringList* FAttributes = nullptr;
  // Past a few attributes, the line of each name by a hash of the name that equal names share, so
  // that SetAttribute does not read every line (n attributes cost n^2/2 comparisons); dropped when
  // a line goes and rebuilt on the next use.
  std::unique_ptr<std::unordered_multimap<uint64_t, int>> FAttributeIndex;
  TObjectList* FChildNodes = nullptr;
  bool FVisible = true;
};

}  // namespace vt
