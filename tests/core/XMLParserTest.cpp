// XML DOM and parser: input -> written XML and recorded messages for the forgiving parse (repairs,
// declarations, document types, CDATA, errors), the indented writer, the DOM operations, the
// text content and hierarchical-writer forms, and trees too deep for any call stack.
#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UStreams.h"
#include "Libraries/UXMLHierarchicalWriter.h"
#include "Libraries/UXMLParser.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/LiveBlocks.h"

namespace vt {
namespace {

// Both strings are taken from a document that is gone once Parse returns, so a test can compare
// them without keeping a tree alive.
struct TParsed {
  String XML;
  String Errors;  // the recorded messages joined with '|'
};

// Loads one text in forgiving mode and gives back what the tree writes plus what the parser
// recorded. The message flag, the options and the tag list go in before LoadXML because the parse
// works with them; the indent goes in after it, so it can bear on nothing but the writing in
// XML().
TParsed Parse(const String& text, bool indent = false, const String& unclosedTags = u"",
              TXMLParseOptions options = 0) {
  TXMLDOMDocument doc;
  // Without this flag LoadXML would end a faulty parse with an EParserError and no TParsed could
  // be returned.
  doc.SetDontRaiseParseError(true);
  doc.SetDefaultParseOptions(options);
  // The tag list is set just when a case names one; otherwise the document keeps the list it was
  // created with.
  if (!unclosedTags.empty()) doc.UnClosedTags()->SetCommaText(unclosedTags);
  doc.LoadXML(text);
  doc.SetIndent(indent);
  String errors;
  // The separator goes before every message but the first, so two messages A and B give "A|B" and
  // no message gives an empty text. Expected strings in the tables therefore also fix the order in
  // which messages were recorded.
  for (int i = 0; i < doc.ParseErrors()->Count(); ++i) errors += (i ? u"|" : u"") + doc.ParseErrors()->Strings(i);
  return {doc.XML(), errors};
}

// One row of a table: input, expected output and expected messages as narrow literals, converted
// on the way in and out by RunCases. UnclosedTags comes last with a default so that rows which do
// not need it can stop after Errors.
struct TCase {
  const char* What;
  const char* Input;
  const char* XML;
  const char* Errors;
  const char* UnclosedTags = "";
};

// Runs the rows independently, each with a fresh document. EXPECT rather than ASSERT lets the rest
// of the table run after a failed row, and What is printed to tell which row it was.
void RunCases(const TCase* cases, size_t n, bool indent) {
  for (size_t i = 0; i < n; ++i) {
    const TCase& c = cases[i];
    const TParsed p = Parse(U(c.Input), indent, U(c.UnclosedTags));
    EXPECT_EQ(UTF8Encode(p.XML), c.XML) << c.What;
    EXPECT_EQ(UTF8Encode(p.Errors), c.Errors) << c.What;
  }
}

TEST(XMLParser, WellFormedInputWritesBack) {
  // No row here may record a message, yet the output need not equal the input. Blanks between
  // nodes go unless xml:space asks for them, a declaration is followed by CR LF whatever stood
  // there, and quotes, entity references and CDATA come back as they were typed.
  const TCase cases[] = {
      {"empty element", "<a/>", "<a/>", ""},
      {"attributes keep their quotes by content", "<e a=\"1\" b='x\"y'/>", "<e a=\"1\" b='x\"y'/>", ""},
      {"values stay raw", "<a t=\"&lt;\">x &amp; y</a>", "<a t=\"&lt;\">x &amp; y</a>", ""},
      {"CDATA", "<a><![CDATA[x<y>&]]></a>", "<a><![CDATA[x<y>&]]></a>", ""},
      {"processing instruction", "<a><?pi data  x?></a>", "<a><?pi data  x?></a>", ""},
      {"comment holding '>'", "<!-- a > b --><r/>", "<!-- a > b --><r/>", ""},
      {"blanks between nodes dropped", "<a>\r\n  <b/>\r\n  <c/>\r\n  <!--x-->  \r\n</a>", "<a><b/><c/><!--x--></a>", ""},
      {"element named with '!'", "<a><!x/></a>", "<a><!x/></a>", ""},
      {"declaration quotes remembered", "<?xml version='1.0' encoding=\"UTF-8\"?><r/>",
       "<?xml version='1.0' encoding=\"UTF-8\"?>\r\n<r/>", ""},
      {"standalone", "<?xml version=\"1.0\" standalone='yes'?>\n<r/>",
       "<?xml version=\"1.0\" standalone='yes'?>\r\n<r/>", ""},
      {"doctype with identifiers", "<!DOCTYPE html PUBLIC \"-//W3C//DTD\" \"x.dtd\"><html/>",
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD\" \"x.dtd\"><html/>", ""},
      {"internal subset",
       "<!DOCTYPE r [ <!ELEMENT r ANY> <!ATTLIST r a CDATA #IMPLIED> <!ENTITY e \"v\"> "
       "<!ENTITY % p SYSTEM 'p.ent'> <!ENTITY u PUBLIC \"pu\" 's' NDATA gif> <!NOTATION n PUBLIC \"pub\"> "
       "<!NOTATION m SYSTEM \"m.exe\"> <!-- c > d --> <?pi x?> ]>\n<r/>",
       "<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED><!ENTITY e \"v\">"
       "<!ENTITY % p SYSTEM 'p.ent'><!ENTITY u PUBLIC \"pu\" 's' NDATA gif><!NOTATION n PUBLIC \"pub\">"
       "<!NOTATION m SYSTEM \"m.exe\"><!-- c > d --><?pi x?>]><r/>",
       ""},
      {"xml:space preserve", "<a xml:space=\"preserve\"> <b/> </a>", "<a xml:space=\"preserve\"> <b/> </a>", ""},
      {"only blanks", " \r\n\t ", "", ""},
  };
  RunCases(cases, std::size(cases), false);
}

TEST(XMLParser, RepairsAndMessages) {
  // Text that merely ends closes its open elements without a message and leaves them nested. A
  // wrong end tag is what triggers the repair: in "<r><a><b><c/>t</r>" b keeps its text t and
  // hands c to a, then a hands b and c to r, giving a, b, c side by side. The messages run from
  // the innermost element outwards, b before a.
  const TCase cases[] = {
      {"unclosed nest", "<a><b>", "<a><b/></a>", ""},
      {"unclosed text", "<a>x", "<a>x</a>", ""},
      {"br left open, listed", "<p>one<br>two</p>", "<p>one<br>two</p>", "Element \"br\" not closed", "br"},
      {"br left open, not listed", "<p>one<br>two</p>", "<p>one<br>two</br></p>", "Element \"br\" not closed"},
      {"listed tags match in any case", "<p>one<BR>two</p>", "<p>one<BR>two</p>", "Element \"BR\" not closed",
       "br"},
      {"child elements of an unclosed tag move after it", "<a><b><c/>t<d/></a>", "<a><b>t</b><c/><d/></a>",
       "Element \"b\" not closed"},
      {"an unclosed chain hands its children down the line", "<r><a><b><c/>t</r>", "<r><a/><b>t</b><c/></r>",
       "Element \"b\" not closed|Element \"a\" not closed"},
      {"an unclosed root hands its children to the document", "<r><a/>x<b/></q>", "<r>x</r><a/><b/>",
       "Element \"r\" not closed|Unexpected element end tag|Only one root element allowed per document|"
       "Only one root element allowed per document"},
      {"a root left open twice", "<r><a/></q><s><b/></q>", "<r/><a/><b/></>",
       "Element \"r\" not closed|Unexpected element end tag|Only one root element allowed per document|"
       "Element \"r\" not closed|Unexpected element end tag|Only one root element allowed per document|"
       "Only one root element allowed per document"},
      {"moved children keep their order", "<r><a><b/><c/></r><!--z-->", "<r><a/><b/><c/></r><!--z-->",
       "Element \"a\" not closed"},
      {"unquoted value", "<a b=1/>", "<a b=\"1\"/>", "Attribute not enclosed in quotes"},
      {"missing value", "<a b/>", "<a b=\"\"/>", "Attribute missing value assignment"},
      {"missing value before another", "<a b c='2'/>", "<a b=\"\" c=\"2\"/>", "Attribute missing value assignment"},
      {"spaces around '='", "<a b = \"2\"/>", "<a b=\"2\"/>", ""},
      {"attribute at the end of the text", "<a b", "<a b=\"\"/>", "Attribute missing value assignment|Unfinished element"},
      {"unterminated value", "<a b=\"x", "<a b=\"x\"/>", "Unfinished element"},
      {"no element", "<!-- c -->", "<!-- c -->", "No root element"},
      {"two roots", "<r>1</r><r>2</r>", "<r>12</r></>", "Only one root element allowed per document"},
      {"a second root keeps the first one's name", "<r>1</r><s>2</s>", "<r>12</r></>",
       "Only one root element allowed per document|Element \"r\" not closed|Unexpected element end tag"},
      {"two doctypes", "<!DOCTYPE a><!DOCTYPE b><a/>", "<!DOCTYPE b><!DOCTYPE ><a/>",
       "Only one doctype node allowed per document"},
      {"nameless element", "<>", "</>", "Element must be named|Malformed document"},
      {"unfinished start tag", "<a", "<a/>", "Unfinished element"},
      {"text at the top swallows its piece", "text<a/>", "", "Malformed document"},
      {"stray end tags", "<a></b></a>", "<a/>",
       "Element \"a\" not closed|Unexpected element end tag|Unexpected element end tag"},
      {"'<' ends the text", "<a>x<", "<a>x</a>", "Element \"a\" not closed"},
      {"bad declarations", "<?xml encoding=\"x\"?><r/>", "<?xml version=\"\"?>\r\n<r/>",
       "invalid document declaration"},
      {"unknown pseudo-attribute", "<?xml version=\"1\" foo='x'?><r/>", "<?xml version=\"1\"?>\r\n<r/>",
       "invalid document declaration"},
      {"subset errors",
       "<!DOCTYPE r [%p;<!ENTITY % q SYSTEM \"q\" NDATA n><!ENTITY z v><!NOTATION m X><!FOO>]><r/>",
       "<!DOCTYPE r [<!ENTITY % q SYSTEM \"q\" NDATA n><!ENTITY z SYSTEM \"\"><!NOTATION m SYSTEM \"\">]><r/>",
       "Erreur de syntaxe dans la dtd|erreur de syntaxe !ENTITY NDATA must not be present in PE entity|"
       "erreur de syntaxe|erreur de syntaxe !NOTATION|Erreur de syntaxe dans la dtd"},
  };
  RunCases(cases, std::size(cases), false);

  // The moved children know their new parent.
  TXMLDOMDocument doc;
  doc.SetDontRaiseParseError(true);
  // The same input as the chain row above, now checked on the tree itself, since the written XML
  // would look right even with stale parent pointers.
  doc.LoadXML(u"<r><a><b><c/>t</r>");
  TXMLDOMNodeList* top = doc.DocumentElement()->ChildNodes();
  // An ASSERT, because the lines below index into the list and rely on the three children a, b and
  // c being there.
  ASSERT_EQ(top->Count(), 3);
  for (int i = 0; i < top->Count(); ++i) EXPECT_EQ(top->Item(i)->ParentNode(), doc.DocumentElement()) << i;
  // Item 1 is b, which was moved itself while its text t stayed inside, so the text must still
  // point at b.
  EXPECT_EQ(top->Item(1)->ChildNodes()->Item(0)->ParentNode(), top->Item(1));
}

TEST(XMLParser, IndentedOutput) {
  // Indentation is decided by the neighbours: an element that follows a text sibling stays on the
  // line, because a line break there would add to the content. In the row with "x", the comment
  // and a get their own lines, b sticks to the text, and the end tag of r still starts a new line.
  const TCase cases[] = {
      {"text stays inline", "<r><a>t</a><b/></r>", "<r>\r\n\t<a>t</a>\r\n\t<b/>\r\n</r>", ""},
      {"one TAB per level", "<r><a><b/></a></r>", "<r>\r\n\t<a>\r\n\t\t<b/>\r\n\t</a>\r\n</r>", ""},
      {"empty line after the declaration", "<?xml version=\"1.0\"?><r><a/></r>",
       "<?xml version=\"1.0\"?>\r\n\r\n<r>\r\n\t<a/>\r\n</r>", ""},
      {"no indent after a text sibling", "<r><!--c--><a/>x<b/></r>", "<r>\r\n\t<!--c-->\r\n\t<a/>x<b/>\r\n</r>", ""},
      {"subset declarations", "<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY e \"v\">]><r/>",
       "<!DOCTYPE r [\r\n   <!ELEMENT r ANY>\r\n<!ENTITY e \"v\">]>\r\n<r/>", ""},
  };
  RunCases(cases, std::size(cases), true);
}

// In mixed content the blanks between a text and an element are part of what the text says: they
// stay, plain and indented; blanks at an element's edges and between elements still go.
TEST(XMLParser, KeepsBlanksBetweenTextAndElements) {
  // Blanks survive just where they join a text to an element. In "a\r\n  <b>x</b>\t c </p>" the
  // run before b and the tab and blank before c are kept as typed, while the blank before the end
  // tag is dropped.
  const TCase cases[] = {
      {"before an element", "<p>Acc\u00e8s <b>refus\u00e9</b></p>", "<p>Acc\u00e8s <b>refus\u00e9</b></p>", ""},
      {"after an element", "<p><b>Acc\u00e8s</b> refus\u00e9</p>", "<p><b>Acc\u00e8s</b> refus\u00e9</p>", ""},
      {"both sides, runs kept", "<p>a\r\n  <b>x</b>\t c </p>", "<p>a\r\n  <b>x</b>\t c</p>", ""},
      {"an empty element", "<p>line <br/> next</p>", "<p>line <br/> next</p>", ""},
      {"element edges and between elements", "<p> <b> x </b> <i>y</i> </p>", "<p><b>x</b><i>y</i></p>", ""},
      {"before a comment or an end tag", "<p>a <!--c--></p>", "<p>a<!--c--></p>", ""},
  };
  RunCases(cases, std::size(cases), false);
  // r holds nothing but p, so p moves to its own indented line; p begins with a text, so its
  // content stays on one line and its blanks are neither lost nor added to.
  const TParsed indented = Parse(u"<r><p>Acc\u00e8s <b>refus\u00e9</b> ici</p></r>", true);
  EXPECT_EQ(indented.XML, u"<r>\r\n\t<p>Acc\u00e8s <b>refus\u00e9</b> ici</p>\r\n</r>");
}

TEST(XMLParser, PreserveSpaceOption) {
  // Options are passed as a mask of bits. With this one set, blanks are kept even though no
  // element asks for it, including those that touch an element's edges.
  EXPECT_EQ(Parse(u"<a> <b/> x </a>", false, u"", XMLParseOptionBit(poPreserveSpace)).XML, u"<a> <b/> x </a>");
  // An xml:space attribute outweighs the option: "default" on a switches dropping back on for its
  // content.
  EXPECT_EQ(Parse(u"<a xml:space=\"default\"> <b/> </a>", false, u"", XMLParseOptionBit(poPreserveSpace)).XML,
            u"<a xml:space=\"default\"><b/></a>");
  // The switch holds for the element's content and its descendants only.
  EXPECT_EQ(Parse(u"<r><a xml:space=\"preserve\"><b> </b></a><c> </c></r>").XML,
            u"<r><a xml:space=\"preserve\"><b> </b></a><c/></r>");
}

TEST(XMLParser, RaisesCollectedMessagesAndKeepsTheTree) {
  // The raising mode is left on here, unlike in Parse. LoadXML still reads to the end and then
  // raises one EParserError for all the messages.
  TXMLDOMDocument doc;
  try {
    doc.LoadXML(u"<p>one<br>two</p><q/>");
    FAIL() << "no EParserError";
  } catch (const EParserError& e) {
    // Both faults are in one text, each ended by CR LF, which shows that the parse did not stop at
    // the first of them.
    EXPECT_EQ(e.Message, u"Element \"br\" not closed\r\nOnly one root element allowed per document\r\n");
  }
  // The exception does not cost the tree: the document stays readable after the throw, and the
  // checks below dereference its root.
  ASSERT_NE(doc.DocumentElement(), nullptr);
  EXPECT_EQ(doc.DocumentElement()->TagName(), u"p");
  // Without the repair pass br keeps its text; the second root stays an empty (nameless)
  // top-level node and the first keeps its name.
  EXPECT_EQ(doc.XML(), u"<p>one<br>two</br></p></>");
  // LoadXML takes a String of 16-bit units rather than bytes, so the encoding reported is that of
  // the string in memory.
  EXPECT_EQ(doc.LoadedEncoding().Charset, u"utf-16");
  EXPECT_EQ(doc.LoadedEncoding().BytesPerChar, 2);
  // A second load on the same document starts afresh: the earlier messages, the old root and the
  // nameless node are all gone.
  doc.LoadXML(u"<ok/>");
  EXPECT_EQ(doc.ParseErrors()->Count(), 0);
  EXPECT_EQ(doc.XML(), u"<ok/>");
}

TEST(XMLParser, DeclarationAndDocumentTypeParts) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<?xml version='1.0' encoding=\"UTF-8\" standalone='no'?>"
              u"<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY e 'v'><!NOTATION n PUBLIC 'p' \"s\">]><r/>");
  // The cast gives null when the first child is some other kind of node, so the ASSERT covers a
  // wrong type as well as a missing node.
  auto* decl = dynamic_cast<TXMLDOMDocumentDecl*>(doc.ChildNodes()->Item(0));
  ASSERT_NE(decl, nullptr);
  EXPECT_EQ(decl->Target(), u"xml");
  EXPECT_EQ(decl->VersionNum(), u"1.0");
  // The quote character is stored for each part separately. The input mixes single and double
  // quotes so that a shared field would show up here and in the written text below.
  EXPECT_EQ(decl->VersionQuote(), u'\'');
  EXPECT_EQ(decl->Encoding(), u"UTF-8");
  EXPECT_EQ(decl->EncodingQuote(), u'"');
  EXPECT_EQ(decl->Standalone(), u"no");
  TXMLDOMDocumentType* type = doc.DocType();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->NodeName(), u"r");
  // What stands between the name and the internal subset is kept as one piece of text, keyword and
  // quotes included.
  EXPECT_EQ(type->AdditionalDecl(), u"SYSTEM \"r.dtd\"");
  ASSERT_EQ(type->Entities()->Count(), 1);
  // The entity's value comes without its quotes, while the notation below is looked up by name and
  // split into its two identifiers.
  EXPECT_EQ(type->Entities()->Item(0)->GetNodeValue(), u"v");
  auto* notation = dynamic_cast<TXMLDOMNotation*>(type->Notations()->GetNamedItem(u"n"));
  ASSERT_NE(notation, nullptr);
  EXPECT_EQ(notation->PublicId(), u"p");
  EXPECT_EQ(notation->SystemId(), u"s");
  EXPECT_EQ(doc.XML(),
            u"<?xml version='1.0' encoding=\"UTF-8\" standalone='no'?>\r\n"
            u"<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY e 'v'><!NOTATION n PUBLIC 'p' \"s\">]><r/>");
}

// ---- DOM operations ---------------------------------------------------------------------------

TXMLDOMElement* NewElement(const String& name) {
  // The node comes back as a plain pointer. It belongs to the caller until a parent takes it over,
  // so tests whose node may be refused hold it in a unique_ptr.
  auto* e = new TXMLDOMElement();
  e->SetTagName(name);
  return e;
}

TXMLDOMText* NewText(const String& value) {
  // Made outside any document, like the elements; a parent takes ownership when the text is
  // appended.
  auto* t = new TXMLDOMText();
  t->SetData(value);
  return t;
}

TXMLDOMAttribute* NewAttribute(const String& name, const String& value) {
  // The name has to be set before the attribute goes into a map, because SetNamedItem uses it to
  // find an attribute to replace.
  auto* a = new TXMLDOMAttribute();
  a->SetName(name);
  a->SetValue(value);
  return a;
}

// A child that is no node, or that would hold its own parent, is refused; the tree stays as it was.
TEST(XMLDOM, RefusesNoNodeAndCycles) {
  // Only top is held by the test; middle and leaf belong to the tree once appended and go away
  // with it.
  std::unique_ptr<TXMLDOMElement> top(NewElement(u"top"));
  TXMLDOMElement* middle = NewElement(u"middle");
  top->AppendChild(middle);
  TXMLDOMElement* leaf = NewElement(u"leaf");
  middle->AppendChild(leaf);
  // The calls are stored and run later in the loop, each expected to throw with its exact message.
  // The last one offers leaf its ancestor two levels up (leaf, middle, top), so a check of the
  // direct parent alone would miss it.
  const struct {
    const char* what;
    std::function<void()> call;
    String message;
  } cases[] = {
      {"no node", [&] { middle->AppendChild(nullptr); }, u"TXMLDOMElement.AppendChild : no node given"},
      {"the node itself", [&] { std::unique_ptr<TXMLDOMElement> lone(NewElement(u"lone"));
                                lone->AppendChild(lone.get()); }, u"TXMLDOMElement.AppendChild : a node cannot contain itself"},
      {"its own root", [&] { leaf->AppendChild(top.get()); }, u"TXMLDOMElement.AppendChild : a node cannot contain itself"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE instead of FAIL, so the remaining calls are still tried.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const EXMLDOMError& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
  }
  // The refused calls must leave the links in both directions of the chain as they were, with
  // nothing added below leaf.
  EXPECT_EQ(top->LastChild(), middle);
  EXPECT_EQ(middle->LastChild(), leaf);
  EXPECT_FALSE(leaf->HasChildNodes());
}

TEST(XMLDOM, ChildOperations) {
  TXMLDOMDocument doc;
  TXMLDOMElement* root = NewElement(u"r");
  // The root is attached before it has children; the document notes it as its DocumentElement and
  // becomes its owner.
  doc.AppendChild(root);
  EXPECT_EQ(doc.DocumentElement(), root);
  EXPECT_EQ(root->OwnerDocument(), &doc);
  TXMLDOMElement* a = NewElement(u"a");
  TXMLDOMElement* c = NewElement(u"c");
  root->AppendChild(a);
  root->AppendChild(c);
  // Starting from a, c: "first" goes before a, then b after a, which gives first, a, b, c. The
  // null reference in the next InsertAfter puts "last" at the end.
  root->InsertBefore(NewElement(u"first"), a);
  root->InsertAfter(NewElement(u"b"), a);
  root->InsertAfter(NewElement(u"last"), nullptr);
  EXPECT_EQ(doc.XML(), u"<r><first/><a/><b/><c/><last/></r>");
  EXPECT_EQ(c->PreviousSibling()->NodeName(), u"b");
  EXPECT_EQ(c->PreviousElement()->NodeName(), u"b");
  EXPECT_EQ(root->LastChildElement()->NodeName(), u"last");

  a->AppendChild(NewText(u"kept"));
  // RemoveChild hands the node back to the caller, who must free it. The parent link is cut, but
  // the text below it stays attached.
  std::unique_ptr<TXMLDOMNode> removed(root->RemoveChild(a));
  ASSERT_EQ(removed.get(), a);
  EXPECT_EQ(a->ParentNode(), nullptr);
  EXPECT_TRUE(a->HasChildNodes());
  // a is no longer a child of root, so a second removal finds nothing and returns null instead of
  // throwing.
  EXPECT_EQ(root->RemoveChild(a), nullptr);

  // The arguments are the new node, then the old one. The old node is returned and belongs to the
  // caller from then on.
  std::unique_ptr<TXMLDOMNode> old(root->ReplaceChild(NewElement(u"c2"), c));
  EXPECT_EQ(old.get(), c);
  // c has already been replaced, so there is nothing to swap: the new element is appended and null
  // is returned.
  EXPECT_EQ(root->ReplaceChild(NewElement(u"appended"), c), nullptr);
  EXPECT_EQ(doc.XML(), u"<r><first/><b/><c2/><last/><appended/></r>");

  // A node already in a tree, the receiver's own ancestor and a node kind without children are
  // refused before anything changes.
  EXPECT_THROW(root->AppendChild(root->LastChild()), EXMLDOMError);
  EXPECT_THROW(root->LastChildElement()->AppendChild(root), EXMLDOMError);
  // A refused node is not taken over, so both stay in smart pointers owned by the test.
  auto text = std::unique_ptr<TXMLDOMText>(NewText(u"t"));
  auto orphan = std::unique_ptr<TXMLDOMElement>(NewElement(u"o"));
  EXPECT_THROW(text->AppendChild(orphan.get()), EXMLDOMError);
  EXPECT_EQ(text->ChildNodes(), nullptr);
  EXPECT_FALSE(text->HasChildNodes());

  // The document keeps its registrations.
  doc.AppendChild(NewElement(u"second"));
  // Appending a second root by hand records a message rather than throwing, and the first root
  // stays the DocumentElement.
  EXPECT_EQ(doc.ParseErrors()->Text(), u"Only one root element allowed per document\r\n");
  EXPECT_EQ(doc.DocumentElement(), root);
  // Removing the root clears the registration. The element "second" is still a child of the
  // document but does not move up to replace it.
  std::unique_ptr<TXMLDOMNode> detachedRoot(doc.RemoveChild(root));
  EXPECT_EQ(doc.DocumentElement(), nullptr);
}

TEST(XMLDOM, AttributesMap) {
  TXMLDOMElement e;
  e.SetTagName(u"e");
  e.Attributes()->SetNamedItem(NewAttribute(u"a", u"1"));
  e.Attributes()->SetNamedItem(NewAttribute(u"b", u"x\"y"));
  EXPECT_EQ(e.XML(), u"<e a=\"1\" b='x\"y'/>");
  TXMLDOMNode* b = e.Attributes()->GetNamedItem(u"b");
  // Setting an attribute that is already in the map returns it and leaves the map unchanged.
  EXPECT_EQ(e.Attributes()->SetNamedItem(b), b);
  // An attribute of the same name is replaced, not updated in place: the new one goes to the end,
  // so b now comes before a.
  e.Attributes()->SetNamedItem(NewAttribute(u"a", u"2"));
  EXPECT_EQ(e.XML(), u"<e b='x\"y' a=\"2\"/>");
  // Names are matched by case, so A is added beside a and the count goes from 2 to 3.
  e.Attributes()->SetNamedItem(NewAttribute(u"A", u"3"));
  EXPECT_EQ(e.Attributes()->Count(), 3);

  std::unique_ptr<TXMLDOMText> text(NewText(u"t"));
  try {
    e.Attributes()->SetNamedItem(text.get());
    FAIL();
  } catch (const EXMLDOMError& ex) {
    EXPECT_EQ(ex.Message, u"SetNamedItem arg must be an attribute node");
  }
  try {
    text->Attributes();
    FAIL();
  } catch (const EAssertionFailed& ex) {
    // Only the start of the message is compared, which covers the class name of the node but not
    // whatever follows it.
    EXPECT_TRUE(ex.Message.starts_with(u"incorrect call Attributes Unavailable on this node :TXMLDOMText"))
        << UTF8Encode(ex.Message);
  }
}

// A deep copy that runs out of memory at any point frees what it had copied (the sweep runs under
// AddressSanitizer too) and leaves the source as it was; the next copy is whole.
TEST(XMLDOM, DeepCloneOutOfMemoryLosesNothing) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r a=\"1\"><b c=\"2\">t<i/></b><b>u</b></r>");
  const String source = doc.XML();
  test::TSweepOptions options;
  // An empty list leaves out the errno failures, so the sweep goes through refused allocations
  // alone.
  options.Errnos = {};
  options.Allocations = true;
  options.CheckSecondTry = [&] { EXPECT_EQ(doc.XML(), source); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] {
        std::unique_ptr<TXMLDOMNode> copy(doc.DocumentElement()->CloneNode(true));
        // A short copy is reported as a plain Exception, which is not out of memory, so the check
        // of each run below fails on it.
        if (copy->XML() != source) throw Exception(u"not a whole copy");
      },
      [&](const test::TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        EXPECT_EQ(doc.XML(), source);
      },
      options);
  // Guards against an empty sweep: if no allocation were refused, the checks above would pass
  // without proving anything.
  EXPECT_GT(summary.Raised, 5) << summary.ToString();
}

// A node outside any document has no list to collect its parse errors in: they are raised.
TEST(XMLParser, ANodeWithoutDocumentRaisesItsParseError) {
  std::unique_ptr<TXMLDOMElement> lone(NewElement(u"lone"));
  // The blank right after '<' leaves the element without a name, which is the error this test
  // needs.
  TStringIterator it(u"< >");
  try {
    lone->ParseNode(it, 0);
    FAIL() << "no EParserError";
  } catch (const EParserError& e) {
    EXPECT_EQ(e.Message, u"Element must be named");
  }
}

// A node class declared without a virtual constructor cannot be copied: the clone is refused
// before anything is made.
class TBareElement : public TXMLDOMElement {
  VT_CLASS(TBareElement, TXMLDOMElement)
};
VT_IMPLEMENT_CLASS(TBareElement, TXMLDOMElement)

TEST(XMLDOM, AClassWithoutFactoryIsNotCloned) {
  TBareElement bare;
  EXPECT_THROW(bare.CloneNode(false), EAssertionFailed);
}

// The attribute map is an object list: a node of another kind put in it with the list's own Add is
// refused when the element is copied, as SetNamedItem refuses it.
TEST(XMLDOM, ACopyRefusesAStrayNodeAmongTheAttributes) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r a=\"1\"/>");
  // Add comes from the list and skips the check made in SetNamedItem, so the stray is already in
  // place when the copy reaches it.
  doc.DocumentElement()->Attributes()->Add(NewElement(u"stray"));
  try {
    // Deletes the result so that a copy accepted by mistake fails the test without leaking as
    // well.
    delete doc.DocumentElement()->CloneNode(false);
    ADD_FAILURE() << "copied";
  } catch (const EXMLDOMError& e) {
    EXPECT_EQ(e.Message, u"SetNamedItem arg must be an attribute node");
  }
}

// A copy refused half-way (an allocation at each point of a deep copy, a stray node among the
// attributes) frees every node it had made: counted on this thread, so that it shows in every build.
TEST(XMLDOM, ARefusedCopyFreesWhatItMade) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r a=\"1\"><b c=\"2\">t<i/></b><b>u</b></r>");
  int refused = 0;
  // Refuses the first allocation of a copy, then the second, and so on, until a copy finishes
  // without reaching the k-th. A copy that needed 12 allocations would take 13 rounds and end with
  // refused at 12.
  for (int k = 1;; ++k) {
    const int64_t before = test::LiveBlocksOfThisThread();
    bool fired = false;
    {
      // The inner block ends the fault injection before the live blocks are counted again, so the
      // count and the messages of the check are not affected by it.
      test::TAllocationFaults faults(k);
      try {
        delete doc.DocumentElement()->CloneNode(true);
      } catch (const std::bad_alloc&) {
      }
      fired = faults.Fired();
    }
    EXPECT_EQ(test::LiveBlocksOfThisThread(), before) << "allocation " << k << " refused";
    if (!fired) break;
    ++refused;
  }
  EXPECT_GT(refused, 5);

  TXMLDOMDocument stray;
  stray.LoadXML(u"<r a=\"1\" b=\"2\"/>");
  // The stray comes after a and b, so two attributes have been copied by the time the copy is
  // refused, and both have to be freed.
  stray.DocumentElement()->Attributes()->Add(NewElement(u"stray"));
  const int64_t before = test::LiveBlocksOfThisThread();
  EXPECT_THROW(stray.DocumentElement()->CloneNode(false), EXMLDOMError);
  EXPECT_EQ(test::LiveBlocksOfThisThread(), before);
}

TEST(XMLDOM, CloneShallowAndDeep) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r a=\"1\"><b c=\"2\">t</b></r>");
  // A shallow copy takes the attributes but no children. It has no parent, yet still belongs to
  // the source's document.
  std::unique_ptr<TXMLDOMNode> shallow(doc.DocumentElement()->CloneNode(false));
  EXPECT_EQ(shallow->XML(), u"<r a=\"1\"/>");
  EXPECT_EQ(shallow->ParentNode(), nullptr);
  EXPECT_EQ(shallow->OwnerDocument(), &doc);
  std::unique_ptr<TXMLDOMNode> deep(doc.DocumentElement()->CloneNode(true));
  EXPECT_EQ(deep->XML(), u"<r a=\"1\"><b c=\"2\">t</b></r>");
  // Of attributes of one name, the copy keeps the last, at its place.
  doc.LoadXML(u"<r x=\"1\" y=\"2\" x=\"3\" z=\"4\" y=\"5\"/>");
  // The result is as if the attributes were set one by one, each replacing an earlier namesake and
  // going to the end: x=1, y=2, then y=2, x=3, then y=2, x=3, z=4, and finally x=3, z=4, y=5.
  EXPECT_EQ(std::unique_ptr<TXMLDOMNode>(doc.DocumentElement()->CloneNode(false))->XML(), u"<r x=\"3\" z=\"4\" y=\"5\"/>");

  doc.LoadXML(u"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e \"E\">]><r>&e;</r>");
  std::unique_ptr<TXMLDOMNode> copy(doc.CloneNode(true));
  auto* copyDoc = dynamic_cast<TXMLDOMDocument*>(copy.get());
  ASSERT_NE(copyDoc, nullptr);
  // A copied document is its own owner, and the nodes below it, the entity in the document type
  // included, must point to the copy and not to the source.
  EXPECT_EQ(copyDoc->OwnerDocument(), copyDoc);
  EXPECT_EQ(copyDoc->XML(), doc.XML());
  ASSERT_NE(copyDoc->DocumentElement(), nullptr);
  EXPECT_EQ(copyDoc->DocumentElement()->OwnerDocument(), copyDoc);
  EXPECT_EQ(copyDoc->DocumentElement()->LastChild()->OwnerDocument(), copyDoc);
  ASSERT_NE(copyDoc->DocType(), nullptr);
  EXPECT_EQ(copyDoc->DocType()->Entities()->Item(0)->OwnerDocument(), copyDoc);
  doc.Clear();  // the copy owns everything it holds
  TBlockStringStream s;
  copyDoc->WriteText(s);
  // The text "&e;" is resolved after the source was cleared, so the value E can only come from the
  // copy's own document type.
  EXPECT_EQ(s.ToString(), u"E");
}

// A deep copy of a document owns its whole tree, attributes included, and outlives the original
// (under AddressSanitizer a stray owner is a use after free).
TEST(XMLDOM, DeepCopyOfADocumentOwnsItsAttributes) {
  // The text of every attribute, and the names of the nodes and attributes owned by another document.
  auto walk = [](TXMLDOMDocument* d, std::vector<String>& strays) {
    TBlockStringStream text;
    d->Process([&](TXMLDOMNode* n) {
      if (n->OwnerDocument() != d) strays.push_back(n->NodeName());
      auto* element = dynamic_cast<TXMLDOMElement*>(n);
      // Attributes are gone through by hand for each element. For other nodes the cast gives null,
      // which ends the loop before its first round.
      for (int i = 0; element && i < element->Attributes()->Count(); ++i) {
        TXMLDOMNode* attribute = element->Attributes()->Item(i);
        if (attribute->OwnerDocument() != d) strays.push_back(attribute->NodeName());
        attribute->WriteText(text);
      }
    });
    return text.ToString();
  };
  auto doc = std::make_unique<TXMLDOMDocument>();
  doc->LoadXML(u"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e \"E\">]><r a=\"1\"><b c=\"&e;x\">&e;</b></r>");
  std::vector<String> strays;
  const String xml = doc->XML(), text = walk(doc.get(), strays);
  // An empty text would make the comparison with the copy meaningless.
  ASSERT_FALSE(text.empty());
  std::unique_ptr<TXMLDOMNode> copy(doc->CloneNode(true));
  // The source is destroyed before the copy is looked at, so any pointer left into it would be
  // used after its end.
  doc.reset();
  auto* copyDoc = dynamic_cast<TXMLDOMDocument*>(copy.get());
  ASSERT_NE(copyDoc, nullptr);
  EXPECT_EQ(walk(copyDoc, strays), text);
  // The vector was filled by both walks, so this covers the source as well as the copy.
  EXPECT_EQ(strays, std::vector<String>());
  EXPECT_EQ(copyDoc->XML(), xml);
}

TEST(XMLDOM, ValuesAndTextContent) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<!DOCTYPE r [<!ENTITY e \"E!\"><!ENTITY empty \"\">]>"
              u"<r a=\"&lt;1\">x&e;y&#65;&#x1F600;&zz;&;&empty;&#0;&amp;lt;<![CDATA[c&amp;]]>tail &amp no end</r>");
  TXMLDOMElement* r = doc.DocumentElement();
  auto* text = dynamic_cast<TXMLDOMText*>(r->ChildNodes()->Item(0));
  ASSERT_NE(text, nullptr);
  // Three views of one text: NodeValue keeps it raw, Data decodes character references and the
  // built-in &amp; but leaves &e; alone, and WriteText also puts in declared entities. Decoding
  // happens once, so "&amp;lt;" becomes "&lt;" and not "<".
  EXPECT_EQ(text->NodeValue(), u"x&e;y&#65;&#x1F600;&zz;&;&empty;&#0;&amp;lt;");
  EXPECT_EQ(text->Data(), u"x&e;yA\U0001F600&zz;&;&empty;&#0;&lt;");
  TBlockStringStream s;
  doc.WriteText(s);
  // &e; becomes E!, and the unknown &zz; is written as "&;". CR LF separates the text, the CDATA
  // section and the tail, whose "&amp" has no semicolon and stays as it is.
  EXPECT_EQ(s.ToString(), u"xE!yA\U0001F600&;&;&;&;&lt;\r\nc&\r\ntail &amp no end");
  TBlockStringStream a;
  r->Attributes()->Item(0)->WriteText(a);
  EXPECT_EQ(a.ToString(), u"<1");

  // Many declarations: the first of a name counts, in one text and across texts.
  String subset;
  // The 40 declarations share the 30 names e0 to e29, so i = 30 to 39 declare e0 to e9 again. e5
  // has both v5 and v35 and must give v5; e30 is never declared and comes out as "&;".
  for (int i = 0; i < 40; ++i) subset += u"<!ENTITY e" + IntToStr(i % 30) + u" \"v" + IntToStr(i) + u"\">";
  doc.LoadXML(u"<!DOCTYPE r [" + subset + u"]><r>&e5;&e29;&e30;<b/>&e0;</r>");
  // Written once through the document and once from the first text alone, which has to find the
  // declarations by itself. The document also adds v0 from the text after b.
  for (TXMLDOMNode* node : {static_cast<TXMLDOMNode*>(&doc), doc.DocumentElement()->ChildNodes()->Item(0)}) {
    TBlockStringStream many;
    node->WriteText(many);
    EXPECT_EQ(many.ToString(), node == &doc ? u"v5v29&;\r\nv0" : u"v5v29&;");
  }
}

TEST(XMLDOM, ProcessWalksInDocumentOrder) {
  TXMLDOMDocument doc;
  String names;
  auto collect = [&names](TXMLDOMNode* n) { names += n->NodeName() + u","; };
  doc.Process(collect);
  EXPECT_EQ(names, u"");
  doc.LoadXML(u"<!--c--><r><a><b/></a><c/></r>");
  doc.Process(collect);
  // The walk begins at the root element and takes a parent before its children; the comment ahead
  // of the root is not visited.
  EXPECT_EQ(names, u"r,a,b,c,");
}

TEST(XMLDOM, WritesIntoHierarchicalWriter) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r a=\"1\" b=\"&amp;\"><i>t1</i><i>x<![CDATA[cd]]>y</i></r>");
  TXMLHierarchicalWriter root;
  doc.WriteToHierarchicalWriter(&root);
  EXPECT_EQ(root.ChildCount(), 0);  // the document itself writes nothing
  // The element adds itself as a child of the writer it is given, so root serves as a container
  // and not as r.
  doc.DocumentElement()->WriteToHierarchicalWriter(&root);
  ASSERT_EQ(root.ChildCount(), 1);
  TStringsHierarchicalWriter* r = root.ChildByIndex(0);
  EXPECT_EQ(r->NodeName(), u"r");
  // Attribute values go over raw: "&amp;" is not decoded here.
  EXPECT_EQ(r->Attributes()->CommaText(), u"a=1,b=&amp;");
  ASSERT_EQ(r->ChildCount(), 2);
  EXPECT_EQ(r->ChildByIndex(0)->NodeValue(), u"t1");
  auto* second = static_cast<TXMLHierarchicalWriter*>(r->ChildByIndex(1));
  // The second i holds x, a CDATA section and y. A node has one value, so the later text y
  // replaces x, while the section goes to a slot of its own.
  EXPECT_EQ(second->NodeValue(), u"y");
  EXPECT_EQ(second->CDATA(), u"cd");
  // A plain tree writer has no CDATA slot: the section writes nothing there.
  TStringsHierarchicalWriter plain;
  doc.DocumentElement()->WriteToHierarchicalWriter(&plain);
  EXPECT_EQ(plain.ChildByIndex(0)->ChildByIndex(1)->NodeValue(), u"y");
}

TEST(XMLDOM, FragmentIsNeverParsed) {
  TXMLDOMDocumentFragment fragment;
  TStringIterator it(u"<a/>");
  try {
    fragment.ParseNode(it, 0);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_TRUE(e.Message.starts_with(u"document Fragment must not be parsed"));
  }
  fragment.AppendChild(NewElement(u"a"));
  fragment.AppendChild(NewText(u"t"));
  // A fragment has no tags of its own, so its children are written one after another.
  EXPECT_EQ(fragment.XML(), u"<a/>t");
}

// Hostile nesting is cut at the depth limit with the parser's own message, and a programmatic tree far
// deeper than that is written, walked, cloned and freed without exhausting the stack.
TEST(XMLDOM, DeepTrees) {
  String deep;
  for (int i = 0; i < 100000; ++i) deep += u"<a>";
  TXMLDOMDocument doc;
  doc.SetDontRaiseParseError(true);
  doc.LoadXML(deep);
  // One message for 100000 open tags: the parse is cut off instead of reporting each level.
  EXPECT_EQ(doc.ParseErrors()->Text(), u"Element \"a\" not closed\r\n");
  int depth = 0;
  // Follows the single chain of children downwards in a loop, counting the root as level 1.
  for (TXMLDOMNode* n = doc.DocumentElement(); n; n = n->LastChild()) ++depth;
  EXPECT_EQ(depth, kMaxXMLNestingDepth);

  TXMLDOMDocument big;
  TXMLDOMNode* parent = &big;
  // AppendChild returns the node just added, so each round hangs the next element below the
  // previous one.
  for (int i = 0; i < 200000; ++i) parent = parent->AppendChild(NewElement(u"d"));
  parent->AppendChild(NewText(u"x"));
  const String xml = big.XML();
  // Each level writes "<d>" and "</d>", 3 + 4 = 7 characters, and the text x adds one.
  EXPECT_EQ(xml.size(), 200000u * 7 + 1);
  // The pattern fits only at the innermost element, after the 199999 start tags of 3 characters
  // that enclose it.
  EXPECT_EQ(xml.find(u"<d>x</d></d>"), 199999u * 3);
  int visited = 0;
  big.Process([&visited](TXMLDOMNode*) { ++visited; });
  // The 200000 elements and the text; the document itself is not counted.
  EXPECT_EQ(visited, 200001);
  std::unique_ptr<TXMLDOMNode> copy(big.DocumentElement()->CloneNode(true));
  TBlockStringStream text;
  copy->WriteText(text);
  EXPECT_EQ(text.ToString(), u"x");
  TXMLHierarchicalWriter sink;
  big.DocumentElement()->WriteToHierarchicalWriter(&sink);
  // The sink now holds a chain as deep as the tree. It is freed at the end of the test together
  // with the copy and the big document, so the destructors have to cope with that depth too.
  EXPECT_EQ(sink.ChildCount(), 1);
}

}  // namespace
}  // namespace vt
