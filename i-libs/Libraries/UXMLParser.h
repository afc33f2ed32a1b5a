// UXMLParser: the in-memory XML document model and its forgiving parser. A tree of nodes of fifteen
// kinds is rooted in a TXMLDOMDocument; LoadXML builds it from a text, the DOM-style child
// operations change it, and it is written back as XML text (XML, optionally indented), as its plain
// text content (WriteText) or into a hierarchical writer. The text editor reformats XML with it:
// errors collected instead of raised (DontRaiseParseError), LoadXML, Indent, XML.
//
// The parser does not validate, process namespaces or expand entities: values keep their source
// form, literals remember their quote characters so that output repeats them, and problems are
// recorded as messages while the parse goes on (repairing HTML-like unclosed tags). Each node kind
// parses itself (ParseNode) from a string-iterator cursor.
//
// Ownership: a node owns its children and, for an element, its attributes; the document owns its
// top-level nodes. Nodes returned by RemoveChild and ReplaceChild belong to the caller. Freeing,
// writing, cloning and walking a tree use explicit stacks, so a deep tree cannot exhaust the call
// stack; the parser stops nesting at kMaxXMLNestingDepth elements. A document and its nodes
// belong to one thread.
#pragma once

#include <functional>

#include "Libraries/UCharsetConvert.h"
#include "Libraries/UStringIterator.h"
#include "platform/rtl/StringsBase.h"
#include "Libraries/XLists.h"

namespace vt {

class TBlockStringStream;
class THierarchicalWriter;
class TXStringList;
class TXMLDOMNode;
class TXMLDOMDocument;
class TXMLDOMElement;
class TXMLDOMDocumentType;

VT_EXCEPTION(EXMLDOMError, Exception);
VT_EXCEPTION(EParserError, Exception);

enum TXMLParseOption : uint8_t { poPreserveSpace };
// A set of TXMLParseOption: bit n stands for the option of ordinal n.
using TXMLParseOptions = uint8_t;
constexpr TXMLParseOptions XMLParseOptionBit(TXMLParseOption o) { return static_cast<TXMLParseOptions>(1u << o); }

// Deepest element nesting the parser builds. An element met deeper records
// "Element "%s" not closed" for its parent and ends the parse; the tree built so far stays.
constexpr int kMaxXMLNestingDepth = 4096;

using TXMLDOMNodeAction = std::function<void(TXMLDOMNode* node)>;

// The child list of an element, a fragment or a document. It owns its nodes (their parent frees
// them); the list itself never frees anything.
class TXMLDOMNodeList : public TObjectList {
  VT_CLASS(TXMLDOMNodeList, TObjectList)
 public:
  TXMLDOMNode* Item(int index) const;
};

// The attributes of an element (owned by the element), or the entities and notations a document
// type lists (owned by its internal subset).
class TXMLDOMNamedNodeMap : public TObjectList {
  VT_CLASS(TXMLDOMNamedNodeMap, TObjectList)
 public:
  TXMLDOMNode* Item(int index) const;
  // The first item of that node name (case-sensitive), or nil.
  TXMLDOMNode* GetNamedItem(StringView name) const;
  // Puts an attribute node into the map: an item of the same name that is another object is
  // removed and freed and node appended; the node itself already there changes nothing.
  // EXMLDOMError "SetNamedItem arg must be an attribute node" for any other kind of node.
  TXMLDOMNode* SetNamedItem(TXMLDOMNode* node);
};

// State of one WriteXML pass for the node being written (see WriteIndent).
struct TXMLWriteState {
  TBlockStringStream* Stream;
  bool Indent;         // the owner document's Indent
  bool AfterText;      // the node's previous sibling is a text node
  int Depth;           // ancestors between the node and the document
  // Nothing without Indent or after a text sibling; else CR LF (unless the stream is still empty)
  // and one TAB per ancestor between the node and the document.
  void WriteIndent() const;
};

class TXMLDOMNode : public TNonRefCountedObject {
  VT_CLASS(TXMLDOMNode, TNonRefCountedObject)
 public:
  TXMLDOMNode() = default;
  ~TXMLDOMNode() override = default;
  TXMLDOMNode(const TXMLDOMNode&) = delete;
  TXMLDOMNode& operator=(const TXMLDOMNode&) = delete;

  // Reads the node from the cursor (the parser's entry for each kind).
  virtual void ParseNode(TStringIterator& iter, TXMLParseOptions options) = 0;
  // The node in XML form (the whole subtree).
  virtual void WriteXML(TBlockStringStream& stream);
  // The plain text content: attribute values, texts and CDATA sections, each after a CR LF when
  // the stream is not empty, with references resolved.
  virtual void WriteText(TBlockStringStream& stream);
  virtual void SetNodeValue(const String& value) { (void)value; }
  virtual String GetNodeValue() const { return String(); }
  // Child operations of the kinds with a child list (element, fragment, document); on other kinds
  // they raise EXMLDOMError, except RemoveChild which answers nil. newChild must be a detached
  // node (no parent) and neither the receiver nor one of its ancestors (EXMLDOMError).
  virtual TXMLDOMNode* InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild);
  virtual TXMLDOMNode* InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild);
  // Nil newChild: RemoveChild(oldChild). oldChild not a child: newChild appended, nil returned.
  // Otherwise newChild takes oldChild's place and oldChild (detached, not freed) is returned.
  virtual TXMLDOMNode* ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild);
  // The detached node (not freed), or nil when it is not a child.
  virtual TXMLDOMNode* RemoveChild(TXMLDOMNode* childNode);
  virtual TXMLDOMNode* AppendChild(TXMLDOMNode* newChild);
  virtual bool HasChildNodes() const;
  // A new node of the same class, owner and name, without parent; deep also copies the subtree.
  // The caller owns it.
  virtual TXMLDOMNode* CloneNode(bool deep);
  virtual void WriteToHierarchicalWriter(THierarchicalWriter* aWriter) { (void)aWriter; }
  virtual int NodeType() const = 0;
  // The child list (created at first use), or nil for the kinds without one.
  virtual TXMLDOMNodeList* ChildNodes() { return nullptr; }
  // Fails an assertion except on elements.
  virtual TXMLDOMNamedNodeMap* Attributes();
  // Calls processAction with this node, then with every descendant in document order.
  virtual void Process(const TXMLDOMNodeAction& processAction);

  const String& NodeName() const { return FNodeName; }
  String NodeValue() const { return GetNodeValue(); }
  TXMLDOMNode* ParentNode() const { return FParent; }
  TXMLDOMDocument* OwnerDocument() const { return FOwner; }
  TXMLDOMNode* LastChild();
  TXMLDOMNode* PreviousSibling() const;
  // WriteXML into a block string stream, read back as text.
  String XML();

  // Records a parse problem in the owner document's ParseErrors; without an owner document it
  // raises EParserError with the message.
  void ParseError(const String& message);

 protected:
  friend class TXMLDOMDocument;
  friend class TXMLDOMElement;
  friend class TXMLDOMDocumentType;
  friend struct TXMLDOMWalker;

  // The child list when it exists (never creates it).
  virtual TXMLDOMNodeList* ExistingChildNodes() const { return nullptr; }
  // What this node writes before and after its children.
  virtual void WriteXMLStart(const TXMLWriteState& state) = 0;
  virtual void WriteXMLEnd(const TXMLWriteState& state) { (void)state; }
  // What this node itself writes as text (its children are walked by WriteText).
  virtual void WriteOwnText(TBlockStringStream& stream) { (void)stream; }
  // Copies the parts of its kind into a new node of its class (CloneNode has set name and owner).
  virtual void CopyKindTo(TXMLDOMNode* copy, bool deep) const { (void)copy; (void)deep; }
  // Gives this node and the parts of its kind (an element's attributes, a document type's internal
  // subset) to `owner`; the children are the walk's to give (Adopt gives the whole subtree).
  virtual void SetOwnerDocument(TXMLDOMDocument* owner) { FOwner = owner; }
  // Refuses (EXMLDOMError) a child that cannot be inserted here; gives the receiver's child list.
  TXMLDOMNodeList* CheckedChildList(TXMLDOMNode* newChild, const char16_t* operation);
  void Adopt(TXMLDOMNode* newChild);

  TXMLDOMDocument* FOwner = nullptr;
  TXMLDOMNode* FParent = nullptr;
  String FNodeName;
};

class TXMLDOMAttribute : public TXMLDOMNode {
  VT_CLASS(TXMLDOMAttribute, TXMLDOMNode)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  void SetNodeValue(const String& value) override { FValue = value; }
  String GetNodeValue() const override { return FValue; }
  int NodeType() const override { return 2; }
  const String& Name() const { return FNodeName; }
  void SetName(const String& name) { FNodeName = name; }
  const String& Value() const { return FValue; }
  void SetValue(const String& value) { FValue = value; }

 protected:
  // name="value", or name='value' when the value holds a double quote; the value raw.
  void WriteXMLStart(const TXMLWriteState& state) override;
  void WriteOwnText(TBlockStringStream& stream) override;
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  String FValue;
};

class TXMLDOMCharacterData : public TXMLDOMNode {
  VT_CLASS(TXMLDOMCharacterData, TXMLDOMNode)
 public:
  void SetNodeValue(const String& value) override { FValue = value; }
  String GetNodeValue() const override { return FValue; }
  virtual String GetData() const { return FValue; }
  virtual void SetData(const String& value) { FValue = value; }
  String Data() const { return GetData(); }

 protected:
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  String FValue;
};

class TXMLDOMText : public TXMLDOMCharacterData {
  VT_CLASS(TXMLDOMText, TXMLDOMCharacterData)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 3; }
  // The value with its entities decoded when it holds a '&' (NodeValue stays raw).
  String GetData() const override;
  // Sets the writer's value to the raw value.
  void WriteToHierarchicalWriter(THierarchicalWriter* aWriter) override;

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
  void WriteOwnText(TBlockStringStream& stream) override;
};

class TXMLDOMCDATASection : public TXMLDOMCharacterData {
  VT_CLASS(TXMLDOMCDATASection, TXMLDOMCharacterData)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 4; }
  // SetCDATA on a TXMLHierarchicalWriter; nothing on other writers.
  void WriteToHierarchicalWriter(THierarchicalWriter* aWriter) override;

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
  void WriteOwnText(TBlockStringStream& stream) override;
};

class TXMLDOMComment : public TXMLDOMCharacterData {
  VT_CLASS(TXMLDOMComment, TXMLDOMCharacterData)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 8; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
};

class TXMLDOMEntityReference : public TXMLDOMNode {
  VT_CLASS(TXMLDOMEntityReference, TXMLDOMNode)
 public:
  // The name between the character at the cursor and the next ';'.
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 5; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
};

class TXMLDOMEntityNotation : public TXMLDOMNode {
  VT_CLASS(TXMLDOMEntityNotation, TXMLDOMNode)
 public:
  const String& PublicId() const { return FPublicID; }
  const String& SystemId() const { return FSystemID; }
  Char PublicQuote() const { return FpubChar; }
  Char SystemQuote() const { return FSysChar; }

 protected:
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  String FPublicID;
  String FSystemID;
  Char FSysChar = u'"';
  Char FpubChar = u'"';
};

class TXMLDOMEntity : public TXMLDOMEntityNotation {
  VT_CLASS(TXMLDOMEntity, TXMLDOMEntityNotation)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  void SetNodeValue(const String& value) override { FValue = value; }
  String GetNodeValue() const override { return FValue; }
  int NodeType() const override { return 6; }
  const String& NotationName() const { return FNotationName; }
  Char ValueQuote() const { return FValChar; }
  bool IsParameterEntity() const { return FPE; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  String FValue;
  String FNotationName;
  Char FValChar = u'"';
  bool FPE = false;
};

class TXMLDOMNotation : public TXMLDOMEntityNotation {
  VT_CLASS(TXMLDOMNotation, TXMLDOMEntityNotation)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 12; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
};

class TXMLDOMProcessingInstruction : public TXMLDOMNode {
  VT_CLASS(TXMLDOMProcessingInstruction, TXMLDOMNode)
 public:
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  void SetNodeValue(const String& value) override { FValue = value; }
  String GetNodeValue() const override { return FValue; }
  int NodeType() const override { return 7; }
  const String& Target() const { return FTarget; }
  String Data() const { return FValue; }
  void SetData(const String& value) { FValue = value; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  String FValue;
  String FTarget;
};

// The "<?xml version=... ?>" declaration.
class TXMLDOMDocumentDecl : public TXMLDOMProcessingInstruction {
  VT_CLASS(TXMLDOMDocumentDecl, TXMLDOMProcessingInstruction)
 public:
  TXMLDOMDocumentDecl();
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  const String& VersionNum() const { return FVersionNum; }
  const String& Encoding() const { return FEncoding; }
  const String& Standalone() const { return FStandalone; }
  Char VersionQuote() const { return FVnChar; }
  Char EncodingQuote() const { return FEnChar; }
  Char StandaloneQuote() const { return FSdChar; }
  void SetVersionNum(const String& v) { FVersionNum = v; }
  void SetEncoding(const String& v) { FEncoding = v; }
  void SetStandalone(const String& v) { FStandalone = v; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  String FVersionNum;
  String FEncoding;
  String FStandalone;
  Char FVnChar = u'"';
  Char FEnChar = u'"';
  Char FSdChar = u'"';
};

class TXMLDOMElement : public TXMLDOMNode {
  VT_CLASS(TXMLDOMElement, TXMLDOMNode)
 public:
  ~TXMLDOMElement() override;
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 1; }
  TXMLDOMNodeList* ChildNodes() override;
  TXMLDOMNamedNodeMap* Attributes() override;
  // A child named after the element, with each attribute (raw name and value, in map order) and
  // then each child node written into it.
  void WriteToHierarchicalWriter(THierarchicalWriter* aWriter) override;

  const String& TagName() const { return FNodeName; }
  void SetTagName(const String& name) { FNodeName = name; }
  // The last child of exactly this class, or nil.
  TXMLDOMElement* LastChildElement();
  // The nearest preceding sibling of exactly this class, or nil.
  TXMLDOMElement* PreviousElement() const;
  // Written without end tag (set by the parser's repair for tags listed in UnClosedTags).
  bool DoNotCloseOnExport() const { return FDoNotCloseOnExport; }
  void SetDoNotCloseOnExport(bool v) { FDoNotCloseOnExport = v; }

 protected:
  TXMLDOMNodeList* ExistingChildNodes() const override { return FChildNodes; }
  void WriteXMLStart(const TXMLWriteState& state) override;
  void WriteXMLEnd(const TXMLWriteState& state) override;
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  // The element and its attributes.
  void SetOwnerDocument(TXMLDOMDocument* owner) override;

 private:
  friend class TXMLDOMDocument;
  void ParseContent(TStringIterator& iter, TXMLParseOptions options);
  TXMLDOMNamedNodeMap* FAttributes = nullptr;
  TXMLDOMNodeList* FChildNodes = nullptr;
  bool FDoNotCloseOnExport = false;
};

class TXMLDOMDocumentFragment : public TXMLDOMNode {
  VT_CLASS(TXMLDOMDocumentFragment, TXMLDOMNode)
 public:
  ~TXMLDOMDocumentFragment() override;
  // Fails an assertion: a fragment is never parsed.
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 11; }
  TXMLDOMNodeList* ChildNodes() override;

 protected:
  TXMLDOMNodeList* ExistingChildNodes() const override { return FChildNodes; }
  void WriteXMLStart(const TXMLWriteState& state) override { (void)state; }

 private:
  TXMLDOMNodeList* FChildNodes = nullptr;
};

class TXMLDOMDocumentType : public TXMLDOMNode {
  VT_CLASS(TXMLDOMDocumentType, TXMLDOMNode)
 public:
  TXMLDOMDocumentType();
  ~TXMLDOMDocumentType() override;
  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 10; }
  // The entities and notations of the internal subset (created at first use; they refer to the
  // nodes of DTDContent).
  TXMLDOMNamedNodeMap* Entities();
  TXMLDOMNamedNodeMap* Notations();
  // The internal subset in order: a declaration text (element or attribute-list declaration
  // without its '<' and '>') with no object, or a node (entity, notation, comment, processing
  // instruction) as the item's object with an empty text. Owns the nodes.
  TXStringList* DTDContent() const { return FDTDContent; }
  const String& AdditionalDecl() const { return FAdditionnalDecl; }
  void SetAdditionalDecl(const String& v) { FAdditionnalDecl = v; }

 protected:
  void WriteXMLStart(const TXMLWriteState& state) override;
  void CopyKindTo(TXMLDOMNode* copy, bool deep) const override;
  void SetOwnerDocument(TXMLDOMDocument* owner) override;

 private:
  void ParseInternalSubset(TStringIterator& iter, TXMLParseOptions options);
  void AddSubsetNode(TXMLDOMNode* node);
  TXMLDOMNamedNodeMap* FEntities = nullptr;
  TXMLDOMNamedNodeMap* FNotations = nullptr;
  TXStringList* FDTDContent = nullptr;
  String FAdditionnalDecl;
};

class TXMLDOMDocument : public TXMLDOMNode {
  VT_CLASS(TXMLDOMDocument, TXMLDOMNode)
 public:
  TXMLDOMDocument();
  ~TXMLDOMDocument() override;

  // Clears the document and parses the text with DefaultParseOptions. Unless DontRaiseParseError
  // is set, recorded problems raise EParserError with every message followed by CR LF; the tree
  // built so far stays either way.
  void LoadXML(const String& aString);
  // Drops DocType and DocumentElement, frees every top-level node and empties ParseErrors.
  void Clear();

  void ParseNode(TStringIterator& iter, TXMLParseOptions options) override;
  int NodeType() const override { return 9; }
  TXMLDOMNodeList* ChildNodes() override;
  // These also register the document element and the document type (a second one records
  // "Only one root element allowed per document" / "Only one doctype node allowed per document"
  // and is added all the same).
  TXMLDOMNode* InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) override;
  TXMLDOMNode* InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) override;
  TXMLDOMNode* ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) override;
  TXMLDOMNode* RemoveChild(TXMLDOMNode* childNode) override;
  TXMLDOMNode* AppendChild(TXMLDOMNode* newChild) override;
  // Walks the document element only (nothing without one).
  void Process(const TXMLDOMNodeAction& processAction) override;

  bool Indent() const { return FIndent; }
  void SetIndent(bool v) { FIndent = v; }
  bool DontRaiseParseError() const { return FDontRaiseParseError; }
  void SetDontRaiseParseError(bool v) { FDontRaiseParseError = v; }
  // Names (lower case) of elements that may stay without end tag.
  TStrings* UnClosedTags() const;
  TStrings* ParseErrors() const;
  TXMLDOMElement* DocumentElement() const { return FDocumentElement; }
  TXMLDOMElement* Root() const { return FDocumentElement; }
  TXMLDOMDocumentType* DocType() const { return FDocType; }
  TXMLParseOptions DefaultParseOptions() const { return FDefaultParseOptions; }
  void SetDefaultParseOptions(TXMLParseOptions v) { FDefaultParseOptions = v; }
  const TStringEncoding& LoadedEncoding() const { return FLoadedEncoding; }

 protected:
  TXMLDOMNodeList* ExistingChildNodes() const override { return FChildNodes; }
  void WriteXMLStart(const TXMLWriteState& state) override { (void)state; }

 private:
  friend class TXMLDOMElement;
  void Register(TXMLDOMNode* node);
  void Forget(TXMLDOMNode* node);
  void ReParentUnclosedElements();
  TXMLDOMDocumentType* FDocType = nullptr;
  TXMLDOMElement* FDocumentElement = nullptr;
  bool FIndent = false;
  bool FDontRaiseParseError = false;
  TXMLDOMNodeList* FChildNodes = nullptr;
  TXStringList* FUnclosedTags = nullptr;
  TXStringList* FParseErrors = nullptr;
  TObjectList* FReParentList = nullptr;
  TStringEncoding FLoadedEncoding;
  TXMLParseOptions FDefaultParseOptions = 0;
};

// Copies text into the stream with each reference from '&' to the next ';' resolved: lt, gt, amp,
// apos and quot (exact case), "&#xH;" and "&#N;" of a non-zero value; an empty name gives "&;";
// any other name the value of the document type's entity of that name, or "&;" when there is
// none (or it is empty). Text after a '&' without a later ';' is copied unchanged.
void WriteDecodedText(TXMLDOMDocument* document, TBlockStringStream& stream, StringView text);

}  // namespace vt
