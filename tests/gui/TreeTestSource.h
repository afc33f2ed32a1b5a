// An in-memory tree data source for the tree-view tests. Node IDs are heap objects freed when a
// node is removed, and the cursor follows node identity (never positions), as a real source must
// for the browser's Sort to be right. GoToNode only accepts IDs it knows: a freed ID is never
// dereferenced, so ASan catches a caller that does.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/Strings.h"
#include "platform/rtl/Unicode.h"

namespace vt::test {

// One node of the test tree; its address serves as the node ID. Parent and Children are plain
// links that TTestTreeSource keeps in step, so deleting a node by itself frees no children.
struct TTestNode : TObject {
  String Name;
  String Hint;
  // Texts of the columns after the first: index 0 is column 1, as column 0 shows Name.
  std::vector<String> SubItems;
  std::vector<int> SubImages;
  int64_t Tag = 0;
  TObject* Data = nullptr;
  int ImageIndex = -1;
  int OverlayIndex = -1;
  int StateIndex = -1;
  bool Expanded = false, Hidden = false, Selected = false, Cut = false;
  TTestNode* Parent = nullptr;
  std::vector<TTestNode*> Children;
};

// Supplies the cursor operations that the browser's walks and sorts are built on. The whole
// position is FCurrent, where null means no node: queries then return empty, false, 0 or -1,
// setters do nothing, and a move with nowhere to go ends at null.
class TTestTreeSource : public TAbstractTreeBrowser {
 public:
  ~TTestTreeSource() override {
    // Loops over a copy, because Remove erases from FRoots and would invalidate the iteration.
    for (TTestNode* n : std::vector<TTestNode*>(FRoots)) Remove(n);
  }

  // A new node, last child of parent (a top-level node for null).
  TTestNode* Add(TTestNode* parent, const String& name, std::vector<String> subItems = {}) {
    auto* n = new TTestNode;
    n->Name = name;
    n->SubItems = std::move(subItems);
    n->Parent = parent;
    Siblings(parent).push_back(n);
    // GoToNode accepts only registered nodes, so without this the new node could never be reached.
    FKnown.insert(n);
    return n;
  }
  // Frees the node and its descendants; the cursor leaves a freed node.
  void Remove(TTestNode* n) {
    // Children go first, while their Parent is still alive for Siblings to use. The copy is needed
    // because each call erases from n->Children.
    for (TTestNode* c : std::vector<TTestNode*>(n->Children)) Remove(c);
    auto& s = Siblings(n->Parent);
    s.erase(std::find(s.begin(), s.end(), n));
    FKnown.erase(n);
    // The cursor goes to no node rather than to a neighbour, and does so before the memory is
    // freed.
    if (FCurrent == n) FCurrent = nullptr;
    delete n;
  }
  TTestNode* Current() const { return FCurrent; }
  const std::vector<TTestNode*>& Roots() const { return FRoots; }
  int StackCount() const { return FNodeStackCount; }
  // Allocated entries of the position stack, which may exceed the StackCount in use.
  size_t StackLength() const { return FNodeStack.size(); }
  bool Sortable = true;
  // Counts calls of SwapNodes, so tests can tell an untouched order from one swapped back.
  int Swaps = 0;

  void GoToTopNode() override { FCurrent = FRoots.empty() ? nullptr : FRoots.front(); }
  void GoToNode(TObject* id) override {
    // A freed ID may come back: looked up by address, never cast through its (gone) type.
    auto* n = reinterpret_cast<TTestNode*>(id);
    // Null and unknown IDs both end at no node. The set compares addresses and never reads the
    // object.
    FCurrent = FKnown.count(n) ? n : nullptr;
  }
  TObject* NodeID() override { return FCurrent; }
  bool HasParent() override { return FCurrent && FCurrent->Parent; }
  // From a top-level node this goes to null, the invisible root.
  void GoToParent() override { FCurrent = FCurrent ? FCurrent->Parent : nullptr; }
  bool HasNextSibling() override { return FCurrent && Position(FCurrent) + 1 < Siblings(FCurrent->Parent).size(); }
  // Each step searches the level for the current node again, so the position stays right after a
  // swap, at a cost that grows with the level's size.
  void GoToNextSibling() override { FCurrent = HasNextSibling() ? Siblings(FCurrent->Parent)[Position(FCurrent) + 1] : nullptr; }
  bool HasPrevSibling() override { return FCurrent && Position(FCurrent) > 0; }
  void GoToPrevSibling() override { FCurrent = HasPrevSibling() ? Siblings(FCurrent->Parent)[Position(FCurrent) - 1] : nullptr; }
  bool HasChildren() override { return FCurrent && !FCurrent->Children.empty(); }
  void GoToFirstChild() override { FCurrent = HasChildren() ? FCurrent->Children.front() : nullptr; }

  String NodeName() override { return FCurrent ? FCurrent->Name : String(); }
  String NodeHint() override { return FCurrent ? FCurrent->Hint : String(); }
  TObject* NodeData() override { return FCurrent ? FCurrent->Data : nullptr; }
  int64_t NodeTag() override { return FCurrent ? FCurrent->Tag : 0; }
  String GetNodeSubItem(int index) override {
    if (!FCurrent || index < 0 || index >= static_cast<int>(FCurrent->SubItems.size())) return String();
    return FCurrent->SubItems[static_cast<size_t>(index)];
  }
  int GetNodeSubImageIndex(int index) override {
    if (!FCurrent || index < 0 || index >= static_cast<int>(FCurrent->SubImages.size())) return -1;
    return FCurrent->SubImages[static_cast<size_t>(index)];
  }
  bool NodeHidden() override { return FCurrent && FCurrent->Hidden; }
  int NodeImageIndex() override { return FCurrent ? FCurrent->ImageIndex : -1; }
  int NodeOverlayIndex() override { return FCurrent ? FCurrent->OverlayIndex : -1; }
  int NodeStateIndex() override { return FCurrent ? FCurrent->StateIndex : -1; }
  bool GetNodeExpanded() override { return FCurrent && FCurrent->Expanded; }
  void SetNodeExpanded(bool v) override {
    if (FCurrent) FCurrent->Expanded = v;
  }
  bool GetNodeSelected() override { return FCurrent && FCurrent->Selected; }
  void SetNodeSelected(bool v) override {
    if (FCurrent) FCurrent->Selected = v;
  }
  int SelectedCount() override {
    int n = 0;
    // The walk moves the cursor to each node, which GetNodeSelected then reads, and puts it back
    // afterwards. Hidden nodes are counted too.
    PerformOnAllNodes([&] { n += GetNodeSelected() ? 1 : 0; });
    return n;
  }
  bool GetNodeCut() override { return FCurrent && FCurrent->Cut; }
  void SetNodeCut(bool v) override {
    if (FCurrent) FCurrent->Cut = v;
  }
  void SetNodeName(const String& text) override {
    if (FCurrent) FCurrent->Name = text;
  }
  bool SetNodeSubItem(int index, const String& text) override {
    if (!FCurrent || index < 0) return false;
    // Fills the gap with empty texts: setting index 2 on a node with one sub-item grows the list
    // to 3 and leaves index 1 empty.
    if (index >= static_cast<int>(FCurrent->SubItems.size())) FCurrent->SubItems.resize(static_cast<size_t>(index) + 1);
    FCurrent->SubItems[static_cast<size_t>(index)] = text;
    return true;
  }
  bool CanSort() override { return Sortable; }
  // Both nodes must have the same parent, since b's position is applied to a's sibling list. Only
  // the pointers change places, so subtrees move with their nodes and the cursor stays on the same
  // node.
  void SwapNodes(TObject* id1, TObject* id2) override {
    auto* a = static_cast<TTestNode*>(id1);
    auto* b = static_cast<TTestNode*>(id2);
    auto& s = Siblings(a->Parent);
    std::iter_swap(s.begin() + static_cast<long>(Position(a)), s.begin() + static_cast<long>(Position(b)));
    ++Swaps;
  }

  // The names of the siblings under parent, joined with ','.
  std::string Names(TTestNode* parent = nullptr) {
    std::string out;
    for (TTestNode* n : Siblings(parent)) out += (out.empty() ? "" : ",") + ToUTF8(n->Name);
    return out;
  }

 private:
  // The one place where a null parent is turned into the top-level list. It returns a reference,
  // so callers change the real list.
  std::vector<TTestNode*>& Siblings(TTestNode* parent) { return parent ? parent->Children : FRoots; }
  // Found by linear search; a node missing from its list would give the list's size.
  size_t Position(TTestNode* n) {
    auto& s = Siblings(n->Parent);
    return static_cast<size_t>(std::find(s.begin(), s.end(), n) - s.begin());
  }
  std::vector<TTestNode*> FRoots;
  // Addresses of the live nodes, filled by Add and reduced by Remove.
  std::unordered_set<TTestNode*> FKnown;
  TTestNode* FCurrent = nullptr;
};

}  // namespace vt::test
