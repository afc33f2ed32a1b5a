// The text editor offscreen: the set-up by title or extension (caption, highlighter, filters),
// the highlighters' colours, the status panels, Ok against Annuler, the JSON and XML reformatting
// (layout cross-checked with python3's json module), import and export, and the action states.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "AppTestSupport.h"
#include "Libraries/UCryptedIniFile.h"
#include "Libraries/UHTMLReportPreview.h"
#include "Libraries/UStdDlgs.h"
#include "app/FSearchReplaceForm.h"
#include "app/FTextEdit.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/SynLexers.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qscilexerproperties.h>
#include <Qsci/qsciscintilla.h>
#undef slots
#undef signals

namespace vt {
namespace {

TColor RGB(int r, int g, int b) { return static_cast<TColor>(r | (g << 8) | (b << 16)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class TextEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    Form = TextEditForm();
    Form->SetForceEncrypted(false);
  }
  void TearDown() override {
    TOpenDialog::ExecuteHook() = nullptr;
    SetSilentDialogs(false);
    test::CaptureMessages(false);
  }
  // Runs Execute; `inside` runs once the window is up, then the window is closed with `result`.
  bool Run(String& text, const String& name, const std::function<void(TTextEdit*)>& inside, TModalResult result) {
    QueueToMainThread([this, inside, result] {
      inside(Form);
      (result == mrOk ? Form->ACValidate : Form->ACCancel)->Execute();
    });
    return Form->Execute(text, name);
  }
  TTextEdit* Form = nullptr;
};

// The title or extension names the caption and the highlighter; the first rule that holds wins.
TEST_F(TextEdit, SetUpByTitleOrExtension) {
  struct Case {
    const char16_t* name;
    const char16_t* caption;
    TSynHighlighterKind kind;
  };
  const Case cases[] = {
      {u"", u"Editeur de Texte", shNone},
      {u".sql", u"Editeur de Texte - SQL", shSQL},
      {u".Pas", u"Editeur de Texte - PAS", shPascal},
      {u"r.HTML", u"Editeur de Texte - r.HTML", shHTML},
      {u"a.json", u"Editeur de Texte - a.json", shJavaScript},
      {u"b.xsd", u"Editeur de Texte - b.xsd", shXML},
      {u"c.ini", u"Editeur de Texte - c.ini", shINI},
      {u"s.css", u"Editeur de Texte - s.css", shCSS},
      {u"Summary of 12", u"Editeur de Texte - Summary of 12", shNone},
      {u"Details of 3.5", u"Editeur de Texte - Details of 3.5", shNone},
  };
  for (const Case& c : cases) {
    Form->SetupEditor(u"text", c.name);
    EXPECT_EQ(Form->Caption(), c.caption) << ToUTF8(c.name);
    EXPECT_EQ(Form->SynEdit->Highlighter(), c.kind) << ToUTF8(c.name);
  }
  // A custom extension overrides the name's.
  Form->SetupEditor(u"", u"notes.txt", u".XML");
  EXPECT_EQ(Form->Extension(), u".xml");
  EXPECT_EQ(Form->SynEdit->Highlighter(), shXML);
  EXPECT_EQ(Form->OpenDialog1->Filter(),
            u"XML Document (*.xml,*.xsd,*.xsl,*.xslt,*.dtd)|*.xml;*.xsd;*.xsl;*.xslt;*.dtd|Tous les fichiers (*.*)|*.*");
  EXPECT_EQ(Form->SaveDialog1->Filter(), Form->OpenDialog1->Filter());
  Form->SetupEditor(u"", u"Summary of 12");
  EXPECT_EQ(Form->OpenDialog1->Filter(), u"Tous les fichiers (*.*)|*.*");
  // The protected mode marks the caption and gives the INI text a light red background.
  Form->SetForceEncrypted(true);
  Form->SetupEditor(u"", u"k.ini");
  EXPECT_EQ(Form->Caption(), u"Editeur de Texte - k.ini [ENCRYPTED]");
  const QColor paper = Form->SynEdit->Lexer()->paper(QsciLexerProperties::Default);
  EXPECT_EQ(paper, QColor(255, 204, 204));
}

// Every row of the editor's highlighter table, checked on a text each lexer styles: the style
// that the lexer gives the piece of text has the table's colour (and weight or slant).
TEST_F(TextEdit, HighlighterColours) {
  const TColor kNavy = RGB(0, 0, 128), kBlue = RGB(0, 0, 255), kRed = RGB(255, 0, 0), kGrey = RGB(128, 128, 128),
                   kGreen = RGB(0, 128, 0), kAqua = RGB(0, 255, 255);
  enum Look { plain, bold, italic };
  struct Case {
    const char* what;
    TSynHighlighterKind kind;
    const char* text;
    const char* piece;  // its first occurrence in the text
    TColor colour;
    Look look;
  };
  const char* const pascal =
      "unit U; { a comment\r\nover two lines } {$R+} (* another *) // line\r\n"
      "const I = 42; F = 3.5e2; G = 1.25; H = $1F; S = 'text'; C = #13; R = 1..5;\r\nasm mov eax, 1 end;";
  const Case cases[] = {
      {"pascal comment", shPascal, pascal, "a comment", kNavy, plain},
      {"pascal comment, second line", shPascal, pascal, "over two", kNavy, plain},
      {"pascal comment in parentheses", shPascal, pascal, "another", kNavy, plain},
      {"pascal line comment", shPascal, pascal, "// line", kNavy, plain},
      {"pascal directive", shPascal, pascal, "{$R+}", kGrey, plain},
      {"pascal number", shPascal, pascal, "42", kBlue, plain},
      {"pascal float with exponent", shPascal, pascal, "3.5e2", kBlue, bold},
      {"pascal float", shPascal, pascal, "1.25", kBlue, bold},
      {"pascal range of integers", shPascal, pascal, "1..5", kBlue, plain},
      {"pascal hexadecimal", shPascal, pascal, "$1F", kBlue, italic},
      {"pascal string", shPascal, pascal, "'text'", kRed, plain},
      {"pascal character code", shPascal, pascal, "#13", kRed, plain},
      {"pascal assembler", shPascal, pascal, "mov eax", kAqua, plain},
      {"pascal reserved word, window text", shPascal, pascal, "const", RGB(0, 0, 0), bold},
      {"pascal identifier, window text", shPascal, pascal, "I =", RGB(0, 0, 0), plain},
      {"css comment", shCSS, "/* note\r\n more */ h1 { width: 12px; margin: -0.5em; font: \"Arial\"; color: #e0e0e0 }", "more",
       kNavy, plain},
      {"css number", shCSS, "h1 { width: 12px; }", "12", kBlue, plain},
      {"css negative fraction", shCSS, "p { margin: -0.5em; }", "-0.5", kBlue, plain},
      {"css digits in a name are no number", shCSS, "h1 { }", "1", RGB(0, 0, 0), plain},
      {"css digits in a colour are no number", shCSS, "a { color: #e0e0e0 }", "0e0", RGB(0, 0, 0), plain},
      {"css string", shCSS, "a { font: \"Arial\"; }", "\"Arial\"", kRed, plain},
      {"html comment", shHTML, "<p class=\"x\">a &amp; b<!-- note --></p>", "note", kGrey, italic},
      {"html key", shHTML, "<p class=\"x\">a &amp; b</p>", "p", RGB(64, 0, 255), plain},
      {"html value", shHTML, "<p class=\"x\">a &amp; b</p>", "\"x\"", kRed, plain},
      {"html entity", shHTML, "<p class=\"x\">a &amp; b</p>", "&amp;", kGreen, plain},
      {"xml attribute value", shXML, "<a b=\"v\"><![CDATA[raw]]></a>", "\"v\"", kRed, plain},
      {"xml cdata", shXML, "<a b=\"v\"><![CDATA[raw]]></a>", "raw", kNavy, plain},
      {"xml braces are text", shXML, "<a>{{ x }}</a>", "{{", RGB(0, 0, 0), plain},
      {"javascript comment", shJavaScript, "var a = 12; // note\r\nvar s = \"t\";", "note", ColorToRGB(clGrayText), plain},
      {"javascript number", shJavaScript, "var a = 12; // note", "12", kNavy, plain},
      {"javascript string", shJavaScript, "var s = \"t\";", "\"t\"", kGreen, plain},
      {"ini comment", shINI, "; note\r\n[s]\r\nk=v", "note", kNavy, plain},
      {"ini string", shINI, "; note\r\n[s]\r\nk=v", "v", kRed, plain},
  };
  for (const Case& c : cases) {
    Form->SynEdit->SetHighlighter(c.kind);
    Form->SynEdit->SetEditorText(U(c.text));
    QsciScintilla* e = Form->SynEdit->Scintilla();
    e->SendScintilla(QsciScintillaBase::SCI_COLOURISE, 0UL, -1L);
    const std::string text = ToUTF8(Form->SynEdit->EditorText());
    const size_t at = text.find(c.piece);
    ASSERT_NE(at, std::string::npos) << c.what;
    const int style = static_cast<int>(e->SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, static_cast<unsigned long>(at)));
    EXPECT_EQ(Form->SynEdit->StyleColor(style), c.colour) << c.what << " (style " << style << ")";
    const QFont f = Form->SynEdit->Lexer()->font(style);
    EXPECT_EQ(f.bold(), c.look == bold) << c.what;
    EXPECT_EQ(f.italic(), c.look == italic) << c.what;
  }
  // Pascal, one typed character at a time: an opened comment restyles the lines after it.
  Form->SynEdit->SetHighlighter(shPascal);
  Form->SynEdit->SetEditorText(u"x := 1;\r\ny := 2.5;");
  QsciScintilla* e = Form->SynEdit->Scintilla();
  e->SendScintilla(QsciScintillaBase::SCI_COLOURISE, 0UL, -1L);
  EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, 14UL), spsFloat);
  Form->SynEdit->SetCaretPos(0);
  Form->SynEdit->SetSelText(u"{");
  e->SendScintilla(QsciScintillaBase::SCI_COLOURISE, 0UL, -1L);
  EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, 15UL), spsComment) << "the next line is inside the comment now";
}

// Caret panel "line - column" right-aligned in three places, "M" after the first change, "-"
// after a reset; line breaks come back as CR LF.
TEST_F(TextEdit, StatusPanelsAndLineBreaks) {
  Form->SetupEditor(u"ab\ncdef\rgh", u"");
  EXPECT_EQ(Form->SynEdit->EditorText(), u"ab\r\ncdef\r\ngh");
  EXPECT_EQ(Form->StatusBar1->Panels(0)->Text(), u"  1 -   1");
  EXPECT_EQ(Form->StatusBar1->Panels(1)->Text(), u"-");
  Form->SynEdit->SetCaretPos(6);  // 'd' of the second line
  QApplication::processEvents();
  EXPECT_EQ(Form->StatusBar1->Panels(0)->Text(), u"  2 -   3");
  Form->SynEdit->SetSelText(u"X");
  EXPECT_TRUE(Form->Changed());
  EXPECT_EQ(Form->StatusBar1->Panels(1)->Text(), u"M");
  Form->ResetCaret();
  EXPECT_EQ(Form->StatusBar1->Panels(1)->Text(), u"-");
  EXPECT_EQ(Form->SynEdit->CaretPos(), 0);
}

// The caret panel follows every caret change: typing and deleting, not only moves and selections.
TEST_F(TextEdit, CaretPanelFollowsTyping) {
  String text = u"first\nsecond line";
  std::vector<std::string> panels;
  Run(
      text, u"",
      [&panels](TTextEdit* f) {
        QsciScintilla* e = f->SynEdit->Scintilla();
        f->SynEdit->SetCaretPos(18);  // the end of the second line
        QApplication::processEvents();
        panels.push_back(ToUTF8(f->StatusBar1->Panels(0)->Text()));
        for (const auto& [keys, expected] : {std::pair{"zz", "  2 -  14"}, {"\b", "  2 -  13"}, {"\r", "  3 -   1"}}) {
          QTest::keyClicks(e, keys);
          test::RunLoopUntil([&, expected = expected] { return f->StatusBar1->Panels(0)->Text() == U(expected); }, 2000);
          panels.push_back(ToUTF8(f->StatusBar1->Panels(0)->Text()));
        }
      },
      mrCancel);
  EXPECT_EQ(panels, (std::vector<std::string>{"  2 -  12", "  2 -  14", "  2 -  13", "  3 -   1"}));
}

// Only "Ok" hands the edited text back; a new Execute starts with an empty undo history.
TEST_F(TextEdit, OkReturnsTheTextAnnulerKeepsTheCallers) {
  String text = u"alpha\nbeta";
  const bool cancelled = Run(
      text, u"Summary of 7",
      [](TTextEdit* f) {
        EXPECT_FALSE(f->SynEdit->CanUndo());
        f->SynEdit->SetSelText(u"changed ");
      },
      mrCancel);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(text, u"alpha\nbeta");
  const bool confirmed = Run(
      text, u"Summary of 7",
      [](TTextEdit* f) {
        EXPECT_FALSE(f->SynEdit->CanUndo());
        EXPECT_FALSE(f->BBHelp->Enabled());
        f->SynEdit->SetCaretPos(f->SynEdit->TextLength());
        f->SynEdit->SetSelText(u"\ngamma");
      },
      mrOk);
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(text, u"alpha\r\nbeta\r\ngamma");
}

// The help button calls the handler with the window, and is enabled only with one.
TEST_F(TextEdit, HelpButton) {
  String text;
  TObject* asked = nullptr;
  QueueToMainThread([this] {
    EXPECT_TRUE(Form->BBHelp->Enabled());
    Form->BBHelp->Click();
    Form->ACCancel->Execute();
  });
  Form->Execute(text, u"", [&asked](TObject* s) { asked = s; });
  EXPECT_EQ(asked, Form);
}

// The layout of python3's json.dumps(..., indent='\t', ensure_ascii=False), lines joined by CR LF.
TEST(BeautifyJSON, LayoutOfPythonsJsonModule) {
  const char* const documents[] = {
      R"({"a":1})",
      R"({"name":"vantrel","items":[1,2,[3,{}],[]],"nested":{"k":"v","e":{}}})",
      R"([ "x" , -12 , "tab\there", "quote\"d", "é" ])",
      "  \"just a string\"  ",
      "42",
      R"({"a":[{"b":[]},{"c":{"d":[1]}}]})",
  };
  for (const char* doc : documents) {
    String result, error;
    ASSERT_TRUE(BeautifyJSONText(U(doc), result, error)) << doc << " " << ToUTF8(error);
    test::TTempDir dir;
    const std::string in = dir.File("in.json");
    WriteFile(in, doc);
    const std::string script =
        "import json,sys; sys.stdout.buffer.write(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), "
        "indent='\\t', ensure_ascii=False).replace('\\n', '\\r\\n').encode('utf-8'))";
    std::string expected;
    FILE* p = popen(("python3 -c \"" + script + "\" " + in).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) expected.append(buffer, n);
    ASSERT_EQ(pclose(p), 0) << doc;
    EXPECT_EQ(ToUTF8(result), expected) << doc;
  }
}

// Only white space changes: number texts, escapes, duplicate keys and their order stay; a text
// that is not JSON gives the reader's message and no result.
TEST(BeautifyJSON, KeepsTokensAndReportsErrors) {
  String result, error;
  ASSERT_TRUE(BeautifyJSONText(U(R"({"z":123456789012345678901234567890,"a":1.50,"a":"\u00e9\n"})"), result, error));
  EXPECT_EQ(result, U("{\r\n\t\"z\": 123456789012345678901234567890,\r\n\t\"a\": 1.50,\r\n\t\"a\": \"\\u00e9\\n\"\r\n}"));
  for (const char16_t* bad : {u"{\"a\":}", u"", u"[1,2", u"{\"a\":1} x"}) {
    result = u"unchanged";
    error.clear();
    EXPECT_FALSE(BeautifyJSONText(bad, result, error)) << ToUTF8(bad);
    EXPECT_NE(ToUTF8(error).find("parse error"), std::string::npos) << ToUTF8(error);
    EXPECT_EQ(result, u"unchanged");
  }
}

// The menu's reformatting: a success is one undoable edit (JSON also picks JavaScript colours);
// a failure keeps the text and shows the message.
TEST_F(TextEdit, BeautifyFromTheMenu) {
  test::CaptureMessages(true);
  SetSilentDialogs(true);
  Form->SetupEditor(u"{\"a\":1}", u"Details of 1");
  Form->MIBeautifyJSONClick(nullptr);
  EXPECT_EQ(Form->SynEdit->EditorText(), u"{\r\n\t\"a\": 1\r\n}");
  EXPECT_EQ(Form->SynEdit->Highlighter(), shJavaScript);
  Form->SynEdit->Undo();
  EXPECT_EQ(Form->SynEdit->EditorText(), u"{\"a\":1}");

  Form->SetupEditor(u"{\"a\":", u"Details of 1");
  Form->MIBeautifyJSONClick(nullptr);
  EXPECT_EQ(Form->SynEdit->EditorText(), u"{\"a\":");
  ASSERT_EQ(test::Messages().size(), 1u);
  EXPECT_NE(test::Messages()[0].find("parse error"), std::string::npos) << test::Messages()[0];

  Form->SetupEditor(u"<a><b x=\"1\">t</b><c/></a>", u"");
  Form->MIBeautifyXMLClick(nullptr);
  const String xml = Form->SynEdit->EditorText();
  EXPECT_NE(xml.find(u"\r\n"), String::npos) << ToUTF8(xml);
  EXPECT_NE(xml.find(u"<b x=\"1\">t</b>"), String::npos) << ToUTF8(xml);
  Form->SynEdit->Undo();
  EXPECT_EQ(Form->SynEdit->EditorText(), u"<a><b x=\"1\">t</b><c/></a>");
  // The root element follows the declaration on the next line, without an empty one between.
  Form->SetupEditor(u"<?xml version=\"1.0\"?><a><b/></a>", u"");
  Form->MIBeautifyXMLClick(nullptr);
  EXPECT_EQ(Form->SynEdit->EditorText(), u"<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b/>\r\n</a>");

  Form->SetupEditor(u"<a><b></a>", u"");
  Form->MIBeautifyXMLClick(nullptr);
  EXPECT_EQ(Form->SynEdit->EditorText(), u"<a><b></a>");
  EXPECT_EQ(test::Messages().size(), 2u);
}

// Export writes a UTF-8 byte-order mark and the text with CR LF; import decodes the file's
// encoding (here UTF-16LE with its mark) and resets the caret and the changed mark.
TEST_F(TextEdit, ExportAndImport) {
  test::TTempDir dir;
  const std::string out = dir.File("out.txt"), in = dir.File("in.txt");
  Form->SetupEditor(U("été\nz"), u"");
  TOpenDialog::ExecuteHook() = [&out](TOpenDialog*, std::vector<String>& files) {
    files = {UTF8Decode(out)};
    return true;
  };
  Form->ACExportExecute(nullptr);
  EXPECT_EQ(ReadFile(out), "\xEF\xBB\xBF" + ToUTF8(U("été\r\nz")));

  // The protected form when the editor is told so: the text comes back from it, no mark.
  Form->SetForceEncrypted(true);
  Form->ACExportExecute(nullptr);
  Form->SetForceEncrypted(false);
  const std::string sealed = ReadFile(out);
  ASSERT_EQ(sealed.rfind("!CP", 0), 0u);
  EXPECT_EQ(DecodeCryptedText(sealed, RawByteString()), U("été\r\nz"));

  std::string utf16 = "\xFF\xFE";
  for (char16_t c : U("ça\r\nva")) utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  WriteFile(in, utf16);
  TOpenDialog::ExecuteHook() = [&in](TOpenDialog*, std::vector<String>& files) {
    files = {UTF8Decode(in)};
    return true;
  };
  Form->SynEdit->SetCaretPos(2);
  Form->SynEdit->SetSelText(u"!");
  Form->ACImportExecute(nullptr);
  EXPECT_EQ(Form->SynEdit->EditorText(), U("ça\r\nva"));
  EXPECT_FALSE(Form->Changed());
  EXPECT_EQ(Form->SynEdit->CaretPos(), 0);
}

// Undo, redo, copy and cut follow the editor; next occurrence follows the search dialog.
TEST_F(TextEdit, ActionStates) {
  Form->SetupEditor(u"one two", u"");
  Form->UpdateActions();
  EXPECT_FALSE(Form->ACUndo->Enabled());
  EXPECT_FALSE(Form->ACCopy->Enabled());
  EXPECT_FALSE(Form->ACCut->Enabled());
  EXPECT_FALSE(Form->ACSearchNext->Enabled());
  Form->SynEdit->SetSelection(0, 3, 3);
  Form->SynEdit->SetSelText(u"1");
  Form->SynEdit->SetSelection(0, 1, 1);
  Form->UpdateActions();
  EXPECT_TRUE(Form->ACUndo->Enabled());
  EXPECT_TRUE(Form->ACCopy->Enabled());
  EXPECT_TRUE(Form->ACCut->Enabled());
  Form->SynEdit->Undo();
  Form->UpdateActions();
  EXPECT_TRUE(Form->ACRedo->Enabled());
  Form->SearchReplaceForm()->EDSearch->SetText(u"two");
  Form->UpdateActions();
  EXPECT_TRUE(Form->ACSearchNext->Enabled());
  // A new text frees the dialog.
  Form->SetupEditor(u"x", u"");
  EXPECT_EQ(Form->ExistingSearchReplaceForm(), nullptr);
  Clipboard()->SetAsText(u"clip");
  Form->UpdateActions();
  EXPECT_TRUE(Form->ACPaste->Enabled());
}

// "Voir comme HTML..." hands the text to the preview as UTF-8, with the window's caption.
String gPreviewCaption;
RawByteString gPreviewHTML;
bool CapturePreview(const String& caption, const RawByteString& html, TWebRessourceList* resources) {
  gPreviewCaption = caption;
  gPreviewHTML = html;
  EXPECT_EQ(resources, nullptr);
  return false;
}

TEST_F(TextEdit, ViewAsHTMLPassesUTF8) {
  RegisterHTMLReportPreview(&CapturePreview);
  Form->SetupEditor(U("<p>été</p>\n<b>€</b>"), u"page.html");
  Form->ACViewAsHTML->Execute();
  RegisterHTMLReportPreview(nullptr);
  EXPECT_EQ(gPreviewCaption, u"Editeur de Texte - page.html");
  EXPECT_EQ(gPreviewHTML, ToUTF8(U("<p>été</p>\r\n<b>€</b>")));
}

// "Exporter..." over an older file with each of its calls failing in turn (each errno class, each
// write cut short, each allocation refused): the old file stays whole or the new one is, the
// error names the file and why, and the editor keeps its text and exports at the next try.
TEST_F(TextEdit, AnExportAtEveryFailurePointKeepsTheOldFile) {
  test::TTempDir dir;
  const std::string file = dir.File("export.txt"), old = "the older file";
  Form->SetupEditor(U("été\nz") + String(3000, u'x'), u"");
  const String text = Form->SynEdit->EditorText();
  TOpenDialog::ExecuteHook() = [&](TOpenDialog*, std::vector<String>& files) {
    files = {UTF8Decode(file)};
    return true;
  };
  Form->ACExportExecute(nullptr);
  const std::string exported = ReadFile(file);
  test::TSweepOptions options;
  // Every errno class was swept once in full (EAGAIN of a write is not retried: the platform's
  // write loop retries EINTR only); the suite keeps a full disk, a failing one and an interrupt.
  options.Errnos = {ENOSPC, EIO, EINTR};
  options.ShortCounts = true;
  options.Allocations = true;
  options.Prepare = [&] { WriteFile(file, old); };
  options.CheckSecondTry = [&] { EXPECT_TRUE(ReadFile(file) == exported); };
  const auto summary = test::SweepFailurePoints([&] { Form->ACExportExecute(nullptr); }, [&](const test::TSweepRun& run) {
    test::CheckSweptSave(run, file, old, exported);
    EXPECT_EQ(Form->SynEdit->EditorText(), text);
  }, options);
  std::printf("text editor export: %s\n", summary.ToString().c_str());
}

}  // namespace
}  // namespace vt
