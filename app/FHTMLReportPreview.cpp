/*
 * Shows an HTML report in one reusable modal window that can also print, save, search and copy the
 * page. Execute stores the caller's page, resources and callbacks, then has the viewer load a
 * marker address; the viewer calls back for the text, so this state must be set before the load.
 * Further pages and images come from the caller's callbacks, and images with a web address are
 * downloaded in the background and inserted when they arrive. Work that would replace the page
 * during a viewer callback is posted as a window message. The start-up function registers the
 * window with the libraries, and the shut-down function withdraws it before freeing it.
 */
#include "app/FHTMLReportPreview.h"

#include <QTimer>
#include <sys/stat.h>

#include "Libraries/ToolBox.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UHTMLReportPreview.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UHTTPUtils.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UStdDlgs.h"
#include "Libraries/Strings.h"
#include "Libraries/XClasses.h"
#include "Misc/USystemUtils.h"
#include "XKR/UPolymorphicNamedObject.h"
#include "platform/gui/Clipbrd.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(THTMLReportPreview, TForm)

namespace {

// Made on first use and owned by Application. FormDestroy resets it, so whichever side frees the
// window first, no dangling pointer stays here.
THTMLReportPreview* gPreview = nullptr;

// Marks the page passed to Execute: HTMLViewerBufferRequest compares the requested address with it
// and answers from the stored text instead of asking a callback. The same word as page text counts
// as an empty page.
constexpr const char16_t* kStartPage = u"QXNoURL";

// The HTML-able objects of the database layer show their pages (UTF-16) through the preview.
bool PreviewHTMLAbleObject(const String& formCaption, const String& html, TWebRessourceList* resources) {
  // The preview keeps its pages in UTF-8 and decodes them when the viewer asks, so the text is
  // converted on the way in.
  return ShowHTMLReportPreview(formCaption, UTF8Encode(html), resources);
}

}  // namespace

// Separates the leading content headers from the body and sorts the content by type. Content
// without a type is taken as HTML. The order of the tests matters: "text/html" and "text/plain"
// must be matched before the general "text/" prefix. So "image/png" gives rckImage, "text/css"
// gives rckOtherText and "application/pdf" gives rckDownload.
TReportContent SplitReportContent(std::string_view text) {
  TReportContent c;
  c.Body = StripContentHeaders(text, c.ContentType, c.Disposition);
  const RawByteString& t = c.ContentType;
  if (t.empty() || t == "text/html") c.Kind = rckHTML;
  else if (t.starts_with("image/")) c.Kind = rckImage;
  else if (t == "text/plain") c.Kind = rckPlainText;
  else if (t.starts_with("text/")) c.Kind = rckOtherText;
  else c.Kind = rckDownload;
  return c;
}

// Takes what follows "filename=" (9 characters), or the fallback when the disposition has none.
// With filename="a/b.pdf" the quotes are removed first, then everything up to the last slash,
// which leaves b.pdf. The fallback goes through the same cut, so docs/q.pdf becomes q.pdf.
String ReportDownloadFileName(const RawByteString& disposition, const String& fallback) {
  String name = fallback;
  const size_t at = disposition.find("filename=");
  if (at != RawByteString::npos) name = DequoteStr(UTF8Decode(std::string_view(disposition).substr(at + 9)));
  // The name comes with the content: only its last component, never a path elsewhere.
  const size_t slash = name.find_last_of(u"/\\");
  if (slash != String::npos) name.erase(0, slash + 1);
  return MakeValidFileName(name);
}

// Mirrors an action's state on a tool button, and runs the action when the button is clicked.
class TActionButtonLink : public TActionClient {
 public:
  TActionButtonLink(TToolButton* button, TAction* action) : FButton(button), FAction(action) {
    action->AddClient(this);
    button->OnClick = [action](TObject*) { action->Execute(); };
    // Copies the action's present state at once; later changes arrive through the client list.
    ActionChanged(action);
  }
  ~TActionButtonLink() override {
    // FAction is null when the action was freed first, and then there is no client list left to
    // leave.
    if (FAction) FAction->RemoveClient(this);
  }
  void ActionChanged(TBasicAction*) override {
    FButton->SetEnabled(FAction->Enabled());
    FButton->SetHint(FAction->Hint());
    FButton->SetImageIndex(FAction->ImageIndex());
  }
  void ActionFreed(TBasicAction*) override { FAction = nullptr; }

 private:
  TToolButton* FButton;
  TAction* FAction;
};

// Builds the controls in order of dependence: images, actions that index them, then buttons and
// menus that mirror the actions, and last the viewer, dialogs and download client. Controls made
// with this form as owner are freed with it.
THTMLReportPreview::THTMLReportPreview(TComponent* owner) : TForm(owner) {
  SetPosition(poScreenCenter);
  SetBorderIcons(biSystemMenu | biMaximize);
  SetBorderWidth(1);
  Font()->SetName(u"Arial");
  Font()->SetHeight(-11);
  SetShowHint(true);
  // The extra 2 in each direction equals the border width of 1 on both sides.
  SetBounds(Left(), Top(), 842 + 2, 605 + 2);

  ImageList = new TSIImageList(this);
  // The order of the names fixes the image indexes used by the actions below: save is 0, back is
  // 6, cancel is 8, home is 9 and the last entry is 11. Inserting a name in the middle shifts the
  // indexes after it.
  ImageList->SetStandardImages(
      u"sb_std_save,sb_std_print,sb_std_text,sb_font_bigger,sb_font_smaller,sb_std_copy,sb_std_back,"
      u"sb_std_forward,sb_std_cancel,sb_home,sb_std_find,Sb_Std_Text");
  ImageList->Loaded();

  ActionList = new TActionList97(this);
  ActionList->SetImages(ImageList);
  // Wraps a member function as the action's handler, bound to this form. An image index of -1
  // stands for no image.
  auto action = [this](const String& caption, const String& hint, TShortCut shortCut, int32_t image,
                       void (THTMLReportPreview::*handler)(TObject*)) {
    return ActionList->AddAction(this, caption, [this, handler](TObject* s) { (this->*handler)(s); }, hint, shortCut,
                                 image);
  };
  using P = THTMLReportPreview;
  ACSave = action(u"Enregistrer", u"Enregistrer l'aperçu en tant que page HTML", ShortCut('S', ssCtrl), 0, &P::ACSaveExecute);
  ACPrint = action(u"Imprimer", u"Imprimer l'etat", scNone, 1, &P::ACPrintExecute);
  ACPrintLandscape = action(u"Paysage", u"", scNone, -1, &P::ACPrintLandscapeExecute);
  ACPrintPortrait = action(u"Portrait", u"", scNone, -1, &P::ACPrintPortraitExecute);
  ACViewAsText = action(u"Voir comme texte...", u"", ShortCut(VK_F11, 0), 2, &P::ACViewAsTextExecute);
  ACBigger = action(u"Agrandir la police", u"", ShortCut('Z', ssShift), 3, &P::ACBiggerExecute);
  ACSmaller = action(u"Réduire la police", u"", ShortCut('X', ssShift), 4, &P::ACSmallerExecute);
  ACCopy = action(u"Copier", u"", ShortCut('C', ssCtrl), 5, &P::ACCopyExecute);
  ACCopyAsImage = action(u"Copier comme image", u"", scNone, -1, &P::ACCopyAsImageExecute);
  ACSelectAll = action(u"Tout sélectionner", u"", ShortCut('A', ssCtrl), -1, &P::ACSelectAllExecute);
  ACGoBack = action(u"Précédent", u"Page précédente", scNone, 6, &P::ACGoBackExecute);
  ACGoForward = action(u"Suivant", u"Page suivante", scNone, 7, &P::ACGoForwardExecute);
  ACGoHome = action(u"Début", u"Début", scNone, 9, &P::ACGoHomeExecute);
  ACExit = action(u"Quitter", u"Quitter", scNone, 8, &P::ACExitExecute);
  ACFind = action(u"Chercher", u"Chercher un texte", ShortCut('F', ssCtrl), 10, &P::ACFindExecute);
  ACViewInBrowser = action(u"Voir dans un navigateur web", u"Voir dans un navigateur web", scNone, 11,
                           &P::ACViewInBrowserExecute);

  GRTitle = new TGradient(this);
  GRTitle->SetParent(this);
  GRTitle->SetAlign(alTop);
  GRTitle->SetHeight(28);
  GRTitle->SetColorBegin(clBtnHighlight);
  GRTitle->SetOrientation(CGradient::goBottomToTop);
  GRTitle->Font()->SetName(u"Arial");
  GRTitle->Font()->SetHeight(-15);
  GRTitle->Font()->SetStyle(fsBold);
  GRTitle->Font()->SetColor(cl3DDkShadow);
  GRTitle->SetBorderMargin(6);
  GRTitle->SetCaptionLayout(tlCenter);
  GRTitle->SetMultiLang(false);

  ToolBar97 = new TToolBar97(this);
  ToolBar97->SetParent(GRTitle);
  ToolBar97->SetImages(ImageList);
  ToolBar97->SetShowHint(true);
  // The offset 245 is the bar's width of 235 plus a right margin of 10, the same margin that
  // FormResize keeps.
  ToolBar97->SetBounds(GRTitle->Width() - 245, 1, 235, 26);
  ToolBar97->SetAnchors(akTop | akRight);
  // Makes a button tied to an action, or a separator when the action is null. The link object is
  // kept in FButtonLinks, because it must live as long as the button has to follow its action.
  auto button = [this](TAction* a) {
    auto* b = new TToolButton(this);
    b->SetToolBar(ToolBar97);
    if (a) {
      FButtonLinks.push_back(std::make_unique<TActionButtonLink>(b, a));
    } else {
      b->SetStyle(tbsSeparator);
      b->SetEnabled(false);
    }
    return b;
  };
  // These three are kept in fields because Execute hides them in sessions that do not follow
  // links.
  TBHome = button(ACGoHome);
  TBBack = button(ACGoBack);
  TBForward = button(ACGoForward);
  button(nullptr);
  button(ACFind);
  button(ACSave);
  button(ACPrint);
  button(ACViewInBrowser);
  button(nullptr);
  button(ACExit);

  LASpacer = new TLabel(this);
  LASpacer->SetParent(this);
  LASpacer->SetAutoSize(false);
  LASpacer->SetAlign(alTop);
  LASpacer->SetHeight(3);
  LASpacer->SetTop(GRTitle->Height());

  PopupMenu = new TPopupMenu97(this);
  PopupMenu->SetImages(ImageList);
  auto item = [this](TMenuItem* parent, TAction* a, const String& caption = String()) {
    return PopupMenu->AddActionItem(parent, a, caption);
  };
  TMenuItem* root = PopupMenu->Items();
  MIGoHome = item(root, ACGoHome);
  MIGoBack = item(root, ACGoBack);
  MIGoForward = item(root, ACGoForward);
  item(root, nullptr, u"-");
  item(root, ACCopy);
  item(root, ACCopyAsImage);
  item(root, ACSelectAll);
  item(root, nullptr, u"-");
  item(root, ACBigger);
  item(root, ACSmaller);
  item(root, nullptr, u"-");
  // A submenu with no action of its own; its caption, hint and image are therefore set by hand,
  // and its two entries print in a given orientation.
  MIPrint = item(root, nullptr, u"Imprimer");
  MIPrint->SetHint(u"Imprimer l'Etat");
  MIPrint->SetImageIndex(1);
  item(MIPrint, ACPrintPortrait);
  item(MIPrint, ACPrintLandscape);
  item(root, ACSave);
  item(root, nullptr, u"-");
  item(root, ACViewAsText);

  PMBackHistory = new TPopupMenu97(this);
  PMForwardHistory = new TPopupMenu97(this);
  // The arrows of the back and forward buttons open the pages of each direction.
  for (TToolButton* b : {TBBack, TBForward}) b->SetStyle(tbsDropDown);
  TBBack->SetDropdownMenu(PMBackHistory);
  TBForward->SetDropdownMenu(PMForwardHistory);

  HTMLViewer = new TFrameViewer(this);
  HTMLViewer->SetParent(this);
  HTMLViewer->SetAlign(alClient);
  HTMLViewer->SetDefBackground(clWhite);
  HTMLViewer->SetDefFontName(u"Segoe UI");
  HTMLViewer->SetDefFontSize(10);
  HTMLViewer->SetDefPreFontName(u"Courier New");
  HTMLViewer->SetBorderStyle(htNone);
  HTMLViewer->SetPrintMarginTop(2);
  HTMLViewer->SetPrintMarginBottom(2);
  HTMLViewer->SetPrintMarginLeft(1);
  HTMLViewer->SetPrintMarginRight(1);
  HTMLViewer->SetPrintScale(1);
  HTMLViewer->SetPopupMenu(PopupMenu);
  // Keys pressed in the viewer go through the same handler as keys of the form, so navigation
  // works whichever has the focus.
  HTMLViewer->OnKeyDown = [this](TObject* s, uint16_t& key, TShiftState shift) { FormKeyDown(s, key, shift); };
  HTMLViewer->OnHistoryChange = [this](TObject* s) { HTMLViewerHistoryChange(s); };
  HTMLViewer->OnHotSpotTargetClick = [this](TObject* s, const String& target, const String& url, bool& handled) {
    HTMLViewerHotSpotClick(s, target, url, handled);
  };
  HTMLViewer->OnImageRequest = [this](TObject* s, const String& src, TStream*& stream) { HTMLViewerImageRequest(s, src, stream); };
  HTMLViewer->OnBufferRequest = [this](TObject* s, const String& src, String& text) { HTMLViewerBufferRequest(s, src, text); };
  // Default header and footer. Execute sets them anew for a session with a printer, so handlers
  // given by an earlier caller do not carry over.
  HTMLViewer->OnPrintHeader = [this](TObject* s, TCanvas* c, int32_t n, int32_t w, int32_t h, bool& stop) {
    HTMLViewerPrintHeader(s, c, n, w, h, stop);
  };
  HTMLViewer->OnPrintFooter = [this](TObject* s, TCanvas* c, int32_t n, int32_t w, int32_t h, bool& stop) {
    HTMLViewerPrintFooter(s, c, n, w, h, stop);
  };

  SaveDialog = new TSaveDialog(this);
  SaveDialog->SetTitle(u"Enregistrement de l'état");
  // The order of these four entries is relied on by ACSaveExecute, which switches on the 1-based
  // filter index: 2 saves the resources too and 4 saves plain text.
  SaveDialog->SetFilter(
      u"Page Web, HTML seul (*.htm; *.html)|*.htm;*.html|Page Web, complète (*.htm; *.html)|*.htm;*.html|"
      u"Script PHP (*.php)|*.php|Texte seul (*.txt)|*.txt");
  SaveDialog->SetOptions(ofHideReadOnly | ofPathMustExist | ofNoReadOnlyReturn | ofEnableSizing);
  SDExport = new TSaveDialog(this);
  PrintDialog = new TPrintDialog(this);
  PrintDialog->SetOptions(poPageNums);
  FindDialog = new TFindDialog(this);
  FindDialog->SetOptions(frDown | frHideWholeWord | frHideUpDown);
  FindDialog->OnFind = [this](TObject* s) { FindDialogFind(s); };

  InternetClient = new TInternetClient(this);
  InternetClient->SetMaxThreadCount(3);
  InternetClient->SetIgnoreProxy(true);
  InternetClient->SetTimeOut(0);
  // The context value carries the request number given out in HTMLViewerImageRequest, by which the
  // finished download finds its viewer again.
  InternetClient->OnDownloadTerminatedEx = [this](const String& url, const RawByteString& data, const String& type,
                                                  const String& status, intptr_t context) {
    InternetClientDownloadTerminatedEx(url, data, type, status, context);
  };

  OnClick = [this](TObject* s) { ACSaveExecute(s); };
  OnKeyDown = [this](TObject* s, uint16_t& key, TShiftState shift) { FormKeyDown(s, key, shift); };
  OnResize = [this](TObject* s) { FormResize(s); };
  // Must come last, as it uses the viewer, the menu items, the actions and the tool bar created
  // above.
  FormCreate(this);
}

THTMLReportPreview::~THTMLReportPreview() {
  FormDestroy();
  // The links are dropped while the buttons and actions still exist, since each link takes itself
  // off its action's client list.
  FButtonLinks.clear();
}

void THTMLReportPreview::FormCreate(TObject*) {
  HTMLViewer->SetHistoryMaxCount(15);
  // The menu items take their images from the actions, so the two cannot drift apart.
  MIGoHome->SetImageIndex(ACGoHome->ImageIndex());
  MIGoBack->SetImageIndex(ACGoBack->ImageIndex());
  MIGoForward->SetImageIndex(ACGoForward->ImageIndex());
  FormResize(this);
}

void THTMLReportPreview::FormDestroy() {
  // Covers the case where Application, as owner, frees the window: the shut-down function then
  // finds null and does not delete it a second time.
  if (gPreview == this) gPreview = nullptr;
  // Downloads that end from now on find no request of this window.
  FImageRequests.clear();
  if (InternetClient) InternetClient->SetActive(false);
  delete FImageStream;
  FImageStream = nullptr;
  delete FCurrentPageWebRes;
  FCurrentPageWebRes = nullptr;
}

// ---- the session

bool THTMLReportPreview::Execute(const String& formCaption, const RawByteString& html,
                                 TWebRessourceList* additionnalRessources, TPagePrinted onPrintHeader,
                                 TPagePrinted onPrintFooter, bool handleLinkClicks,
                                 THMTLTextAndWebResRequestEvent onHTMLTextAndWebResRequest,
                                 TContentDataAndWebResRequestEvent onContentDataAndWebResRequest) {
  InternetClient->SetActive(true);
  // Ends the session on each way out of Execute, exceptions included. The pending requests are
  // forgotten before the client is stopped, so a download that ends meanwhile finds nothing to
  // fill. FCurrentPageWebRes belongs to this form and is deleted, while FExecutionPageWebRes
  // belongs to the caller and is only forgotten.
  struct TSessionEnd {
    THTMLReportPreview* Form;
    ~TSessionEnd() {
      Form->FImageRequests.clear();
      Form->InternetClient->SetActive(false);
      delete Form->FCurrentPageWebRes;
      Form->FCurrentPageWebRes = nullptr;
      Form->FExecutionPageWebRes = nullptr;
    }
  } sessionEnd{this};

  BeginHourGlass();
  try {
    FExecutionPageHTMLText = html;
    FExecutionFormCaption = formCaption;
    FExecutionPageWebRes = additionnalRessources;
    FOnHTMLTextAndWebResRequest = std::move(onHTMLTextAndWebResRequest);
    FOnContentDataAndWebResRequest = std::move(onContentDataAndWebResRequest);
    FHandleLinks = handleLinkClicks;
    FLastHREF.clear();
    FLoadURL.clear();
    TBHome->SetVisible(handleLinkClicks);
    TBBack->SetVisible(handleLinkClicks);
    TBForward->SetVisible(handleLinkClicks);
    // Reset before the load, because a page request during the load may already set mrOk;
    // resetting it later would lose that result.
    SetModalResult(mrNone);
    HTMLViewer->ClearHistory();
    // Scales 12 by the screen resolution in integer arithmetic: 12 at 96 pixels per inch, 15 at
    // 120 and 18 at 144.
    FFontSize = 12 * CurrentPPI() / 96;
    HTMLViewer->SetDefFontSize(FFontSize);
    ACBigger->SetEnabled(true);
    ACSmaller->SetEnabled(true);
    // Makes the viewer ask for the start page, which HTMLViewerBufferRequest answers from the
    // fields set above.
    HTMLViewer->LoadURL(kStartPage);

    // The two orientations print as "Imprimer" does, so they are available exactly when it is.
    const bool printer = !PrinterNames().empty();
    ACPrintPortrait->SetEnabled(printer);
    ACPrintLandscape->SetEnabled(printer);
    if (!printer) {
      ACPrint->SetEnabled(false);
    } else {
      auto header = [this](TObject* s, TCanvas* c, int32_t n, int32_t w, int32_t h, bool& stop) {
        HTMLViewerPrintHeader(s, c, n, w, h, stop);
      };
      auto footer = [this](TObject* s, TCanvas* c, int32_t n, int32_t w, int32_t h, bool& stop) {
        HTMLViewerPrintFooter(s, c, n, w, h, stop);
      };
      // The caller's handler wins; without one the form's own is put back.
      HTMLViewer->OnPrintHeader = onPrintHeader ? onPrintHeader : TPagePrinted(header);
      HTMLViewer->OnPrintFooter = onPrintFooter ? onPrintFooter : TPagePrinted(footer);
      ACPrint->SetEnabled(true);
    }
    // Proposes the complete page (2) when the loaded page brought resources, else HTML alone (1).
    // It has to follow the load, which sets up FCurrentPageWebRes.
    SaveDialog->SetFilterIndex(FCurrentPageWebRes && FCurrentPageWebRes->Count() > 0 ? 2 : 1);
  } catch (...) {
    // The hourglass is ended by hand on both paths, so that it is gone before the window is shown
    // and not only when Execute returns.
    EndHourGlass();
    throw;
  }
  EndHourGlass();

  // A page that nobody can supply may already have closed the session.
  if (ModalResult() == mrNone) {
    // Queued with no delay, the notification runs once the modal loop handles events. The widget
    // is its context, so it is dropped if the widget goes first, and the handler is tested again
    // because it may have been cleared meanwhile.
    if (OnShownModal)
      QTimer::singleShot(0, Widget(), [this] {
        if (OnShownModal) OnShownModal(this);
      });
    ShowModal();
  }
  // True only when the session ended with mrOk, as for an address nobody could supply. The exit
  // action sets mrCancel and so gives false.
  return ModalResult() == mrOk;
}

// ---- the viewer's requests

void THTMLReportPreview::NewCurrentResources() {
  delete FCurrentPageWebRes;
  // Cleared between the delete and the new, so that a failing allocation leaves null and not a
  // freed pointer for the session's end to delete again.
  FCurrentPageWebRes = nullptr;
  FCurrentPageWebRes = new TWebRessourceList();
}

void THTMLReportPreview::SetImageStream(const RawByteString& data) {
  // Frees the stream handed out by the previous call, so only the newest FImageStream pointer is
  // valid. The form keeps ownership.
  delete FImageStream;
  FImageStream = nullptr;
  FImageStream = new TMemoryStream();
  FImageStream->WriteRaw(data);
  // Writing leaves the position at the end; a reader has to start at 0.
  FImageStream->SetPosition(0);
}

// Supplies the text for an address from the first source that applies: the stored start page, the
// text callback, then the content callback. The result passes through ApplyContentType, is kept in
// FCurrentPageHTMLText for saving and viewing, and goes to the viewer decoded from UTF-8.
void THTMLReportPreview::HTMLViewerBufferRequest(TObject*, const String& SRC, String& text) {
  RawByteString page;
  if (SRC == kStartPage) {
    delete FCurrentPageWebRes;
    FCurrentPageWebRes = nullptr;
    // Works on a clone, because ApplyContentType may add an entry and the list is deleted with the
    // page; the caller's own list must stay untouched.
    FCurrentPageWebRes = FExecutionPageWebRes
                             ? static_cast<TWebRessourceList*>(CloneConstructedObject(FExecutionPageWebRes))
                             : new TWebRessourceList();
    page = FExecutionPageHTMLText;
  } else if (FOnHTMLTextAndWebResRequest) {
    NewCurrentResources();
    FOnHTMLTextAndWebResRequest(this, SRC, page, FCurrentPageWebRes);
  } else if (FOnContentDataAndWebResRequest) {
    NewCurrentResources();
    TContentData content;
    FOnContentDataAndWebResRequest(this, SRC, content, FCurrentPageWebRes);
    page = content.Data;
  } else {
    // A page nobody can supply ends the session: the caller reads LastHREF.
    SetModalResult(mrOk);
    return;
  }
  if (!page.empty() && page != "QXNoURL") page = ApplyContentType(SRC, page);
  // Tested again after ApplyContentType, since content made of headers alone has an empty body.
  // Such a page is replaced by a translated "empty page" text.
  if (page.empty() || page == "QXNoURL") {
    const String empty = TextToHTML(TranslateAppText(u"Page vide"), false);
    page = WrapHTMLPageUnicode(empty, empty);
  }
  FCurrentPageHTMLText = page;
  text = UTF8Decode(FCurrentPageHTMLText);
}

// Turns content into something the viewer can show. It needs FCurrentPageWebRes to be set, which
// HTMLViewerBufferRequest has done on the paths that lead here.
RawByteString THTMLReportPreview::ApplyContentType(const String& SRC, const RawByteString& text) {
  const TReportContent content = SplitReportContent(text);
  switch (content.Kind) {
    case rckImage:
      // The image becomes a named resource of a page holding a single image tag; the viewer then
      // asks for "image.data" through HTMLViewerImageRequest.
      FCurrentPageWebRes->AddNamedRessource(u"image.data", content.Body, content.ContentType);
      return "<img src=\"image.data\" />";
    case rckPlainText:
      return WrapHTMLPage("<pre>" + TextToHTMLAnsi(content.Body, false) + "</pre>", u"");
    case rckDownload:
      DownloadPage(SRC, content);
      return UTF8Encode(SDExport->FileName());
    default:
      return content.Body;
  }
}

// Content that is no page: offered for saving; the saved file (never executable) is opened with
// the desktop, and the viewer goes back to the page before. Without a name in the disposition the
// proposal is the file name of the address asked for (the viewer still shows the page before).
void THTMLReportPreview::DownloadPage(const String& SRC, const TReportContent& content) {
  SDExport->SetFileName(ReportDownloadFileName(content.Disposition, SRC));
  if (SDExport->Execute()) {
    const String fileName = SDExport->FileName();
    SaveStringToFile(fileName, content.Body);
    const RawByteString path = UTF8Encode(fileName);
    struct stat st {};
    // Changes the mode only if an execute bit is set, and clears all three while keeping the rest:
    // 0755 becomes 0644. This must happen before the file is opened.
    if (sys::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111)) sys::chmod(path.c_str(), st.st_mode & 07666);
    ShellOpen(fileName);
  }
  // Posted, not called, because the viewer is still in the middle of requesting this page. It is
  // sent after a cancelled save as well.
  PostMessage(UMGoBack);
}

void THTMLReportPreview::HTMLViewerImageRequest(TObject* sender, const String& SRC, TStream*& stream) {
  stream = nullptr;
  // Read before the callbacks run, as NewCurrentResources deletes the list it comes from. Each
  // callback receives the data found so far and may replace it.
  RawByteString data = FCurrentPageWebRes ? FCurrentPageWebRes->DataFromName(SRC) : RawByteString();
  if (FOnHTMLTextAndWebResRequest) {
    NewCurrentResources();
    FOnHTMLTextAndWebResRequest(this, SRC, data, FCurrentPageWebRes);
  }
  if (FOnContentDataAndWebResRequest) {
    NewCurrentResources();
    TContentData content;
    content.Data = data;
    FOnContentDataAndWebResRequest(this, SRC, content, FCurrentPageWebRes);
    data = content.Data;
  }
  if (!data.empty()) {
    RawByteString contentType, disposition;
    SetImageStream(StripContentHeaders(data, contentType, disposition));
    stream = FImageStream;
    return;
  }
  auto* viewer = dynamic_cast<THTMLViewer*>(sender);
  if (viewer && (TextHasPrefix(SRC, u"http://") || TextHasPrefix(SRC, u"https://"))) {
    // A web image is not waited for: the viewer gets the wait stream now and the picture later
    // through InsertImage. The request is recorded before the download starts, so that its end
    // finds the entry.
    stream = THTMLViewer::WaitStream();
    const intptr_t id = ++FNextImageRequest;
    FImageRequests[id] = {viewer, SRC};
    InternetClient->DownloadURL(SRC, id, SRC);
  }
}

void THTMLReportPreview::InternetClientDownloadTerminatedEx(const String&, const RawByteString& data, const String&,
                                                            const String&, intptr_t context) {
  // An unknown number belongs to a request dropped at the end of a session. Numbers count up and
  // are not restarted, so a late download cannot be mistaken for a new one.
  auto it = FImageRequests.find(context);
  if (it == FImageRequests.end()) return;
  // Copied before the erase, which destroys the map's entry.
  const TImageRequest request = it->second;
  FImageRequests.erase(it);
  if (data.empty()) return;
  SetImageStream(data);
  request.Viewer->InsertImage(request.SRC, FImageStream);
}

// An address starting with "#" is left to the viewer as a jump within the page. Mail and web links
// go to the desktop, and other addresses are loaded here only if the session handles links.
void THTMLReportPreview::HTMLViewerHotSpotClick(TObject*, const String&, const String& URL, bool& handled) {
  if (!URL.empty() && URL[0] == u'#') {
    handled = false;
    return;
  }
  handled = true;
  // A scheme is read without regard to case ("HTTPS://…" is a web link as much as "https://…").
  if (TextHasPrefix(URL, u"mailto:") || TextHasPrefix(URL, u"http:") || TextHasPrefix(URL, u"https:")) {
    ShellOpen(URL);
  } else if (FHandleLinks) {
    FLoadURL = URL;
    // Posted so that the viewer finishes its click handling before the page under it is replaced.
    // FLastHREF is therefore set before the load, ready for a caller whose session ends there.
    PostMessage(UMLoadUrl);
  }
  FLastHREF = URL;
}

void THTMLReportPreview::WndProc(TMessage& message) {
  switch (message.Msg) {
    case UMGoBack:
      ACGoBack->Execute();
      return;
    case UMLoadUrl: {
      const String url = FLoadURL;
      FLoadURL.clear();
      HTMLViewer->LoadURL(url);
      return;
    }
    default:
      TForm::WndProc(message);
  }
}

// ---- history

void THTMLReportPreview::FillHistoryMenu(TPopupMenu97* menu, int32_t from, int32_t to, int32_t step) {
  TMenuItem* root = menu->Items();
  while (root->Count() > 0) delete root->Items(root->Count() - 1);
  // Runs in either direction and adds nothing for an empty range. With 5 pages and index 2, the
  // back menu gets 3 and 4 and the forward menu 1 and 0; at index 0 the forward range starts at -1
  // and stays empty.
  for (int32_t i = from; step > 0 ? i <= to : i >= to; i += step) {
    // Page titles are shown as they are, never translated.
    const String title = HTMLViewer->HistoryTitle(i).empty() ? HTMLViewer->HistoryURL(i) : HTMLViewer->HistoryTitle(i);
    TMenuItem97* mi = menu->NewItem(nullptr);
    mi->SetCaption(u"!" + title);
    // The index is captured by value; it stays right because both menus are rebuilt at each
    // history change.
    mi->OnClick = [this, i](TObject*) { HTMLViewer->SetHistoryIndex(i); };
  }
}

void THTMLReportPreview::HTMLViewerHistoryChange(TObject*) {
  const String title = HTMLViewer->DocumentTitle();
  // The caller's caption takes precedence in the window's title, while the bar inside the window
  // shows the page's own title and is hidden only when both are empty.
  SetCaption(FExecutionFormCaption.empty() ? title : FExecutionFormCaption);
  if (!title.empty() || !FExecutionFormCaption.empty()) {
    GRTitle->SetCaption(title);
    GRTitle->SetVisible(true);
  } else {
    GRTitle->SetCaption(String());
    GRTitle->SetVisible(false);
  }
  // Without any caption the proposal still has a name before its extension.
  SaveDialog->SetFileName(MakeValidFileName((Caption().empty() ? String(u"page") : Caption()) + u".htm"));
  const int32_t index = HTMLViewer->HistoryIndex(), count = HTMLViewer->HistoryCount();
  // Index 0 is the newest page and count - 1 the oldest, so going back raises the index. With 3
  // pages at index 0, back is enabled and forward is not.
  ACGoBack->SetEnabled(index < count - 1);
  ACGoForward->SetEnabled(index > 0);
  ACGoHome->SetEnabled(count > 0);
  FillHistoryMenu(PMBackHistory, index + 1, count - 1, 1);
  FillHistoryMenu(PMForwardHistory, index - 1, 0, -1);
}

// ---- printing

void THTMLReportPreview::HTMLViewerPrintHeader(TObject*, TCanvas* canvas, int32_t, int32_t w, int32_t h, bool&) {
  const String title = HTMLViewer->DocumentTitle();
  canvas->Font()->SetName(u"Arial");
  canvas->Font()->SetHeight(-13);
  canvas->Brush()->SetStyle(bsClear);
  const TSize extent = canvas->TextExtent(title);
  // Centred both ways: a title 200 wide in a width of 700 starts at 250.
  canvas->TextOut((w - extent.cx) / 2, (h - extent.cy) / 2, title);
}

void THTMLReportPreview::HTMLViewerPrintFooter(TObject*, TCanvas* canvas, int32_t numPage, int32_t w, int32_t, bool&) {
  canvas->Font()->SetName(u"Arial");
  canvas->Font()->SetHeight(-11);
  canvas->Brush()->SetStyle(bsClear);
  // Within the body's side margins.
  const int32_t left = static_cast<int32_t>(HTMLViewer->PrintMarginLeft() * 96 / 2.54);
  const int32_t right = w - static_cast<int32_t>(HTMLViewer->PrintMarginRight() * 96 / 2.54);
  canvas->TextOut(left, 0, dateTimeStamp);
  // Numbers are padded to two places, so page 3 of 12 reads " 3/12". The total and the time stamp
  // are set by ACPrintExecute before printing, so they are the same on each page of a job.
  const String page = TranslateAppText(u"Page") + u" " + Format(u"%2d/%2d", {numPage, FPGCount});
  canvas->TextOut(right - canvas->TextWidth(page), 0, page);
}

void THTMLReportPreview::ACPrintExecute(TObject*) {
  // Counted first, because the dialog's limits, the default range and the footer's total depend on
  // it. The portrait and landscape actions set the orientation before coming here, so the count
  // fits it.
  FPGCount = HTMLViewer->NumPrinterPages();
  PrintDialog->SetMinPage(1);
  PrintDialog->SetMaxPage(FPGCount);
  PrintDialog->SetFromPage(1);
  PrintDialog->SetToPage(FPGCount);
  if (!PrintDialog->Execute()) return;
  BeginHourGlass();
  try {
    Application->ProcessMessages();
    dateTimeStamp = DateTimeToDisplayStr(Now());
    if (!PrintDialog->PrinterName().empty()) HTMLViewer->SetPrinterName(PrintDialog->PrinterName());
    int32_t from = 1, to = FPGCount;
    if (PrintDialog->PrintRange() == prPageNums) {
      from = PrintDialog->FromPage();
      to = PrintDialog->ToPage();
    }
    // A copy count of 0 still prints once. A result of 0 pages is an error only if the range holds
    // a page: from 5 to 9 in a 3-page report prints nothing and raises nothing.
    for (int32_t copy = 0; copy < std::max(1, PrintDialog->Copies()); ++copy)
      if (HTMLViewer->Print(from, to) == 0 && from <= std::min(to, FPGCount)) {
        // The printer (or the file printed to) refused the job: nothing was sent.
        const String target = HTMLViewer->PrintFileName().empty() ? PrintDialog->PrinterName() : HTMLViewer->PrintFileName();
        throw Exception(Format(u"L'état n'a pas pu être envoyé à l'imprimante \"%s\".", {target}));
      }
  } catch (...) {
    EndHourGlass();
    throw;
  }
  EndHourGlass();
  ShowInformationFmt(u"Etat envoyé à l'imprimante.", {});
}

void THTMLReportPreview::ACPrintPortraitExecute(TObject*) {
  HTMLViewer->SetPrintOrientation(poPortrait);
  ACPrint->Execute();
}

void THTMLReportPreview::ACPrintLandscapeExecute(TObject*) {
  HTMLViewer->SetPrintOrientation(poLandscape);
  ACPrint->Execute();
}

// ---- the other actions

void THTMLReportPreview::ACSaveExecute(TObject*) {
  if (!SaveDialog->Execute()) return;
  const String fileName = SaveDialog->FileName();
  switch (SaveDialog->FilterIndex()) {
    case 2:
      SaveStringToFile(fileName, FCurrentPageHTMLText);
      // The resources go into the page's own folder, where their relative names resolve.
      if (FCurrentPageWebRes) FCurrentPageWebRes->SaveToDirectory(ExtractFilePath(fileName));
      break;
    case 4:
      SaveStringToFile(fileName, StripHTMLAnsi(FCurrentPageHTMLText, false));
      break;
    default:
      SaveStringToFile(fileName, FCurrentPageHTMLText);
      break;
  }
}

void THTMLReportPreview::ACViewAsTextExecute(TObject*) {
  // The window lives on the stack without an owner and takes the memo with it. This works because
  // ShowModal returns only after it is closed. The memo shows the HTML source, tags included.
  TForm view(nullptr);
  view.SetPosition(poDesktopCenter);
  view.SetBorderIcons(biSystemMenu | biMaximize);
  view.SetBounds(0, 0, 620, 440);
  view.SetCaption(TranslatedFormatApp(u"%0:s %1:s", {GRTitle->Caption(), u"(texte)"}));
  auto* memo = new TMemo97(&view);
  memo->SetParent(&view);
  memo->SetAlign(alClient);
  memo->SetReadOnly(true);
  memo->SetColor(static_cast<TColor>(0xD0D0D0));
  memo->Font()->SetName(u"Courier");
  memo->Font()->SetSize(9);
  memo->SetWordWrap(false);
  memo->SetScrollBars(ssBoth);
  memo->Lines()->SetText(UTF8Decode(FCurrentPageHTMLText));
  if (OnTextViewShown)
    QTimer::singleShot(0, view.Widget(), [this, &view, memo] {
      if (OnTextViewShown) OnTextViewShown(&view, memo);
    });
  view.ShowModal();
}

void THTMLReportPreview::ApplyFontSize() {
  HTMLViewer->SetDefFontSize(FFontSize);
  HTMLViewer->Reload();
  // The limits are tested after the step. From 12, growing goes 14, 16, 18, 20 and stops at 20;
  // shrinking goes 10, 8, 6, 4 and stops at 4.
  ACBigger->SetEnabled(FFontSize < 19);
  ACSmaller->SetEnabled(FFontSize > 5);
}

void THTMLReportPreview::ACBiggerExecute(TObject*) {
  FFontSize += 2;
  ApplyFontSize();
}

void THTMLReportPreview::ACSmallerExecute(TObject*) {
  FFontSize -= 2;
  ApplyFontSize();
}

void THTMLReportPreview::ACCopyExecute(TObject*) { HTMLViewer->CopyToClipboard(); }

void THTMLReportPreview::ACCopyAsImageExecute(TObject*) {
  // The bitmap has the size of the viewer's client area, so the picture holds the visible part and
  // not the whole page.
  TBitmap bitmap(HTMLViewer->ClientWidth(), HTMLViewer->ClientHeight());
  HTMLViewer->PaintTo(&bitmap);
  Clipboard()->Assign(&bitmap);
}

void THTMLReportPreview::ACSelectAllExecute(TObject*) { HTMLViewer->SelectAll(); }

void THTMLReportPreview::ACGoBackExecute(TObject*) { HTMLViewer->GoBack(); }

void THTMLReportPreview::ACGoForwardExecute(TObject*) { HTMLViewer->GoForward(); }

// The oldest entry has the highest index, so this goes to the earliest page still in the history,
// which is limited to 15.
void THTMLReportPreview::ACGoHomeExecute(TObject*) { HTMLViewer->SetHistoryIndex(HTMLViewer->HistoryCount() - 1); }

void THTMLReportPreview::ACExitExecute(TObject*) { SetModalResult(mrCancel); }

void THTMLReportPreview::ACFindExecute(TObject*) { FindDialog->Execute(); }

void THTMLReportPreview::ACViewInBrowserExecute(TObject*) {
  // The extension matters, since the desktop chooses the program to open the file by it.
  const String fileName = CreateTempFileWithExtension(u".htm");
  SaveStringToFile(fileName, FCurrentPageHTMLText);
  ShellOpen(fileName);
}

void THTMLReportPreview::FindDialogFind(TObject*) {
  const String text = FindDialog->FindText();
  if (!HTMLViewer->FindEx(text, (FindDialog->Options() & frMatchCase) != 0, false))
    ShowInformationFmt(u"No further occurences of \"%s\"", {text});
}

void THTMLReportPreview::SearchAgain() {
  if (!FindDialog->FindText().empty()) FindDialogFind(FindDialog);
}

void THTMLReportPreview::FormKeyDown(TObject*, uint16_t& key, TShiftState shift) {
  // A key of 0 has already been consumed; handlers below set it to 0 to stop further handling.
  if (key == 0) return;
  // Shortcuts are tried before the navigation keys. The mask keeps only Shift, Ctrl and Alt, so
  // other state bits, such as a held mouse button, do not spoil the comparison.
  if (ActionList->IsShortCut(ShortCut(key, shift & (ssShift | ssCtrl | ssAlt)))) {
    key = 0;
    return;
  }
  switch (key) {
    case VK_BACK:
    case VK_LEFT:
      // The key is consumed only if there is a page to go to; otherwise it is left for the control
      // that has the focus.
      if (ACGoBack->Enabled()) {
        ACGoBack->Execute();
        key = 0;
      }
      break;
    case VK_RIGHT:
      if (ACGoForward->Enabled()) {
        ACGoForward->Execute();
        key = 0;
      }
      break;
    case VK_HOME:
      if (ACGoHome->Enabled()) {
        ACGoHome->Execute();
        key = 0;
      }
      break;
    case VK_ESCAPE:
      key = 0;
      Close();
      break;
    case VK_UP:
    case VK_DOWN:
      // Only moves the focus to the viewer and leaves the key unconsumed.
      if (Visible() && HTMLViewer->CanFocus() && !HTMLViewer->Focused()) HTMLViewer->SetFocus();
      break;
    case VK_F3:
      key = 0;
      SearchAgain();
      break;
    default:
      break;
  }
}

void THTMLReportPreview::FormResize(TObject*) {
  if (!ToolBar97 || !HTMLViewer) return;
  ToolBar97->SetLeft(GRTitle->ClientWidth() - ToolBar97->Width() - 10);
  FFontSize = 12 * CurrentPPI() / 96;
  // Most resizes leave the size as it is, and stopping here spares a reload of the page. Past this
  // point the resolution, for instance, has changed and the page must be laid out again.
  if (HTMLViewer->DefFontSize() == FFontSize) return;
  HTMLViewer->SetDefFontSize(FFontSize);
  ACBigger->SetEnabled(FFontSize < 19);
  ACSmaller->SetEnabled(FFontSize > 5);
  // Outside a session there is no page to lay out again.
  if (!HTMLViewer->CurrentURL().empty()) HTMLViewer->Reload();
}

// ---- the process-wide window

THTMLReportPreview* GetHTMLReportPreview() {
  if (!gPreview) gPreview = new THTMLReportPreview(Application);
  return gPreview;
}

bool ExecuteHTMLReportPreview(const String& formCaption, const RawByteString& html,
                              TWebRessourceList* additionnalRessources) {
  return GetHTMLReportPreview()->Execute(formCaption, html, additionnalRessources);
}

// Connects the window to the two library hooks, so that code there can open a preview without
// depending on this unit.
void InitFHTMLReportPreview() {
  RegisterHTMLReportPreview(&ExecuteHTMLReportPreview);
  SetHTMLAbleObjectPreview(&PreviewHTMLAbleObject);
}

// The hooks are withdrawn first, so that no request can create the window again while it is being
// freed.
void FiniFHTMLReportPreview() {
  SetHTMLAbleObjectPreview(nullptr);
  RegisterHTMLReportPreview(nullptr);
  delete gPreview;
  gPreview = nullptr;
}

}  // namespace vt
