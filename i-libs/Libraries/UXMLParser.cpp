// UXMLParser: the XML DOM and its parser. The file follows the header: lists, the generic walks
// (free, write, text, clone, process), the child operations, then each node kind with its parse
// and its output, the document last.
//
// Cursor conventions of the parse: positions are 1-based, a position past the end reads as NUL;
// blanks are NUL, TAB, LF, CR and space; control characters are 1..32.
#include "Libraries/UXMLParser.h"

#include <memory>
#include <optional>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UStreams.h"
#include "Libraries/UXMLHierarchicalWriter.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TXMLDOMNodeList, TObjectList)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMNamedNodeMap, TObjectList)
VT_IMPLEMENT_CLASS(TXMLDOMNode, TNonRefCountedObject)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMAttribute, TXMLDOMNode)
VT_IMPLEMENT_CLASS(TXMLDOMCharacterData, TXMLDOMNode)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMText, TXMLDOMCharacterData)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMCDATASection, TXMLDOMCharacterData)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMComment, TXMLDOMCharacterData)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMEntityReference, TXMLDOMNode)
VT_IMPLEMENT_CLASS(TXMLDOMEntityNotation, TXMLDOMNode)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMEntity, TXMLDOMEntityNotation)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMNotation, TXMLDOMEntityNotation)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMProcessingInstruction, TXMLDOMNode)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMDocumentDecl, TXMLDOMProcessingInstruction)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMElement, TXMLDOMNode)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMDocumentFragment, TXMLDOMNode)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMDocumentType, TXMLDOMNode)
VT_IMPLEMENT_CLASS_CREATE(TXMLDOMDocument, TXMLDOMNode)

namespace {

bool IsBlank(Char c) { return c == 0 || c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }
bool IsControl(Char c) { return c >= 1 && c <= 32; }

String TrimControl(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && IsControl(s[b])) ++b;
  while (e > b && IsControl(s[e - 1])) --e;
  return String(s.substr(b, e - b));
}

String TrimLeftControl(StringView s) {
  size_t b = 0;
  while (b < s.size() && IsControl(s[b])) ++b;
  return String(s.substr(b));
}

bool IsExactly(const TXMLDOMNode* node, TClass c) { return node && node->ClassType() == c; }
bool IsTextNode(const TXMLDOMNode* node) { return dynamic_cast<const TXMLDOMText*>(node) != nullptr; }

String NotClosedMessage(const String& name) { return Format(u"Element \"%s\" not closed", {name}); }

// The 1-based position of the next c at or after from, or 0.
int FindFrom(const TStringIterator& it, Char c, int from) {
  if (from < 1) from = 1;
  if (from > it.Length) return 0;
  const size_t p = it.Data.find(c, static_cast<size_t>(from - 1));
  return p == String::npos ? 0 : static_cast<int>(p) + 1;
}

// True when the '<' at position p opens an element: not an end tag, a comment, a CDATA section
// or a processing instruction.
bool OpensElementAt(const TStringIterator& it, int p) {
  if (it.CharAt(p) != u'<') return false;
  const Char next = it.CharAt(p + 1);
  if (next == 0 || next == u'/' || next == u'?') return false;
  const StringView rest = StringView(it.Data).substr(static_cast<size_t>(p - 1));
  return !rest.starts_with(u"<!--") && !rest.starts_with(u"<![CDATA[");
}

// The position after the blanks at the cursor.
int EndOfBlanks(const TStringIterator& it) {
  int p = it.Position;
  while (p <= it.Length && IsBlank(it.CharAt(p))) ++p;
  return p;
}

// The element nesting of the parse running on this thread.
thread_local int tParseDepth = 0;

struct TDepthGuard {
  TDepthGuard() { ++tParseDepth; }
  ~TDepthGuard() { --tParseDepth; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;
};

void WriteQuoted(TBlockStringStream& s, Char quote, const String& literal) {
  s.WriteChar(quote);
  s.WriteString(literal);
  s.WriteChar(quote);
}

// A quoted literal of the internal subset: the quote recorded, the literal up to the next same
// quote, what follows with leading control characters removed left in rest. False (and
// "erreur de syntaxe" recorded) when rest begins with neither quote.
bool ReadLiteral(TXMLDOMNode* node, String& rest, String& literal, Char& quote) {
  if (rest.empty() || (rest[0] != u'"' && rest[0] != u'\'')) {
    node->ParseError(u"erreur de syntaxe");
    return false;
  }
  quote = rest[0];
  const size_t close = rest.find(quote, 1);
  if (close == String::npos) {
    literal = rest.substr(1);
    rest.clear();
  } else {
    literal = rest.substr(1, close - 1);
    rest = TrimLeftControl(StringView(rest).substr(close + 1));
  }
  return true;
}

// Splits "name rest": the name up to the first blank or '>', the rest after that character with
// leading control characters removed.
void SplitNameAndRest(StringView text, String& name, String& rest) {
  size_t p = 0;
  while (p < text.size() && !IsBlank(text[p]) && text[p] != u'>') ++p;
  name = String(text.substr(0, p));
  rest = p < text.size() ? TrimLeftControl(text.substr(p + 1)) : String();
}

}  // namespace

// ---- the generic walks ------------------------------------------------------------------------

// Walks that the node kinds share. None recurses (the others keep a stack of their own), so the
// depth of a tree never costs call stack.
struct TXMLDOMWalker {
  // Frees the nodes of a detached child list and all their descendants; the list is freed too.
  // It runs in destructors, so it allocates nothing (a stack of the nodes to visit could fail to
  // grow when memory runs out, and end the process): each child is taken out of its list and
  // entered with its parent link set to the node it came from, which leads back up once the child
  // is freed, childless.
  static void FreeList(TXMLDOMNodeList*& list) {
    if (!list) return;
    TXMLDOMNodeList* top = list;
    list = nullptr;
    while (top->Count() > 0) {
      TXMLDOMNode* node = top->Item(top->Count() - 1);
      top->Delete(top->Count() - 1);
      if (node) node->FParent = nullptr;
      while (node) {
        TXMLDOMNodeList* children = node->ExistingChildNodes();
        const int last = children ? children->Count() - 1 : -1;
        if (last >= 0) {
          TXMLDOMNode* child = children->Item(last);
          children->Delete(last);
          if (child) {
            child->FParent = node;
            node = child;
          }
          continue;
        }
        TXMLDOMNode* up = node->FParent;
        delete node;
        node = up;
      }
    }
    delete top;
  }

  static TXMLDOMNodeList* Children(const TXMLDOMNode* n) { return n->ExistingChildNodes(); }

  static int DepthBelowDocument(const TXMLDOMNode* node) {
    int depth = 0;
    for (const TXMLDOMNode* p = node->FParent; p && !dynamic_cast<const TXMLDOMDocument*>(p); p = p->FParent) ++depth;
    return depth;
  }

  static void WriteXML(TXMLDOMNode* root, TBlockStringStream& stream) {
    struct Frame {
      TXMLDOMNode* Node;
      TXMLWriteState State;
      int Next;
    };
    const bool indent = root->FOwner && root->FOwner->Indent();
    std::vector<Frame> stack;
    stack.push_back({root, {&stream, indent, IsTextNode(root->PreviousSibling()), DepthBelowDocument(root)}, -1});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.Next < 0) {
        f.Node->WriteXMLStart(f.State);
        f.Next = 0;
      }
      TXMLDOMNodeList* list = f.Node->ExistingChildNodes();
      if (list && f.Next < list->Count()) {
        const int i = f.Next++;
        TXMLDOMNode* child = list->Item(i);
        const bool afterText = i > 0 && IsTextNode(list->Item(i - 1));
        // The document's own children are at depth 0; below it each level adds one.
        const int depth = dynamic_cast<TXMLDOMDocument*>(f.Node) ? 0 : f.State.Depth + 1;
        const TXMLWriteState state{&stream, indent, afterText, depth};
        stack.push_back({child, state, -1});
        continue;
      }
      f.Node->WriteXMLEnd(f.State);
      stack.pop_back();
    }
  }

  // Pre-order walk: visit(node) for the root and each descendant in document order.
  template <class Visit>
  static void PreOrder(TXMLDOMNode* root, Visit&& visit) {
    std::vector<std::pair<TXMLDOMNode*, int>> stack;
    visit(root);
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      TXMLDOMNodeList* list = node->ExistingChildNodes();
      if (list && next < list->Count()) {
        TXMLDOMNode* child = list->Item(next++);
        visit(child);
        stack.emplace_back(child, 0);
      } else {
        stack.pop_back();
      }
    }
  }

  // Gives the node, everything below it and their attributes to `owner`: a node moved into a
  // tree, or copied into it from another document, belongs wholly to that tree's document.
  static void SetOwner(TXMLDOMNode* root, TXMLDOMDocument* owner) {
    // The parser appends childless nodes: no walk for them.
    if (!root->HasChildNodes()) return root->SetOwnerDocument(owner);
    PreOrder(root, [owner](TXMLDOMNode* n) { n->SetOwnerDocument(owner); });
  }

  // A copy refused half-way (memory, a stray node among the attributes) is freed with what it
  // had taken.
  static TXMLDOMNode* CloneShallow(const TXMLDOMNode* source, bool deep) {
    TClass c = source->ClassType();
    VT_ASSERT(c->Create);
    std::unique_ptr<TXMLDOMNode> copy(static_cast<TXMLDOMNode*>(c->Create()));
    if (!dynamic_cast<TXMLDOMDocument*>(copy.get())) copy->FOwner = source->FOwner;
    copy->FNodeName = source->FNodeName;
    source->CopyKindTo(copy.get(), deep);
    return copy.release();
  }

  static TXMLDOMNode* Clone(TXMLDOMNode* source, bool deep) {
    TXMLDOMNode* root = CloneShallow(source, deep);
    if (!deep) return root;
    try {
      std::vector<std::pair<TXMLDOMNode*, TXMLDOMNode*>> stack{{source, root}};
      while (!stack.empty()) {
        auto [from, to] = stack.back();
        stack.pop_back();
        TXMLDOMNodeList* list = from->ExistingChildNodes();
        if (!list) continue;
        for (int i = 0; i < list->Count(); ++i) {
          TXMLDOMNode* child = list->Item(i);
          TXMLDOMNode* copy = CloneShallow(child, true);
          try {
            to->AppendChild(copy);
          } catch (...) {
            // Listed already (its parent set) it goes with the root; else it is freed here.
            if (copy->FParent != to) delete copy;
            throw;
          }
          stack.emplace_back(child, copy);
        }
      }
    } catch (...) {
      delete root;
      throw;
    }
    return root;
  }
};

// ---- lists ------------------------------------------------------------------------------------

TXMLDOMNode* TXMLDOMNodeList::Item(int index) const { return static_cast<TXMLDOMNode*>(Items(index)); }

TXMLDOMNode* TXMLDOMNamedNodeMap::Item(int index) const { return static_cast<TXMLDOMNode*>(Items(index)); }

TXMLDOMNode* TXMLDOMNamedNodeMap::GetNamedItem(StringView name) const {
  for (int i = 0; i < Count(); ++i)
    if (Item(i)->NodeName() == name) return Item(i);
  return nullptr;
}

TXMLDOMNode* TXMLDOMNamedNodeMap::SetNamedItem(TXMLDOMNode* node) {
  if (!dynamic_cast<TXMLDOMAttribute*>(node)) throw EXMLDOMError(u"SetNamedItem arg must be an attribute node");
  TXMLDOMNode* existing = GetNamedItem(node->NodeName());
  if (existing == node) return node;
  if (existing) {
    Remove(existing);
    delete existing;
  }
  Add(node);
  return node;
}

// ---- TXMLWriteState ---------------------------------------------------------------------------

void TXMLWriteState::WriteIndent() const {
  if (!Indent || AfterText) return;
  if (Stream->Size() > 0) Stream->WriteString(u"\r\n");
  for (int i = 0; i < Depth; ++i) Stream->WriteChar(u'\t');
}

// ---- TXMLDOMNode ------------------------------------------------------------------------------

void TXMLDOMNode::WriteXML(TBlockStringStream& stream) { TXMLDOMWalker::WriteXML(this, stream); }

namespace {

// The declared entities of one document type by name, for the references of the texts written in
// one pass (a search of the declarations per reference cost the references times the entities).
// A pass changes no node, so what it found stays true until it ends.
class TEntityFinder {
 public:
  TXMLDOMNode* Find(TXMLDOMNamedNodeMap* entities, StringView name) {
    if (entities->Count() < 16) return entities->GetNamedItem(name);
    if (entities != FEntities) {
      FEntities = entities;
      FByName.clear();
      for (int i = 0; i < entities->Count(); ++i) FByName.emplace(entities->Item(i)->NodeName(), entities->Item(i));
    }
    const auto found = FByName.find(name);
    return found == FByName.end() ? nullptr : found->second;
  }

 private:
  TXMLDOMNamedNodeMap* FEntities = nullptr;
  std::unordered_map<StringView, TXMLDOMNode*> FByName;  // the first entity of each name
};

// The finder of the WriteText pass running on this thread, if any.
thread_local TEntityFinder* tPassEntities = nullptr;

}  // namespace

void TXMLDOMNode::WriteText(TBlockStringStream& stream) {
  TEntityFinder entities;
  TEntityFinder* const outer = std::exchange(tPassEntities, &entities);
  const TScopeExit restore([outer] { tPassEntities = outer; });
  TXMLDOMWalker::PreOrder(this, [&stream](TXMLDOMNode* n) { n->WriteOwnText(stream); });
}

void TXMLDOMNode::Process(const TXMLDOMNodeAction& processAction) {
  TXMLDOMWalker::PreOrder(this, [&processAction](TXMLDOMNode* n) { processAction(n); });
}

TXMLDOMNode* TXMLDOMNode::CloneNode(bool deep) { return TXMLDOMWalker::Clone(this, deep); }

String TXMLDOMNode::XML() {
  TBlockStringStream stream;
  WriteXML(stream);
  return stream.ToString();
}

void TXMLDOMNode::ParseError(const String& message) {
  if (FOwner)
    FOwner->ParseErrors()->Add(message);
  else
    throw EParserError(message);
}

TXMLDOMNamedNodeMap* TXMLDOMNode::Attributes() {
  VT_ASSERT_MSG(false, u"incorrect call Attributes Unavailable on this node :" + ClassName());
  return nullptr;
}

bool TXMLDOMNode::HasChildNodes() const {
  const TXMLDOMNodeList* list = ExistingChildNodes();
  return list && list->Count() > 0;
}

TXMLDOMNode* TXMLDOMNode::LastChild() {
  TXMLDOMNodeList* list = ExistingChildNodes();
  return list && list->Count() > 0 ? list->Item(list->Count() - 1) : nullptr;
}

TXMLDOMNode* TXMLDOMNode::PreviousSibling() const {
  if (!FParent) return nullptr;
  const TXMLDOMNodeList* list = FParent->ExistingChildNodes();
  const int i = list ? list->IndexOf(this) : -1;
  return i > 0 ? list->Item(i - 1) : nullptr;
}

TXMLDOMNodeList* TXMLDOMNode::CheckedChildList(TXMLDOMNode* newChild, const char16_t* operation) {
  TXMLDOMNodeList* list = ChildNodes();
  if (!list) throw EXMLDOMError(Format(u"%s.%s : this node has no child nodes", {ClassName(), operation}));
  if (!newChild) throw EXMLDOMError(Format(u"%s.%s : no node given", {ClassName(), operation}));
  if (newChild->FParent)
    throw EXMLDOMError(Format(u"%s.%s : the node is the child of another node", {ClassName(), operation}));
  // A detached node can only be an ancestor of the receiver when it is the root of its tree, and
  // then it has children: childless nodes (everything the parser adds) need no walk up.
  bool cycle = newChild == this;
  if (!cycle && newChild->HasChildNodes())
    for (const TXMLDOMNode* p = FParent; p && !cycle; p = p->FParent) cycle = p == newChild;
  if (cycle) throw EXMLDOMError(Format(u"%s.%s : a node cannot contain itself", {ClassName(), operation}));
  return list;
}

void TXMLDOMNode::Adopt(TXMLDOMNode* newChild) {
  newChild->FParent = this;
  TXMLDOMWalker::SetOwner(newChild, FOwner);
}

TXMLDOMNode* TXMLDOMNode::AppendChild(TXMLDOMNode* newChild) {
  TXMLDOMNodeList* list = CheckedChildList(newChild, u"AppendChild");
  list->Add(newChild);
  Adopt(newChild);
  return newChild;
}

TXMLDOMNode* TXMLDOMNode::InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  TXMLDOMNodeList* list = CheckedChildList(newChild, u"InsertBefore");
  const int i = refChild ? list->IndexOf(refChild) : -1;
  if (i < 0)
    list->Add(newChild);
  else
    list->Insert(i, newChild);
  Adopt(newChild);
  return newChild;
}

TXMLDOMNode* TXMLDOMNode::InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  TXMLDOMNodeList* list = CheckedChildList(newChild, u"InsertAfter");
  const int i = refChild ? list->IndexOf(refChild) : -1;
  if (i < 0)
    list->Add(newChild);
  else
    list->Insert(i + 1, newChild);
  Adopt(newChild);
  return newChild;
}

TXMLDOMNode* TXMLDOMNode::ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) {
  if (!newChild) return RemoveChild(oldChild);
  TXMLDOMNodeList* list = CheckedChildList(newChild, u"ReplaceChild");
  const int i = oldChild ? list->IndexOf(oldChild) : -1;
  Adopt(newChild);
  if (i < 0) {
    list->Add(newChild);
    return nullptr;
  }
  list->SetItems(i, newChild);
  oldChild->FParent = nullptr;
  return oldChild;
}

TXMLDOMNode* TXMLDOMNode::RemoveChild(TXMLDOMNode* childNode) {
  TXMLDOMNodeList* list = ExistingChildNodes();
  if (!list || !childNode) return nullptr;
  const int i = list->IndexOf(childNode);
  if (i < 0) return nullptr;
  list->Delete(i);
  childNode->FParent = nullptr;
  return childNode;
}

// ---- TXMLDOMAttribute -------------------------------------------------------------------------

void TXMLDOMAttribute::ParseNode(TStringIterator& it, TXMLParseOptions options) {
  (void)options;
  it.SkipControlChars();
  // The name runs up to '=', '/', '>', space, CR or LF (a TAB belongs to it).
  const int start = it.Position;
  int p = start;
  Char stop = 0;
  for (; p <= it.Length; ++p) {
    const Char c = it.CharAt(p);
    if (c == u'=' || c == u'/' || c == u'>' || c == u' ' || c == u'\r' || c == u'\n') {
      stop = c;
      break;
    }
  }
  FNodeName = it.Copy(start, p - start);
  const bool stopFound = p <= it.Length;
  it.Position = stopFound ? p + 1 : it.Length + 1;
  if (stop == u' ' || stop == u'\r' || stop == u'\n') {
    it.SkipControlChars();
    if (it.CurrentChar() == u'=') it.Next();
  }
  if (it.PreviousChar() == u'=' && it.Position > start) {
    it.SkipControlChars();
    const Char quote = it.CurrentChar();
    if (quote == u'"' || quote == u'\'') {
      const int close = FindFrom(it, quote, it.Position + 1);
      const int end = close ? close : it.Length + 1;
      FValue = it.Copy(it.Position + 1, end - it.Position - 1);
      it.Position = close ? close + 1 : it.Length + 1;
    } else {
      ParseError(u"Attribute not enclosed in quotes");
      const int from = it.Position;
      while (it.Position <= it.Length) {
        const Char c = it.CurrentChar();
        if (c == 0 || IsControl(c) || c == u'/' || c == u'>') break;
        it.Next();
      }
      FValue = it.Copy(from, it.Position - from);
    }
  } else {
    ParseError(u"Attribute missing value assignment");
    FValue.clear();
    // The '/' or '>' that ended the name is seen again by the element. At the end of the text
    // there is nothing to see again (and stepping back would read the same name forever).
    if (stopFound) it.Prev();
  }
}

void TXMLDOMAttribute::WriteXMLStart(const TXMLWriteState& state) {
  TBlockStringStream& s = *state.Stream;
  s.WriteString(FNodeName);
  s.WriteChar(u'=');
  WriteQuoted(s, FValue.find(u'"') != String::npos ? u'\'' : u'"', FValue);
}

void TXMLDOMAttribute::WriteOwnText(TBlockStringStream& stream) {
  if (FValue.empty()) return;
  if (stream.Size() > 0) stream.WriteString(u"\r\n");
  WriteDecodedText(FOwner, stream, FValue);
}

void TXMLDOMAttribute::CopyKindTo(TXMLDOMNode* copy, bool) const { static_cast<TXMLDOMAttribute*>(copy)->FValue = FValue; }

// ---- character data ---------------------------------------------------------------------------

void TXMLDOMCharacterData::CopyKindTo(TXMLDOMNode* copy, bool) const {
  static_cast<TXMLDOMCharacterData*>(copy)->FValue = FValue;
}

void TXMLDOMText::ParseNode(TStringIterator& it, TXMLParseOptions options) {
  const int lt = FindFrom(it, u'<', it.Position);
  const int end = lt ? lt : it.Length + 1;
  FValue = it.Copy(it.Position, end - it.Position);
  it.Position = end;
  // Blanks between a text and the element that follows it separate the two words (mixed content:
  // "Accès <b>refusé</b>"): they stay.
  if (!(options & XMLParseOptionBit(poPreserveSpace)) && !OpensElementAt(it, end)) {
    size_t e = FValue.size();
    while (e > 0 && IsBlank(FValue[e - 1])) --e;
    FValue.resize(e);
  }
}

String TXMLDOMText::GetData() const {
  return FValue.find(u'&') != String::npos ? DecodeXMLEntities(FValue) : FValue;
}

void TXMLDOMText::WriteToHierarchicalWriter(THierarchicalWriter* aWriter) { aWriter->SetValue(FValue); }

void TXMLDOMText::WriteXMLStart(const TXMLWriteState& state) { state.Stream->WriteString(FValue); }

void TXMLDOMText::WriteOwnText(TBlockStringStream& stream) {
  if (stream.Size() > 0) stream.WriteString(u"\r\n");
  WriteDecodedText(FOwner, stream, FValue);
}

void TXMLDOMCDATASection::ParseNode(TStringIterator& it, TXMLParseOptions) { FValue = it.CollectUpTo(u"]]>", 9, 3); }

void TXMLDOMCDATASection::WriteToHierarchicalWriter(THierarchicalWriter* aWriter) {
  if (auto* xml = dynamic_cast<TXMLHierarchicalWriter*>(aWriter)) xml->SetCDATA(FValue);
}

void TXMLDOMCDATASection::WriteXMLStart(const TXMLWriteState& state) {
  state.WriteIndent();
  state.Stream->WriteStrings(u"<![CDATA[", FValue, u"]]>");
}

void TXMLDOMCDATASection::WriteOwnText(TBlockStringStream& stream) {
  if (stream.Size() > 0) stream.WriteString(u"\r\n");
  WriteDecodedText(FOwner, stream, FValue);
}

void TXMLDOMComment::ParseNode(TStringIterator& it, TXMLParseOptions) { FValue = it.CollectUpTo(u"-->", 4, 3); }

void TXMLDOMComment::WriteXMLStart(const TXMLWriteState& state) {
  state.WriteIndent();
  state.Stream->WriteStrings(u"<!--", FValue, u"-->");
}

// ---- entity reference, entity, notation --------------------------------------------------------

void TXMLDOMEntityReference::ParseNode(TStringIterator& it, TXMLParseOptions) {
  FNodeName = it.CollectUpTo(u';', 1, 1);
}

void TXMLDOMEntityReference::WriteXMLStart(const TXMLWriteState& state) {
  state.Stream->WriteStrings(u"&", FNodeName, u";");
}

void TXMLDOMEntityNotation::CopyKindTo(TXMLDOMNode* copy, bool) const {
  auto* c = static_cast<TXMLDOMEntityNotation*>(copy);
  c->FPublicID = FPublicID;
  c->FSystemID = FSystemID;
  c->FSysChar = FSysChar;
  c->FpubChar = FpubChar;
}

void TXMLDOMEntity::ParseNode(TStringIterator& it, TXMLParseOptions) {
  String text = it.CollectUpTo(u'>', 9, 0);
  if (!text.empty() && text[0] == u'%') {
    FPE = true;
    text = TrimLeftControl(StringView(text).substr(1));
  }
  String rest;
  SplitNameAndRest(text, FNodeName, rest);
  bool ok;
  if (rest.starts_with(u"SYSTEM ")) {
    rest = TrimLeftControl(StringView(rest).substr(7));
    ok = ReadLiteral(this, rest, FSystemID, FSysChar);
  } else if (rest.starts_with(u"PUBLIC ")) {
    rest = TrimLeftControl(StringView(rest).substr(7));
    ok = ReadLiteral(this, rest, FPublicID, FpubChar) && ReadLiteral(this, rest, FSystemID, FSysChar);
  } else {
    ok = ReadLiteral(this, rest, FValue, FValChar);
  }
  if (ok && rest.starts_with(u"NDATA ")) {
    const String word = TrimLeftControl(StringView(rest).substr(6));
    size_t p = 0;
    while (p < word.size() && !IsBlank(word[p]) && word[p] != u'>') ++p;
    FNotationName = word.substr(0, p);
    if (FPE) ParseError(u"erreur de syntaxe !ENTITY NDATA must not be present in PE entity");
  }
}

void TXMLDOMEntity::WriteXMLStart(const TXMLWriteState& state) {
  TBlockStringStream& s = *state.Stream;
  state.WriteIndent();
  s.WriteString(u"<!ENTITY ");
  if (FPE) s.WriteString(u"% ");
  s.WriteString(FNodeName);
  s.WriteChar(u' ');
  if (!FValue.empty()) {
    WriteQuoted(s, FValChar, FValue);
    s.WriteChar(u'>');
    return;
  }
  if (!FPublicID.empty()) {
    s.WriteString(u"PUBLIC ");
    WriteQuoted(s, FpubChar, FPublicID);
    s.WriteChar(u' ');
    WriteQuoted(s, FSysChar, FSystemID);
  } else {
    s.WriteString(u"SYSTEM ");
    WriteQuoted(s, FSysChar, FSystemID);
  }
  if (!FNotationName.empty()) s.WriteStrings(u" NDATA ", FNotationName, u"");
  s.WriteChar(u'>');
}

void TXMLDOMEntity::CopyKindTo(TXMLDOMNode* copy, bool deep) const {
  TXMLDOMEntityNotation::CopyKindTo(copy, deep);
  auto* c = static_cast<TXMLDOMEntity*>(copy);
  c->FValue = FValue;
  c->FNotationName = FNotationName;
  c->FValChar = FValChar;
  c->FPE = FPE;
}

void TXMLDOMNotation::ParseNode(TStringIterator& it, TXMLParseOptions) {
  const String text = it.CollectUpTo(u'>', 11, 1);
  String rest;
  SplitNameAndRest(text, FNodeName, rest);
  if (rest.starts_with(u"SYSTEM ")) {
    rest = TrimLeftControl(StringView(rest).substr(7));
    ReadLiteral(this, rest, FSystemID, FSysChar);
  } else if (rest.starts_with(u"PUBLIC ")) {
    rest = TrimLeftControl(StringView(rest).substr(7));
    if (ReadLiteral(this, rest, FPublicID, FpubChar) && !rest.empty()) ReadLiteral(this, rest, FSystemID, FSysChar);
  } else {
    ParseError(u"erreur de syntaxe !NOTATION");
  }
}

void TXMLDOMNotation::WriteXMLStart(const TXMLWriteState& state) {
  TBlockStringStream& s = *state.Stream;
  state.WriteIndent();
  s.WriteStrings(u"<!NOTATION ", FNodeName, u" ");
  if (!FPublicID.empty()) {
    s.WriteString(u"PUBLIC ");
    WriteQuoted(s, FpubChar, FPublicID);
    if (!FSystemID.empty()) {
      s.WriteChar(u' ');
      WriteQuoted(s, FSysChar, FSystemID);
    }
  } else {
    s.WriteString(u"SYSTEM ");
    WriteQuoted(s, FSysChar, FSystemID);
  }
  s.WriteChar(u'>');
}

// ---- processing instruction and document declaration -----------------------------------------

void TXMLDOMProcessingInstruction::ParseNode(TStringIterator& it, TXMLParseOptions) {
  const String text = it.CollectUpTo(u"?>", 2, 2);
  size_t blank = 0;
  while (blank < text.size() && !IsBlank(text[blank])) ++blank;
  if (blank == text.size()) {
    FTarget.clear();
    FValue = text;
  } else {
    FTarget = text.substr(0, blank);
    FValue = TrimLeftControl(StringView(text).substr(blank + 1));
  }
}

void TXMLDOMProcessingInstruction::WriteXMLStart(const TXMLWriteState& state) {
  state.WriteIndent();
  TBlockStringStream& s = *state.Stream;
  s.WriteStrings(u"<?", FTarget, u" ");
  s.WriteStrings(FValue, u"?>", u"");
}

void TXMLDOMProcessingInstruction::CopyKindTo(TXMLDOMNode* copy, bool) const {
  auto* c = static_cast<TXMLDOMProcessingInstruction*>(copy);
  c->FValue = FValue;
  c->FTarget = FTarget;
}

TXMLDOMDocumentDecl::TXMLDOMDocumentDecl() { FTarget = u"xml"; }

void TXMLDOMDocumentDecl::ParseNode(TStringIterator& it, TXMLParseOptions options) {
  TXMLDOMProcessingInstruction::ParseNode(it, options);
  FTarget = u"xml";
  String rest = TrimControl(FValue);
  // keyword, optional control characters, '=', optional control characters, a quoted value.
  auto readPair = [&rest](StringView keyword, String& value, Char& quote) {
    if (!rest.starts_with(keyword)) return false;
    size_t p = keyword.size();
    while (p < rest.size() && IsControl(rest[p])) ++p;
    if (p >= rest.size() || rest[p] != u'=') return false;
    ++p;
    while (p < rest.size() && IsControl(rest[p])) ++p;
    if (p >= rest.size() || (rest[p] != u'"' && rest[p] != u'\'')) return false;
    quote = rest[p];
    const size_t close = rest.find(quote, p + 1);
    if (close == String::npos) return false;
    value = rest.substr(p + 1, close - p - 1);
    rest = TrimLeftControl(StringView(rest).substr(close + 1));
    return true;
  };
  bool valid = readPair(u"version", FVersionNum, FVnChar);
  if (valid && rest.starts_with(u"encoding")) valid = readPair(u"encoding", FEncoding, FEnChar);
  if (valid && !rest.empty()) valid = readPair(u"standalone", FStandalone, FSdChar);
  if (!valid) ParseError(u"invalid document declaration");
}

void TXMLDOMDocumentDecl::WriteXMLStart(const TXMLWriteState& state) {
  TBlockStringStream& s = *state.Stream;
  s.WriteStrings(u"<?", FTarget, u" version=");
  WriteQuoted(s, FVnChar, FVersionNum);
  if (!FEncoding.empty()) {
    s.WriteString(u" encoding=");
    WriteQuoted(s, FEnChar, FEncoding);
  }
  if (!FStandalone.empty()) {
    s.WriteString(u" standalone=");
    WriteQuoted(s, FSdChar, FStandalone);
  }
  s.WriteString(u"?>\r\n");
}

void TXMLDOMDocumentDecl::CopyKindTo(TXMLDOMNode* copy, bool deep) const {
  TXMLDOMProcessingInstruction::CopyKindTo(copy, deep);
  auto* c = static_cast<TXMLDOMDocumentDecl*>(copy);
  c->FVersionNum = FVersionNum;
  c->FEncoding = FEncoding;
  c->FStandalone = FStandalone;
  c->FVnChar = FVnChar;
  c->FEnChar = FEnChar;
  c->FSdChar = FSdChar;
}

// ---- element ----------------------------------------------------------------------------------

TXMLDOMElement::~TXMLDOMElement() {
  if (FAttributes) {
    FAttributes->Clean();
    delete FAttributes;
  }
  TXMLDOMWalker::FreeList(FChildNodes);
}

TXMLDOMNodeList* TXMLDOMElement::ChildNodes() {
  if (!FChildNodes) FChildNodes = new TXMLDOMNodeList();
  return FChildNodes;
}

TXMLDOMNamedNodeMap* TXMLDOMElement::Attributes() {
  if (!FAttributes) FAttributes = new TXMLDOMNamedNodeMap();
  return FAttributes;
}

TXMLDOMElement* TXMLDOMElement::LastChildElement() {
  if (!FChildNodes) return nullptr;
  for (int i = FChildNodes->Count() - 1; i >= 0; --i)
    if (IsExactly(FChildNodes->Item(i), TXMLDOMElement::StaticClass()))
      return static_cast<TXMLDOMElement*>(FChildNodes->Item(i));
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::PreviousElement() const {
  if (!FParent) return nullptr;
  const TXMLDOMNodeList* list = TXMLDOMWalker::Children(FParent);
  for (int i = list ? list->IndexOf(this) - 1 : -1; i >= 0; --i)
    if (IsExactly(list->Item(i), TXMLDOMElement::StaticClass())) return static_cast<TXMLDOMElement*>(list->Item(i));
  return nullptr;
}

void TXMLDOMElement::ParseNode(TStringIterator& it, TXMLParseOptions options) {
  it.SkipUpTo(u'<');
  const int start = it.Position + 1;
  int p = start;
  while (!IsBlank(it.CharAt(p)) && it.CharAt(p) != u'/' && it.CharAt(p) != u'>') ++p;
  if (p == start) {
    ParseError(u"Element must be named");
    it.Position = start;
    it.SkipUpTo(u'>');
    return;
  }
  // A second top-level element's tag is parsed into the document element, which keeps its name.
  if (FNodeName.empty()) FNodeName = it.Copy(start, p - start);
  it.Position = p;
  if (it.CurrentChar() != u'/' && it.CurrentChar() != u'>') {
    for (;;) {
      const Char c = it.CurrentChar();
      if (c == 0 || c == u'/' || c == u'>') break;
      if (c == u'\t' || c == u'\n' || c == u'\r' || c == u' ') {
        it.Next();
        continue;
      }
      auto* attribute = new TXMLDOMAttribute();
      attribute->FOwner = FOwner;
      Attributes()->Add(attribute);
      const int before = it.Position;
      attribute->ParseNode(it, options);
      if (attribute->FNodeName == u"xml:space") {
        if (attribute->Value() == u"preserve")
          options |= XMLParseOptionBit(poPreserveSpace);
        else
          options &= static_cast<TXMLParseOptions>(~XMLParseOptionBit(poPreserveSpace));
      }
      if (it.Position == before) it.Next();  // never read the same character twice
    }
  }
  bool empty = false;
  if (it.CurrentChar() == u'/') {
    it.Next();
    empty = true;
  }
  if (it.CurrentChar() != u'>') {
    ParseError(u"Unfinished element");
    it.SkipUpTo(u'>');
    return;
  }
  it.Next();
  if (!empty) ParseContent(it, options);
}

void TXMLDOMElement::ParseContent(TStringIterator& it, TXMLParseOptions options) {
  const bool preserve = (options & XMLParseOptionBit(poPreserveSpace)) != 0;
  while (!it.Eof()) {
    const Char c = it.CurrentChar();
    if (preserve && c == 0) {
      it.Next();
      continue;
    }
    if (!preserve && IsBlank(c)) {
      // Blanks between an element and the text after it belong to that text: they separate the
      // two. Other blanks are skipped, the whole run at once.
      const int end = EndOfBlanks(it);
      const bool textFollows = end <= it.Length && it.CharAt(end) != u'<';
      if (!textFollows || !dynamic_cast<TXMLDOMElement*>(LastChild())) {
        it.Position = end;
        continue;
      }
    }
    TXMLDOMNode* child;
    if (c != u'<') {
      child = new TXMLDOMText();
    } else if (it.Position == it.Length) {
      ParseError(NotClosedMessage(FNodeName));
      it.Position = it.Length + 1;
      return;
    } else if (it.NextChar() == u'/') {
      // The end tag: ours when the name follows "</" and ends there.
      const int after = it.Position + 2 + Length(FNodeName);
      if (it.SubEquals(2, FNodeName) && (IsBlank(it.CharAt(after)) || it.CharAt(after) == u'>')) {
        it.Position = after;
        it.SkipUpTo(u'>');
        it.Next();
        return;
      }
      // An ancestor's: this element stays open and the enclosing one sees the same end tag.
      if (FParent && FOwner) FOwner->FReParentList->Add(this);
      ParseError(NotClosedMessage(FNodeName));
      return;
    } else if (it.SubEquals(0, u"<!--")) {
      child = new TXMLDOMComment();
    } else if (it.SubEquals(0, u"<![CDATA[")) {
      child = new TXMLDOMCDATASection();
    } else if (it.NextChar() == u'?') {
      child = new TXMLDOMProcessingInstruction();
    } else {
      if (tParseDepth >= kMaxXMLNestingDepth) {
        ParseError(NotClosedMessage(FNodeName));
        it.Position = it.Length + 1;
        return;
      }
      child = new TXMLDOMElement();
    }
    AppendChild(child);
    const int before = it.Position;
    if (auto* element = dynamic_cast<TXMLDOMElement*>(child)) {
      TDepthGuard depth;
      element->ParseNode(it, options);
    } else {
      child->ParseNode(it, options);
    }
    if (it.Position <= before) it.Position = before + 1;  // no child may leave the cursor behind
  }
}

void TXMLDOMElement::WriteXMLStart(const TXMLWriteState& state) {
  TBlockStringStream& s = *state.Stream;
  state.WriteIndent();
  s.WriteChar(u'<');
  s.WriteString(FNodeName);
  if (FAttributes)
    for (int i = 0; i < FAttributes->Count(); ++i) {
      s.WriteChar(u' ');
      FAttributes->Item(i)->WriteXMLStart(state);
    }
  s.WriteString(HasChildNodes() ? StringView(u">") : StringView(u"/>"));
}

void TXMLDOMElement::WriteXMLEnd(const TXMLWriteState& state) {
  if (!HasChildNodes() || FDoNotCloseOnExport) return;
  if (!IsTextNode(LastChild())) state.WriteIndent();
  state.Stream->WriteStrings(u"</", FNodeName, u">");
}

void TXMLDOMElement::SetOwnerDocument(TXMLDOMDocument* owner) {
  FOwner = owner;
  if (FAttributes)
    for (int i = 0; i < FAttributes->Count(); ++i) FAttributes->Item(i)->FOwner = owner;
}

void TXMLDOMElement::CopyKindTo(TXMLDOMNode* copy, bool) const {
  if (!FAttributes) return;
  // The copy holds what setting each attribute in turn by name (SetNamedItem) leaves: the last
  // attribute of each name, in the order of the source. One map of the names finds them, where one
  // search of the copy per attribute cost n^2/2 comparisons.
  std::unordered_map<StringView, int> last;
  for (int i = 0; i < FAttributes->Count(); ++i) {
    TXMLDOMNode* attribute = FAttributes->Item(i);
    if (!dynamic_cast<TXMLDOMAttribute*>(attribute)) throw EXMLDOMError(u"SetNamedItem arg must be an attribute node");
    last[attribute->NodeName()] = i;
  }
  TXMLDOMNamedNodeMap* target = static_cast<TXMLDOMElement*>(copy)->Attributes();
  for (int i = 0; i < FAttributes->Count(); ++i) {
    TXMLDOMNode* attribute = FAttributes->Item(i);
    if (last[attribute->NodeName()] != i) continue;
    std::unique_ptr<TXMLDOMNode> kept(attribute->CloneNode(false));
    target->Add(kept.get());  // a refused growth of the map leaves the copy to be freed here
    kept.release();
  }
}

void TXMLDOMElement::WriteToHierarchicalWriter(THierarchicalWriter* aWriter) {
  struct Frame {
    TXMLDOMElement* Element;
    THierarchicalWriter* Writer;
    int Next;
  };
  auto open = [](TXMLDOMElement* e, THierarchicalWriter* parent) {
    THierarchicalWriter* w = parent->AddChild(e->FNodeName, String());
    if (e->FAttributes)
      for (int i = 0; i < e->FAttributes->Count(); ++i) {
        TXMLDOMNode* a = e->FAttributes->Item(i);
        w->SetAttribute(a->NodeName(), a->GetNodeValue());
      }
    return w;
  };
  std::vector<Frame> stack{{this, open(this, aWriter), 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.Element->FChildNodes || f.Next >= f.Element->FChildNodes->Count()) {
      stack.pop_back();
      continue;
    }
    TXMLDOMNode* child = f.Element->FChildNodes->Item(f.Next++);
    if (auto* e = dynamic_cast<TXMLDOMElement*>(child)) {
      THierarchicalWriter* w = open(e, f.Writer);
      stack.push_back({e, w, 0});
    } else {
      child->WriteToHierarchicalWriter(f.Writer);
    }
  }
}

// ---- fragment ---------------------------------------------------------------------------------

TXMLDOMDocumentFragment::~TXMLDOMDocumentFragment() { TXMLDOMWalker::FreeList(FChildNodes); }

void TXMLDOMDocumentFragment::ParseNode(TStringIterator&, TXMLParseOptions) {
  VT_ASSERT_MSG(false, u"document Fragment must not be parsed");
}

TXMLDOMNodeList* TXMLDOMDocumentFragment::ChildNodes() {
  if (!FChildNodes) FChildNodes = new TXMLDOMNodeList();
  return FChildNodes;
}

// ---- document type ----------------------------------------------------------------------------

TXMLDOMDocumentType::TXMLDOMDocumentType() : FDTDContent(NewXStringList()) {}

TXMLDOMDocumentType::~TXMLDOMDocumentType() {
  for (int i = 0; i < FDTDContent->Count(); ++i) delete FDTDContent->Objects(i);
  delete FDTDContent;
  delete FEntities;   // refers to nodes of the subset
  delete FNotations;
}

TXMLDOMNamedNodeMap* TXMLDOMDocumentType::Entities() {
  if (!FEntities) FEntities = new TXMLDOMNamedNodeMap();
  return FEntities;
}

TXMLDOMNamedNodeMap* TXMLDOMDocumentType::Notations() {
  if (!FNotations) FNotations = new TXMLDOMNamedNodeMap();
  return FNotations;
}

void TXMLDOMDocumentType::SetOwnerDocument(TXMLDOMDocument* owner) {
  FOwner = owner;
  for (int i = 0; i < FDTDContent->Count(); ++i)
    if (auto* node = static_cast<TXMLDOMNode*>(FDTDContent->Objects(i))) TXMLDOMWalker::SetOwner(node, owner);
}

void TXMLDOMDocumentType::AddSubsetNode(TXMLDOMNode* node) {
  FDTDContent->AddObject(String(), node);
  // Listed so that text content can resolve references to the declared entities.
  if (dynamic_cast<TXMLDOMEntity*>(node)) Entities()->Add(node);
  if (dynamic_cast<TXMLDOMNotation*>(node)) Notations()->Add(node);
}

void TXMLDOMDocumentType::ParseNode(TStringIterator& it, TXMLParseOptions options) {
  // The header runs from after "<!DOCTYPE " to the first '>', or to a '[' before it.
  const int start = it.Position + 10;
  int p = start;
  while (p <= it.Length && it.CharAt(p) != u'>' && it.CharAt(p) != u'[') ++p;
  const String header = it.Copy(start, p - start);
  const bool subset = it.CharAt(p) == u'[';
  it.Position = p <= it.Length ? p + 1 : it.Length + 1;
  size_t blank = 0;
  while (blank < header.size() && !IsBlank(header[blank])) ++blank;
  FNodeName = header.substr(0, blank);
  FAdditionnalDecl = blank < header.size() ? header.substr(blank + 1) : String();
  if (subset) {
    // Blanks before the '[' belong to no part.
    size_t e = FAdditionnalDecl.size();
    while (e > 0 && IsBlank(FAdditionnalDecl[e - 1])) --e;
    FAdditionnalDecl.resize(e);
  }
  if (FNodeName.empty()) {
    FNodeName = FAdditionnalDecl;
    FAdditionnalDecl.clear();
  }
  if (subset) ParseInternalSubset(it, options);
}

void TXMLDOMDocumentType::ParseInternalSubset(TStringIterator& it, TXMLParseOptions options) {
  while (!it.Eof()) {
    const Char c = it.CurrentChar();
    if (IsBlank(c)) {
      it.Next();
      continue;
    }
    if (c == u']') {
      // The end of the subset, then the document type's own '>'.
      it.Next();
      it.SkipControlChars();
      if (it.CurrentChar() == u'>') it.Next();
      return;
    }
    if (c != u'<') {
      // Stray text (a parameter-entity reference, say) up to the next item or the end.
      ParseError(u"Erreur de syntaxe dans la dtd");
      while (!it.Eof() && it.CurrentChar() != u'<' && it.CurrentChar() != u']') it.Next();
      continue;
    }
    // One item: to "-->" for a comment, "?>" for a processing instruction, else to the next '>'.
    const int from = it.Position;
    String piece;
    if (it.SubEquals(0, u"<!--"))
      piece = u"<!--" + it.CollectUpTo(u"-->", 4, 0);
    else if (it.SubEquals(0, u"<?"))
      piece = u"<?" + it.CollectUpTo(u"?>", 2, 0);
    else
      piece = it.CollectUpTo(u'>', 0, 0);
    if (it.Position <= from) it.Position = from + 1;
    TXMLDOMNode* node = nullptr;
    if ((piece.starts_with(u"<!ELEMENT ") || piece.starts_with(u"<!ATTLIST "))) {
      const bool closed = piece.ends_with(u'>');
      FDTDContent->Add(piece.substr(1, piece.size() - (closed ? 2 : 1)));
      continue;
    }
    if (piece.starts_with(u"<!ENTITY "))
      node = new TXMLDOMEntity();
    else if (piece.starts_with(u"<!NOTATION "))
      node = new TXMLDOMNotation();
    else if (piece.starts_with(u"<!--"))
      node = new TXMLDOMComment();
    else if (piece.starts_with(u"<?"))
      node = new TXMLDOMProcessingInstruction();
    if (!node) {
      ParseError(u"Erreur de syntaxe dans la dtd");
      continue;
    }
    node->FOwner = FOwner;
    AddSubsetNode(node);
    TStringIterator own(piece);
    node->ParseNode(own, options);
  }
}

void TXMLDOMDocumentType::WriteXMLStart(const TXMLWriteState& state) {
  TBlockStringStream& s = *state.Stream;
  state.WriteIndent();
  s.WriteStrings(u"<!DOCTYPE ", FNodeName, u"");
  if (!FAdditionnalDecl.empty()) s.WriteStrings(u" ", FAdditionnalDecl, u"");
  if (FDTDContent->Count() == 0) {
    s.WriteChar(u'>');
    return;
  }
  s.WriteString(u" [");
  for (int i = 0; i < FDTDContent->Count(); ++i) {
    if (auto* node = static_cast<TXMLDOMNode*>(FDTDContent->Objects(i))) {
      node->WriteXML(s);
    } else {
      state.WriteIndent();
      if (state.Indent) s.WriteString(u"   ");
      s.WriteStrings(u"<", FDTDContent->Strings(i), u">");
    }
  }
  s.WriteString(u"]>");
}

void TXMLDOMDocumentType::CopyKindTo(TXMLDOMNode* copy, bool deep) const {
  auto* c = static_cast<TXMLDOMDocumentType*>(copy);
  c->FAdditionnalDecl = FAdditionnalDecl;
  if (!deep) return;
  for (int i = 0; i < FDTDContent->Count(); ++i) {
    if (auto* node = static_cast<TXMLDOMNode*>(FDTDContent->Objects(i))) {
      TXMLDOMNode* item = node->CloneNode(true);
      TXMLDOMWalker::SetOwner(item, c->FOwner);
      c->AddSubsetNode(item);
    } else {
      c->FDTDContent->Add(FDTDContent->Strings(i));
    }
  }
}

// ---- document ---------------------------------------------------------------------------------

TXMLDOMDocument::TXMLDOMDocument()
    : FUnclosedTags(NewXStringList()), FParseErrors(NewXStringList()), FReParentList(TObjectList::CreateShared()) {
  FOwner = this;
}

TXMLDOMDocument::~TXMLDOMDocument() {
  FDocType = nullptr;
  FDocumentElement = nullptr;
  TXMLDOMWalker::FreeList(FChildNodes);
  delete FReParentList;
  delete FParseErrors;
  delete FUnclosedTags;
}

TStrings* TXMLDOMDocument::UnClosedTags() const { return FUnclosedTags; }
TStrings* TXMLDOMDocument::ParseErrors() const { return FParseErrors; }

TXMLDOMNodeList* TXMLDOMDocument::ChildNodes() {
  if (!FChildNodes) FChildNodes = new TXMLDOMNodeList();
  return FChildNodes;
}

void TXMLDOMDocument::Clear() {
  FDocType = nullptr;
  FDocumentElement = nullptr;
  FReParentList->Clear();
  TXMLDOMWalker::FreeList(FChildNodes);
  FParseErrors->Clear();
}

void TXMLDOMDocument::LoadXML(const String& aString) {
  if (FLoadedEncoding.Encoding == setUnknown) {
    FLoadedEncoding.BytesPerChar = 2;
    FLoadedEncoding.Encoding = setUnicode;
    FLoadedEncoding.BOM.clear();
    FLoadedEncoding.BigEndian = false;
    FLoadedEncoding.Charset = u"utf-16";
  }
  Clear();
  TStringIterator it(aString);
  ParseNode(it, FDefaultParseOptions);
}

void TXMLDOMDocument::Register(TXMLDOMNode* node) {
  if (IsExactly(node, TXMLDOMElement::StaticClass())) {
    if (FDocumentElement)
      ParseError(u"Only one root element allowed per document");
    else
      FDocumentElement = static_cast<TXMLDOMElement*>(node);
  } else if (IsExactly(node, TXMLDOMDocumentType::StaticClass())) {
    if (FDocType)
      ParseError(u"Only one doctype node allowed per document");
    else
      FDocType = static_cast<TXMLDOMDocumentType*>(node);
  }
}

void TXMLDOMDocument::Forget(TXMLDOMNode* node) {
  if (node && node == FDocumentElement) FDocumentElement = nullptr;
  if (node && node == FDocType) FDocType = nullptr;
}

TXMLDOMNode* TXMLDOMDocument::AppendChild(TXMLDOMNode* newChild) {
  CheckedChildList(newChild, u"AppendChild");
  Register(newChild);
  return TXMLDOMNode::AppendChild(newChild);
}

TXMLDOMNode* TXMLDOMDocument::InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckedChildList(newChild, u"InsertBefore");
  Register(newChild);
  return TXMLDOMNode::InsertBefore(newChild, refChild);
}

TXMLDOMNode* TXMLDOMDocument::InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckedChildList(newChild, u"InsertAfter");
  Register(newChild);
  return TXMLDOMNode::InsertAfter(newChild, refChild);
}

TXMLDOMNode* TXMLDOMDocument::ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) {
  if (!newChild) return RemoveChild(oldChild);
  CheckedChildList(newChild, u"ReplaceChild");
  if (oldChild && ChildNodes()->IndexOf(oldChild) >= 0) Forget(oldChild);
  Register(newChild);
  return TXMLDOMNode::ReplaceChild(newChild, oldChild);
}

TXMLDOMNode* TXMLDOMDocument::RemoveChild(TXMLDOMNode* childNode) {
  TXMLDOMNode* removed = TXMLDOMNode::RemoveChild(childNode);
  Forget(removed);
  return removed;
}

void TXMLDOMDocument::Process(const TXMLDOMNodeAction& processAction) {
  if (FDocumentElement) FDocumentElement->Process(processAction);
}

void TXMLDOMDocument::ParseNode(TStringIterator& it, TXMLParseOptions options) {
  FParseErrors->Clear();
  FReParentList->Clear();
  tParseDepth = 0;
  while (!it.Eof()) {
    if (IsBlank(it.CurrentChar())) {
      it.Next();
      continue;
    }
    // The piece up to and including the next '>' decides what follows.
    const int start = it.Position;
    const int gt = FindFrom(it, u'>', start);
    const int end = gt ? gt : it.Length;
    const StringView piece = StringView(it.Data).substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1));
    it.Position = end + 1;
    TXMLDOMNode* node = nullptr;
    if (piece.starts_with(u"<?xml ")) {
      node = new TXMLDOMDocumentDecl();
    } else if (piece.starts_with(u"<?")) {
      node = new TXMLDOMProcessingInstruction();
    } else if (piece.starts_with(u"<!--")) {
      node = new TXMLDOMComment();
    } else if (piece.starts_with(u"<!DOCTYPE ")) {
      node = new TXMLDOMDocumentType();
    } else if (piece[0] != u'<') {
      for (Char c : piece)
        if (!IsBlank(c)) {
          ParseError(u"Malformed document");
          break;
        }
      continue;
    } else if (piece.starts_with(u"</")) {
      ParseError(u"Unexpected element end tag");
      continue;
    } else {
      node = new TXMLDOMElement();
    }
    it.Position = start;
    AppendChild(node);
    // A second document type or root element stays an empty top-level node; what follows is
    // parsed into the first one.
    TXMLDOMNode* target = node;
    if (dynamic_cast<TXMLDOMDocumentType*>(node)) target = FDocType;
    if (IsExactly(node, TXMLDOMElement::StaticClass())) {
      target = FDocumentElement;
      TDepthGuard depth;
      target->ParseNode(it, options);
    } else {
      target->ParseNode(it, options);
    }
    if (it.Position <= start) it.Position = end + 1;
  }
  if (!FDocumentElement && ChildNodes()->Count() > 0) ParseError(u"No root element");
  if (!FDontRaiseParseError) {
    if (FParseErrors->Count() > 0) throw EParserError(FParseErrors->Text());
    return;
  }
  ReParentUnclosedElements();
}

// Each unclosed element, the last listed first, hands its element children (in their order) to
// its parent, just after itself; its other children stay. An element listed again has nothing left
// to hand on: no element child ever comes back to it. The moves run on linked copies of the child
// lists they touch, written back once at the end, so the pass costs the nodes of those lists and
// not, as one RemoveChild and InsertAfter per child would, their lengths once per moved child.
void TXMLDOMDocument::ReParentUnclosedElements() {
  struct TLinks {
    TXMLDOMNode* Prev = nullptr;
    TXMLDOMNode* Next = nullptr;
  };
  struct TChain {
    TXMLDOMNode* First = nullptr;
    TXMLDOMNode* Last = nullptr;
  };
  std::unordered_map<TXMLDOMNode*, TLinks> links;
  std::unordered_map<TXMLDOMNode*, TChain> chains;  // by parent; references stay valid as it grows
  std::vector<TXMLDOMNode*> parents;                // the keys of chains, to write back
  const auto chainOf = [&](TXMLDOMNode* parent) -> TChain& {
    const auto [found, added] = chains.try_emplace(parent);
    TChain& chain = found->second;
    if (!added) return chain;
    parents.push_back(parent);
    const TXMLDOMNodeList* list = parent->ExistingChildNodes();
    for (int k = 0, n = list ? list->Count() : 0; k < n; ++k) {
      TXMLDOMNode* node = list->Item(k);
      links[node] = {chain.Last, nullptr};
      if (chain.Last)
        links[chain.Last].Next = node;
      else
        chain.First = node;
      chain.Last = node;
    }
    return chain;
  };
  const auto unlink = [&](TChain& chain, TXMLDOMNode* node) {
    TLinks& l = links[node];
    (l.Prev ? links[l.Prev].Next : chain.First) = l.Next;
    (l.Next ? links[l.Next].Prev : chain.Last) = l.Prev;
  };
  const auto linkAfter = [&](TChain& chain, TXMLDOMNode* node, TXMLDOMNode* ref) {
    TLinks& r = links[ref];
    links[node] = {ref, r.Next};
    (r.Next ? links[r.Next].Prev : chain.Last) = node;
    r.Next = node;
  };

  std::unordered_set<TXMLDOMElement*> done;
  std::vector<TXMLDOMNode*> moved;
  for (int i = FReParentList->Count() - 1; i >= 0; --i) {
    auto* element = static_cast<TXMLDOMElement*>(FReParentList->Items(i));
    if (!element->FParent) continue;
    if (FUnclosedTags->IndexOf(LowerCase(element->FNodeName)) >= 0) {
      element->FDoNotCloseOnExport = true;
      continue;
    }
    if (!element->FChildNodes || !done.insert(element).second) continue;
    TXMLDOMNode* parent = element->FParent;
    TChain& from = chainOf(element);
    TChain& to = chainOf(parent);
    moved.clear();
    TXMLDOMNode* after = element;
    for (TXMLDOMNode* child = from.First; child;) {
      TXMLDOMNode* next = links[child].Next;
      if (IsExactly(child, TXMLDOMElement::StaticClass())) {
        unlink(from, child);
        linkAfter(to, child, after);
        after = child;
        child->FParent = parent;
        if (child->FOwner != parent->FOwner) TXMLDOMWalker::SetOwner(child, parent->FOwner);
        moved.push_back(child);
      }
      child = next;
    }
    // A document's new children are checked as top-level nodes, the last one first.
    if (parent == this)
      for (auto m = moved.rbegin(); m != moved.rend(); ++m) Register(*m);
  }
  for (TXMLDOMNode* parent : parents) {
    TXMLDOMNodeList* list = parent->ExistingChildNodes();
    list->ClearKeepCapacity();
    for (TXMLDOMNode* node = chains[parent].First; node; node = links[node].Next) list->Add(node);
  }
}

// ---- text content -----------------------------------------------------------------------------

void WriteDecodedText(TXMLDOMDocument* document, TBlockStringStream& stream, StringView text) {
  // The pass's finder, or one of this text's own outside a pass (made at the first reference).
  TEntityFinder* entities = nullptr;
  std::optional<TEntityFinder> ownEntities;
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find(u'&', i);
    if (amp == StringView::npos) {
      stream.WriteString(text.substr(i));
      return;
    }
    stream.WriteString(text.substr(i, amp - i));
    const size_t semi = text.find(u';', amp + 1);
    if (semi == StringView::npos) {
      stream.WriteString(text.substr(amp));
      return;
    }
    const StringView name = text.substr(amp + 1, semi - amp - 1);
    i = semi + 1;
    if (name.empty()) {
      stream.WriteString(u"&;");
      continue;
    }
    if (name == u"lt") {
      stream.WriteChar(u'<');
      continue;
    }
    if (name == u"gt") {
      stream.WriteChar(u'>');
      continue;
    }
    if (name == u"amp") {
      stream.WriteChar(u'&');
      continue;
    }
    if (name == u"apos") {
      stream.WriteChar(u'\'');
      continue;
    }
    if (name == u"quot") {
      stream.WriteChar(u'"');
      continue;
    }
    if (name[0] == u'#') {
      // The character reference through the entity decoder's number rules (surrogate pairs
      // above U+FFFF, nothing for 0 or an invalid number).
      const String reference = u"&" + String(name) + u";";
      const String decoded = DecodeXMLEntities(reference);
      if (decoded != reference) {
        stream.WriteString(decoded);
        continue;
      }
    }
    TXMLDOMDocumentType* docType = document ? document->DocType() : nullptr;
    if (docType && !entities) entities = tPassEntities ? tPassEntities : &ownEntities.emplace();
    TXMLDOMNode* entity = docType ? entities->Find(docType->Entities(), name) : nullptr;
    const String value = entity ? entity->GetNodeValue() : String();
    stream.WriteString(value.empty() ? StringView(u"&;") : StringView(value));
  }
}

}  // namespace vt
