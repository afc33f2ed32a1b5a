/*
 * Edits a text in a modal window and hands it back only when the user confirms with Ok.
 * SetupEditor prepares the window for a text: the resource name or extension selects the
 * highlighter and the file filters, and the change mark and caret are reset. User edits then reach
 * SynEditChange, while FResetting keeps programmatic loading from counting as one. The search
 * dialog is made on demand and dropped with each new text. The formatting of JSON and XML is done
 * by functions that do not depend on the window and leave the result untouched when the input does
 * not parse.
 */
#include "app/FTextEdit.h"

#include <nlohmann/json.hpp>

#include "Libraries/Strings.h"
#include "Libraries/UCryptedIniFile.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UHTMLReportPreview.h"
#include "Libraries/UStdDlgs.h"
#include "Libraries/UXMLParser.h"
#include "Misc/USystemUtils.h"
#include "app/FSearchReplaceForm.h"
#include "platform/gui/Clipbrd.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TTextEdit, TForm)

namespace {

// The shared window. The destructor clears this pointer too, so it does not dangle when the window
// is freed by its owner before FiniFTextEdit runs.
TTextEdit* gTextEditForm = nullptr;

const char16_t* const kAllFiles = u"Tous les fichiers (*.*)|*.*";
const char16_t* const kCaption = u"Editeur de Texte";

// Validates a JSON text without building it: only the first error is kept.
class TJSONValidator : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Returning true tells the parser to go on. The events carry the parsed values, but none is
  // stored, so a large text costs no document tree.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parser and makes sax_parse return false, which is how
  // BeautifyJSONText learns of the failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    Message = ex.what();
    return false;
  }
  std::string Message;
};

// The four characters JSON accepts as white space; other Unicode spaces are not valid between its
// tokens.
bool IsJSONSpace(Char c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The next character at or after i that is not JSON white space (the text's length when none).
size_t SkipJSONSpace(const String& s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

}  // namespace

// ---- pure parts

TSynHighlighterKind HighlighterForExtension(const String& extension) {
  // The tests run in order and compare in lower case. Prefix tests take in whole families: ".htm"
  // also covers ".html", ".x" covers ".xml", ".xsd" and ".xslt", and ".js" covers ".json". The
  // suffix test for ".ini" accepts compound extensions such as ".app.ini", but ".x.ini" is already
  // taken as XML by then.
  const String e = LowerCase(extension);
  auto starts = [&e](const char16_t* p) { return e.rfind(p, 0) == 0; };
  auto ends = [&e](const String& p) { return e.size() >= p.size() && e.compare(e.size() - p.size(), p.size(), p) == 0; };
  if (e == u".pas") return shPascal;
  if (e == u".css") return shCSS;
  if (starts(u".htm")) return shHTML;
  if (starts(u".x")) return shXML;
  if (e == u".sql") return shSQL;
  if (starts(u".js")) return shJavaScript;
  if (ends(u".ini")) return shINI;
  return shNone;
}

// Filters are pairs of description and pattern separated by "|". The kind's own pair comes first
// and "all files" follows; a text of no known kind gets "all files" alone.
String TextEditFilter(TSynHighlighterKind kind) {
  String own;
  switch (kind) {
    case shPascal: own = u"Pascal Files (*.pas,*.inc)|*.pas;*.inc"; break;
    case shCSS: own = u"Cascading Stylesheets (*.css)|*.css"; break;
    case shHTML: own = u"HTML Document (*.htm,*.html)|*.htm;*.html"; break;
    case shXML: own = u"XML Document (*.xml,*.xsd,*.xsl,*.xslt,*.dtd)|*.xml;*.xsd;*.xsl;*.xslt;*.dtd"; break;
    case shSQL: own = u"SQL Files (*.sql)|*.sql"; break;
    case shJavaScript: own = u"Javascript Files (*.js)|*.js"; break;
    case shINI: own = u"INI Files (*.ini)|*.ini"; break;
    case shNone: break;
  }
  return own.empty() ? String(kAllFiles) : own + u"|" + kAllFiles;
}

// Validates first, then re-indents the original characters rather than writing out parsed values,
// so key order, duplicate keys and the spelling of numbers survive. For example {"a":[1,2],"b":{}}
// puts "a": [ at one tab, 1 and 2 at two tabs on lines of their own, the ] back at one tab, and
// "b": {} on a single line. On failure only error is set.
bool BeautifyJSONText(const String& text, String& result, String& error) {
  TJSONValidator validator;
  const std::string utf8 = ToUTF8(text);
  if (!nlohmann::json::sax_parse(utf8, &validator)) {
    error = UTF8Decode(validator.Message);
    return false;
  }
  // The text is valid JSON: outside strings it holds only structural characters, literals,
  // numbers and white space, so re-indenting is a walk over those.
  String out;
  out.reserve(text.size() * 2);
  int depth = 0;
  // Starts a line with one tab per open object or array, so depth must be adjusted before the
  // call.
  auto newLine = [&out, &depth] {
    out += u"\r\n";
    out.append(static_cast<size_t>(depth), u'\t');
  };
  for (size_t i = 0; i < text.size();) {
    const Char c = text[i];
    // Existing spacing is dropped, as is a byte order mark, which the parser accepts at the start
    // of a text. Inside strings both are kept, because the string case copies them whole.
    if (IsJSONSpace(c) || c == 0xFEFF) {
      ++i;
      continue;
    }
    switch (c) {
      case u'"': {
        // Finds the closing quote and copies the string with both quotes. A backslash skips two
        // characters, so an escaped quote does not end the string, and braces or commas inside it
        // are never seen by the switch.
        const size_t start = i++;
        while (i < text.size() && text[i] != u'"') i += text[i] == u'\\' ? 2 : 1;
        ++i;
        out.append(text, start, i - start);
        break;
      }
      case u'{':
      case u'[': {
        const Char close = c == u'{' ? u'}' : u']';
        // Looks past white space for the matching closer, so that "{ }" comes out as "{}" on one
        // line. The index then jumps over the closer and depth stays unchanged.
        const size_t next = SkipJSONSpace(text, i + 1);
        out += c;
        if (next < text.size() && text[next] == close) {
          out += close;
          i = next + 1;
        } else {
          ++depth;
          newLine();
          ++i;
        }
        break;
      }
      case u'}':
      case u']':
        // Lowered before the line break, which puts the closer under the line that opened it.
        // Depth cannot fall below zero, as the validated text has balanced brackets.
        --depth;
        newLine();
        out += c;
        ++i;
        break;
      case u',':
        out += c;
        newLine();
        ++i;
        break;
      case u':':
        out += u": ";
        ++i;
        break;
      // The first character is neither white space nor one of the delimiters, so the loop moves
      // forward by at least one. Copying as written keeps 1.0e5 or a very long number exactly,
      // without rounding.
      default: {
        // A number or a literal, as written.
        const size_t start = i;
        while (i < text.size() && !IsJSONSpace(text[i]) && String(u",:]}").find(text[i]) == String::npos) ++i;
        out.append(text, start, i - start);
      }
    }
  }
  result = std::move(out);
  return true;
}

bool BeautifyXMLText(const String& text, String& result, String& error) {
  TXMLDOMDocument doc;
  // Errors are collected in ParseErrors instead of being raised, so that they can be returned as
  // text to the caller.
  doc.SetDontRaiseParseError(true);
  doc.SetIndent(true);
  doc.LoadXML(text);
  if (doc.ParseErrors()->Count() > 0) {
    error = doc.ParseErrors()->Text();
    return false;
  }
  result = doc.XML();
  // The writer ends the declaration with a line break and starts the indented root element with
  // another: one is enough between the two.
  if (result.starts_with(u"<?")) {
    // The searched mark is four characters long, so end + 4 is where a second line break would
    // begin. With <?xml version="1.0"?> the mark is found at 19 and characters 23 and 24 are
    // erased. If the text stops there, the comparison fails and nothing is erased.
    const size_t end = result.find(u"?>\r\n");
    if (end != String::npos && result.compare(end + 4, 2, u"\r\n") == 0) result.erase(end + 4, 2);
  }
  return true;
}

// ---- window

TTextEdit::TTextEdit(TComponent* owner) : TForm(owner) {
  SetCaption(kCaption);
  SetPosition(poScreenCenter);
  SetBorderIcons(biSystemMenu | biMaximize);
  Font()->SetName(u"Arial");
  Font()->SetHeight(-11);
  SetShowHint(true);
  SetBounds(Left(), Top(), 934, 662);
  SetKeyPreview(true);
  // Painting through an off-screen bitmap avoids flicker locally, but over a remote session it
  // would mean sending whole images.
  SetDoubleBuffered(!IsRemoteSession());

  ImageList1 = new TSIImageList(this);
  // The order matters: the actions below refer to these images by position, from 0 for SB_STD_OK
  // to 11 for Sb_Draw_Textarea. Inserting a name in the middle would shift the icons of those
  // after it.
  ImageList1->SetStandardImages(
      u"SB_STD_OK,SB_STD_CANCEL,SB_STD_OPEN,SB_STD_SAVE_AS,SB_STD_COPY,SB_STD_CUT,SB_STD_PASTE,SB_STD_UNDO,SB_STD_REDO,"
      u"SB_STD_FIND,SB_HELP_HINT,Sb_Draw_Textarea");
  ImageList1->Loaded();

  ActionList1 = new TActionList97(this);
  ActionList1->SetImages(ImageList1);
  auto action = [this](const String& caption, const String& hint, TShortCut shortCut, int32_t image,
                       std::function<void(TObject*)> execute) {
    return ActionList1->AddAction(this, caption, std::move(execute), hint, shortCut, image);
  };
  ACImport = action(u"Importer...", u"Importe un nouveau contenu depuis un fichier.", scNone, 2,
                    [this](TObject* s) { ACImportExecute(s); });
  ACExport = action(u"Exporter...", u"Exporte le texte vers un fichier.", scNone, 3, [this](TObject* s) { ACExportExecute(s); });
  // The editing actions reach SynEdit through the form when they run. The control is only made
  // further down, so none of them may be executed before that.
  ACUndo = action(U("Défaire"), String(), ShortCut('Z', ssCtrl), 7, [this](TObject*) { SynEdit->Undo(); });
  ACRedo = action(u"Refaire", String(), scNone, 8, [this](TObject*) { SynEdit->Redo(); });
  ACCut = action(u"Couper", String(), ShortCut('X', ssCtrl), 5, [this](TObject*) { SynEdit->CutToClipboard(); });
  ACCopy = action(u"Copier", String(), ShortCut('C', ssCtrl), 4, [this](TObject*) { SynEdit->CopyToClipboard(); });
  ACPaste = action(u"Coller", String(), ShortCut('V', ssCtrl), 6, [this](TObject*) { SynEdit->PasteFromClipboard(); });
  ACValidate = action(u"Ok", u"Valide et enregistre les modifications.", scNone, 0, [this](TObject*) { SetModalResult(mrOk); });
  ACCancel = action(u"Annuler", u"Annule les modifications.", scNone, 1, [this](TObject*) { SetModalResult(mrCancel); });
  ACSearch = action(u"Chercher...", String(), ShortCut('F', ssCtrl), 9, [this](TObject* s) { ACSearchExecute(s); });
  ACSearchNext = action(u"Occurence suivante", String(), ShortCut(VK_F3, 0), -1, [this](TObject* s) { ACSearchNextExecute(s); });
  ACReplace = action(u"Remplacer...", String(), ShortCut('R', ssCtrl), -1, [this](TObject* s) { ACReplaceExecute(s); });
  ACViewAsHTML = action(u"Voir comme HTML...", String(), scNone, 11, [this](TObject* s) { ACViewAsHTMLExecute(s); });
  ActionList1->Loaded();

  // The top bar: the tool bar, and on its right the help, "Ok" and "Annuler" buttons.
  PNTop = new TPanel(this);
  PNTop->SetParent(this);
  PNTop->SetBevelOuter(bvNone);
  PNTop->SetShowCaption(false);
  PNTop->SetBounds(0, 0, 934, 30);
  PNTop->SetAlign(alTop);
  ToolBar1 = new TToolBar97(this);
  ToolBar1->SetParent(PNTop);
  ToolBar1->SetImages(ImageList1);
  ToolBar1->SetShowHint(true);
  ToolBar1->SetBounds(0, 0, 600, 30);
  ToolBar1->SetButtonHeight(26);
  // A null entry stands for a separator. The casts give the list a single element type; a bare
  // nullptr would keep it from being deduced.
  for (TAction* a : {ACImport, ACExport, static_cast<TAction*>(nullptr), ACUndo, ACRedo, static_cast<TAction*>(nullptr),
                     ACCut, ACCopy, ACPaste, static_cast<TAction*>(nullptr), ACSearch}) {
    auto* b = new TToolButton(this);
    if (a)
      b->SetAction(a);
    else
      b->SetStyle(tbsSeparator);
    b->SetToolBar(ToolBar1);
  }
  auto button = [this](const String& glyph) {
    auto* b = new TBitBtn97(this);
    b->SetParent(PNTop);
    b->SetGlyphStandard(glyph);
    b->SetShowHint(true);
    return b;
  };
  BBHelp = button(u"SB_HELP_HINT");
  BBHelp->SetCaption(String());
  BBHelp->OnClick = [this](TObject* s) { BBHelpClick(s); };
  BBOk = button(u"SB_STD_OK");
  BBOk->SetAction(ACValidate);
  BBCancel = button(u"SB_STD_CANCEL");
  BBCancel->SetAction(ACCancel);
  PNTop->OnResize = [this](TObject*) { PlaceTopButtons(); };

  StatusBar1 = new TStatusBar(this);
  StatusBar1->SetParent(this);
  // Panel 0 shows the caret position and panel 1 the change mark; both are addressed by index, so
  // their order must stay.
  for (auto [width, alignment] : {std::pair{80, taCenter}, std::pair{20, taCenter}, std::pair{50, taLeftJustify}}) {
    TStatusPanel* p = StatusBar1->AddPanel();
    p->SetWidth(width);
    p->SetAlignment(alignment);
  }

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->SetOptions(OpenDialog1->Options() | ofFileMustExist);
  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->SetOptions(SaveDialog1->Options() | ofPathMustExist | ofOverwritePrompt);

  SynEdit = new TSynEdit(this);
  SynEdit->SetParent(this);
  SynEdit->SetAlign(alClient);
  SynEdit->Font()->SetName(u"Consolas");
  SynEdit->Font()->SetHeight(-13);
  SynEdit->OnStatusChange = [this](TObject* s) { SynEditStatusChange(s); };
  SynEdit->OnChange = [this](TObject* s) { SynEditChange(s); };

  PopupMenu1 = new TPopupMenu97(this);
  PopupMenu1->SetImages(ImageList1);
  // Without an action the entry is a plain one: "-" makes a separator, and other captions get
  // their own OnClick afterwards.
  auto item = [this](TAction* a, const String& caption = String()) { return PopupMenu1->AddActionItem(nullptr, a, caption); };
  item(ACCut);
  item(ACCopy);
  item(ACPaste);
  item(nullptr, u"-");
  item(ACSearch);
  item(ACSearchNext);
  item(ACReplace);
  item(nullptr, u"-");
  MIBeautifyJSON = item(nullptr, u"Mettre en forme JSON");
  MIBeautifyJSON->OnClick = [this](TObject* s) { MIBeautifyJSONClick(s); };
  MIBeautifyXML = item(nullptr, u"Mettre en forme XML");
  MIBeautifyXML->OnClick = [this](TObject* s) { MIBeautifyXMLClick(s); };
  item(ACViewAsHTML);
  SynEdit->SetPopupMenu(PopupMenu1);

  OnShow = [this](TObject*) {
    if (SynEdit->CanFocus()) SynEdit->SetFocus();
  };

  // The layout comes first because PlaceTopButtons works from the panel's real width. SetupEditor
  // comes last, as it uses the editor, the status bar and both file dialogs.
  Realign();
  PlaceTopButtons();
  SetupEditor(String(), String());
}

TTextEdit::~TTextEdit() {
  // Must happen while SynEdit still exists, because the dialog's destructor takes its handler off
  // the editor. Left to the base class, the order in which the two are freed would not be under
  // control here.
  FreeSearchReplaceForm();
  if (gTextEditForm == this) gTextEditForm = nullptr;
}

void TTextEdit::PlaceTopButtons() {
  // From the right edge: "Annuler", "Ok", then the help button.
  int32_t right = PNTop->Width() - 4;
  // Each button is placed to the left of the previous one with a gap of 4. For a panel 934 wide,
  // "Annuler" starts at 840, "Ok" at 756 and the help button at 726, which leaves 722 for the tool
  // bar. The limit at zero keeps its width from going negative in a very narrow window.
  for (auto [b, width] : {std::pair{BBCancel, 90}, std::pair{BBOk, 80}, std::pair{BBHelp, 26}}) {
    b->SetBounds(right - width, 2, width, 26);
    right -= width + 4;
  }
  ToolBar1->SetBounds(0, 0, std::max(0, right), PNTop->Height());
}

// textToEdit is both input and output. It is overwritten only when the window ends with mrOk;
// cancelling or closing the window leaves it as it was and returns false. Since the window can be
// used again, the text, help handler, read-only state and Ok action are set afresh for each run.
bool TTextEdit::Execute(String& textToEdit, const String& resourceName, TNotifyEvent helpNeededEvent) {
  FHelpNeededEvent = std::move(helpNeededEvent);
  BBHelp->SetEnabled(static_cast<bool>(FHelpNeededEvent));
  SetupEditor(textToEdit, resourceName);
  SynEdit->SetReadOnly(false);
  ACValidate->SetEnabled(true);
  UpdateActions();
  const TModalResult result = ShowModal();
  // A search dialog left open goes with the editor.
  if (FSearchReplaceForm && FSearchReplaceForm->Visible()) FSearchReplaceForm->Close();
  if (result != mrOk) return false;
  textToEdit = SynEdit->EditorText();
  return true;
}

// The resource name may be empty, an extension or a name. ".sql" gives the caption suffix "SQL"
// and the extension ".sql"; "Report.Xml" is shown as it is and gives ".xml"; "README" gives no
// extension and so no highlighting. A custom extension replaces the derived one for the
// highlighter and filters but does not alter the caption.
void TTextEdit::SetupEditor(const String& text, const String& resourceName, const String& customExtension) {
  String caption = kCaption;
  String extension;
  if (resourceName.empty()) {
  } else if (resourceName[0] == u'.') {
    caption += u" - " + UpperCase(resourceName.substr(1));
    extension = LowerCase(resourceName);
  } else {
    caption += u" - " + resourceName;
    const size_t dot = resourceName.rfind(u'.');
    if (dot != String::npos) extension = LowerCase(resourceName.substr(dot));
  }
  if (!customExtension.empty()) extension = LowerCase(customExtension);
  if (FForceEncrypted) caption += u" [ENCRYPTED]";
  SetCaption(caption);
  // TColor keeps red in the lowest byte, so this is red 255, green 204, blue 204: a light red
  // background that sets encrypted content apart.
  SynEdit->SetIniSpaceBackground(FForceEncrypted ? static_cast<TColor>(255 | (204 << 8) | (204 << 16)) : clWindow);
  FExtension = extension;

  // Clearing and loading are not edits by the user: while this is set, SynEditChange ignores the
  // changes they cause.
  FResetting = true;
  SynEdit->ClearAll();
  // Goes with the old text; its destructor stores the persistent choices, and the next request
  // makes a new dialog that reads them again.
  FreeSearchReplaceForm();
  const TSynHighlighterKind kind = HighlighterForExtension(extension);
  SynEdit->SetHighlighter(kind);
  SynEdit->LoadText(text);
  FResetting = false;
  OpenDialog1->SetFilter(TextEditFilter(kind));
  SaveDialog1->SetFilter(OpenDialog1->Filter());
  ResetCaret();
}

// Declares the current content unmodified as well as moving to its start, so it belongs after a
// load. The status handler is called directly so that the position panel is right even if the
// caret did not move.
void TTextEdit::ResetCaret() {
  SynEdit->SetCaretPos(0);
  SynEdit->SetTopLine(1);
  FChanged = false;
  StatusBar1->Panels(1)->SetText(u"-");
  SynEditStatusChange(SynEdit);
}

void TTextEdit::SynEditStatusChange(TObject*) {
  StatusBar1->Panels(0)->SetText(Format(u"%3d - %3d", {SynEdit->CaretY(), SynEdit->CaretX()}));
}

void TTextEdit::SynEditChange(TObject*) {
  // Only the first edit after a reset has anything to do; later ones leave at once.
  if (FResetting || FChanged) return;
  FChanged = true;
  StatusBar1->Panels(1)->SetText(u"M");
}

// Runs without FResetting, so that a formatted text counts as a modification, unlike an imported
// one.
void TTextEdit::ReplaceText(const String& text) { SynEdit->SetEditorText(text); }

TSearchReplaceForm* TTextEdit::SearchReplaceForm() {
  if (!FSearchReplaceForm) FSearchReplaceForm = new TSearchReplaceForm(this);
  return FSearchReplaceForm;
}

void TTextEdit::FreeSearchReplaceForm() {
  delete FSearchReplaceForm;
  // Cleared so that SearchReplaceForm makes a new dialog instead of returning the freed one.
  FSearchReplaceForm = nullptr;
}

void TTextEdit::UpdateActions() {
  TForm::UpdateActions();
  ACUndo->SetEnabled(SynEdit->CanUndo());
  ACRedo->SetEnabled(SynEdit->CanRedo());
  ACPaste->SetEnabled(!SynEdit->ReadOnly() && Clipboard()->HasFormat(CF_TEXT));
  ACCopy->SetEnabled(SynEdit->SelAvail());
  // Relies on the copy state set just before: cutting needs a selection too, and an editor that
  // may be changed.
  ACCut->SetEnabled(ACCopy->Enabled() && !SynEdit->ReadOnly());
  // Asking the dialog creates it if there is none, so it comes into being at the first update
  // after SetupEditor, even if the user never searches.
  ACSearchNext->SetEnabled(SearchReplaceForm()->CanExecuteNext());
}

void TTextEdit::KeyDown(uint16_t& key, TShiftState shift) {
  // Only the Shift, Ctrl and Alt bits are kept, as other bits in the state would keep the
  // combination from matching a registered shortcut. A key the action list takes is cleared and
  // not passed on.
  if (key != 0 && ActionList1->IsShortCut(ShortCut(key, shift & (ssShift | ssCtrl | ssAlt)))) {
    key = 0;
    return;
  }
  TForm::KeyDown(key, shift);
}

void TTextEdit::BBHelpClick(TObject*) {
  if (FHelpNeededEvent) FHelpNeededEvent(this);
}

void TTextEdit::ACImportExecute(TObject*) {
  if (!OpenDialog1->Execute()) return;
  // Read before the editor is touched: if loading fails, the current text is still there.
  const String text = LoadTextFromFile(OpenDialog1->FileName());
  ResetCaret();
  FResetting = true;
  SynEdit->SetEditorText(text);
  FResetting = false;
  // Repeated after the replacement, so that the imported text starts at its top and shows as
  // unmodified. The highlighter and the filters stay those chosen by SetupEditor.
  ResetCaret();
}

void TTextEdit::ACExportExecute(TObject*) {
  // Suggests the name last used for importing.
  SaveDialog1->SetFileName(OpenDialog1->FileName());
  if (!SaveDialog1->Execute()) return;
  // The unencrypted form starts with the UTF-8 byte order mark, by which other programs can tell
  // it from a text in an ANSI code page.
  if (FForceEncrypted)
    SaveStringToFile(SaveDialog1->FileName(), EncodeCryptedText(SynEdit->EditorText(), RawByteString()));
  else
    SaveStringToFile(SaveDialog1->FileName(), "\xEF\xBB\xBF" + UTF8Encode(SynEdit->EditorText()));
}

// Without sroReplace the dialog opens modeless, so the text can be edited while it is open;
// ACReplaceExecute waits until its dialog is closed.
void TTextEdit::ACSearchExecute(TObject*) { SearchReplaceForm()->Execute(SynEdit, 0); }

void TTextEdit::ACReplaceExecute(TObject*) { SearchReplaceForm()->Execute(SynEdit, SearchReplaceOptionBit(sroReplace)); }

void TTextEdit::ACSearchNextExecute(TObject*) { SearchReplaceForm()->ExecuteNext(); }

void TTextEdit::ACViewAsHTMLExecute(TObject*) {
  // UTF-8, the encoding the preview reads a page in (an ANSI conversion would garble every
  // character beyond ASCII there).
  ShowHTMLReportPreview(Caption(), UTF8Encode(SynEdit->EditorText()), nullptr);
}

void TTextEdit::MIBeautifyJSONClick(TObject*) {
  String result, error;
  if (!BeautifyJSONText(SynEdit->EditorText(), result, error)) {
    ShowErrorMessage(error);
    return;
  }
  ReplaceText(result);
  // JSON is coloured as JavaScript, whatever extension the text was opened with.
  // HighlighterForExtension makes the same choice for ".json".
  SynEdit->SetHighlighter(shJavaScript);
}

void TTextEdit::MIBeautifyXMLClick(TObject*) {
  String result, error;
  if (!BeautifyXMLText(SynEdit->EditorText(), result, error)) {
    ShowErrorMessage(error);
    return;
  }
  // Has to precede the replacement: it clears the change mark, and called afterwards it would hide
  // that the text was modified.
  ResetCaret();
  ReplaceText(result);
}

TTextEdit* TextEditForm() {
  // Owned by Application, so it is freed with it at the latest.
  if (!gTextEditForm) gTextEditForm = new TTextEdit(Application);
  return gTextEditForm;
}

void FiniFTextEdit() {
  // Deleting a null pointer does nothing, so this also holds when the window was never made or is
  // already gone.
  delete gTextEditForm;
  gTextEditForm = nullptr;
}

}  // namespace vt
