// FHTMLReportPreview: the report preview, a modal window that shows an HTML text (a "report")
// with its images, a page history, printing with header and footer, saving in four forms, a
// plain-text view, a copy as image, search and opening in the user's web browser.
//
// Pages come from the text given to Execute (the pseudo address "QXNoURL"), else from the
// caller's request handlers; images from the page's resources or the handlers, else, for
// "http://" and "https://" addresses, from the internet client in the background, inserted into
// the viewer that asked when they arrive. A download's context is an id into the session's table
// of {viewer, SRC}; the table is emptied when the session ends, so a late completion finds
// nothing. One window serves the whole process: made on first use (owned by the application
// object) and freed by FiniFHTMLReportPreview. Other code reaches it through the hook of
// UHTMLReportPreview, which InitFHTMLReportPreview fills. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Libraries/CGradient.h"
#include "Libraries/CInternetClient.h"
#include "Libraries/CSIImageList.h"
#include "Libraries/UContentData.h"
#include "Libraries/UPellinComps.h"
#include "Libraries/UResList.h"
#include "platform/gui/ActnList.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/HTMLViewer.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

// The content of SRC as bytes; the handler may add resources to aWebRes.
using THMTLTextAndWebResRequestEvent =
    std::function<void(TObject* sender, const String& SRC, RawByteString& anHTMLText, TWebRessourceList* aWebRes)>;
// The same with a TContentData.
using TContentDataAndWebResRequestEvent =
    std::function<void(TObject* sender, const String& SRC, TContentData& aContentData, TWebRessourceList* aWebRes)>;

// The window's own messages, posted to itself.
enum : uint32_t { UMGoBack = 0x8001, UMLoadUrl = 0x8002 };

class TActionButtonLink;

// What a page's content is, by its leading "Content-Type" line (compared case-sensitively): no
// line or "text/html" is HTML; "image/..." a picture; "text/plain" plain text; another "text/..."
// is shown as it is; anything else is a download.
enum TReportContentKind { rckHTML, rckImage, rckPlainText, rckOtherText, rckDownload };
struct TReportContent {
  TReportContentKind Kind = rckHTML;
  RawByteString Body;  // without the header lines
  RawByteString ContentType;
  RawByteString Disposition;
};
TReportContent SplitReportContent(std::string_view text);
// The file name a download proposes: the disposition's text after "filename=" (UTF-8, quotes
// removed), else fallback; only its last path component, made a valid file name.
String ReportDownloadFileName(const RawByteString& disposition, const String& fallback);

class THTMLReportPreview : public TForm {
  VT_CLASS(THTMLReportPreview, TForm)
 public:
  explicit THTMLReportPreview(TComponent* owner);
  ~THTMLReportPreview() override;

  // One modal session; true when the window closed on a page that neither the start page nor a
  // handler could supply (a clicked link: LastHREF).
  bool Execute(const String& formCaption, const RawByteString& html, TWebRessourceList* additionnalRessources,
               TPagePrinted onPrintHeader = nullptr, TPagePrinted onPrintFooter = nullptr, bool handleLinkClicks = false,
               THMTLTextAndWebResRequestEvent onHTMLTextAndWebResRequest = nullptr,
               TContentDataAndWebResRequestEvent onContentDataAndWebResRequest = nullptr);

  const String& LastHREF() const { return FLastHREF; }
  int32_t FontSize() const { return FFontSize; }
  const RawByteString& CurrentPageHTMLText() const { return FCurrentPageHTMLText; }
  TWebRessourceList* CurrentPageWebRes() const { return FCurrentPageWebRes; }
  int32_t PGCount() const { return FPGCount; }
  const String& DateTimeStamp() const { return dateTimeStamp; }

  // ---- handlers
  void HTMLViewerBufferRequest(TObject* sender, const String& SRC, String& text);
  void HTMLViewerImageRequest(TObject* sender, const String& SRC, TStream*& stream);
  void HTMLViewerHotSpotClick(TObject* sender, const String& target, const String& URL, bool& handled);
  void HTMLViewerHistoryChange(TObject* sender);
  void HTMLViewerPrintHeader(TObject* sender, TCanvas* canvas, int32_t numPage, int32_t w, int32_t h, bool& stop);
  void HTMLViewerPrintFooter(TObject* sender, TCanvas* canvas, int32_t numPage, int32_t w, int32_t h, bool& stop);
  void InternetClientDownloadTerminatedEx(const String& url, const RawByteString& data, const String& contentType,
                                          const String& status, intptr_t context);
  void FindDialogFind(TObject* sender);
  void FormKeyDown(TObject* sender, uint16_t& key, TShiftState shift);
  void FormCreate(TObject* sender);
  void FormResize(TObject* sender);
  void ACSaveExecute(TObject* sender);
  void ACPrintExecute(TObject* sender);
  void ACPrintLandscapeExecute(TObject* sender);
  void ACPrintPortraitExecute(TObject* sender);
  void ACViewAsTextExecute(TObject* sender);
  void ACBiggerExecute(TObject* sender);
  void ACSmallerExecute(TObject* sender);
  void ACCopyExecute(TObject* sender);
  void ACCopyAsImageExecute(TObject* sender);
  void ACSelectAllExecute(TObject* sender);
  void ACGoBackExecute(TObject* sender);
  void ACGoForwardExecute(TObject* sender);
  void ACGoHomeExecute(TObject* sender);
  void ACExitExecute(TObject* sender);
  void ACFindExecute(TObject* sender);
  void ACViewInBrowserExecute(TObject* sender);
  void WndProc(TMessage& message) override;

  // Test seams: called once the window is shown modally, and once the text view is (each may
  // close its window).
  std::function<void(THTMLReportPreview* form)> OnShownModal;
  std::function<void(TForm* textView, TMemo97* memo)> OnTextViewShown;

  // ---- components
  TGradient* GRTitle = nullptr;
  TToolBar97* ToolBar97 = nullptr;
  TToolButton* TBHome = nullptr;
  TToolButton* TBBack = nullptr;
  TToolButton* TBForward = nullptr;
  TLabel* LASpacer = nullptr;
  TFrameViewer* HTMLViewer = nullptr;
  TSaveDialog* SaveDialog = nullptr;
  TSaveDialog* SDExport = nullptr;
  TPrintDialog* PrintDialog = nullptr;
  TFindDialog* FindDialog = nullptr;
  TSIImageList* ImageList = nullptr;
  TInternetClient* InternetClient = nullptr;
  TPopupMenu97* PopupMenu = nullptr;
  TMenuItem* MIGoHome = nullptr;
  TMenuItem* MIGoBack = nullptr;
  TMenuItem* MIGoForward = nullptr;
  TMenuItem* MIPrint = nullptr;
  TPopupMenu97* PMBackHistory = nullptr;
  TPopupMenu97* PMForwardHistory = nullptr;
  TActionList97* ActionList = nullptr;
  TAction* ACSave = nullptr;
  TAction* ACPrint = nullptr;
  TAction* ACPrintLandscape = nullptr;
  TAction* ACPrintPortrait = nullptr;
  TAction* ACViewAsText = nullptr;
  TAction* ACBigger = nullptr;
  TAction* ACSmaller = nullptr;
  TAction* ACCopy = nullptr;
  TAction* ACCopyAsImage = nullptr;
  TAction* ACSelectAll = nullptr;
  TAction* ACGoBack = nullptr;
  TAction* ACGoForward = nullptr;
  TAction* ACGoHome = nullptr;
  TAction* ACExit = nullptr;
  TAction* ACFind = nullptr;
  TAction* ACViewInBrowser = nullptr;

 private:
  struct TImageRequest {
    THTMLViewer* Viewer;
    String SRC;
  };
  // The page's bytes once the header lines are split off and the content type is applied.
  RawByteString ApplyContentType(const String& SRC, const RawByteString& text);
  void DownloadPage(const String& SRC, const TReportContent& content);
  void NewCurrentResources();
  void SetImageStream(const RawByteString& data);
  void ApplyFontSize();
  void SearchAgain();
  void FillHistoryMenu(TPopupMenu97* menu, int32_t from, int32_t to, int32_t step);
  void FormDestroy();

  int32_t FPGCount = 0;
  int32_t FFontSize = 12;
  RawByteString FCurrentPageHTMLText;
  String dateTimeStamp;
  TWebRessourceList* FCurrentPageWebRes = nullptr;
  String FLastHREF;
  TMemoryStream* FImageStream = nullptr;
  String FExecutionFormCaption;
  THMTLTextAndWebResRequestEvent FOnHTMLTextAndWebResRequest;
  TContentDataAndWebResRequestEvent FOnContentDataAndWebResRequest;
  RawByteString FExecutionPageHTMLText;
  TWebRessourceList* FExecutionPageWebRes = nullptr;
  bool FHandleLinks = false;
  String FLoadURL;

  std::unordered_map<intptr_t, TImageRequest> FImageRequests;
  intptr_t FNextImageRequest = 0;
  std::vector<std::unique_ptr<TActionButtonLink>> FButtonLinks;
};

// The process-wide window, made on first use (owned by the application object).
THTMLReportPreview* GetHTMLReportPreview();
// Execute on that window with the caption, HTML and resources; no print handlers, links not
// handled, no request handlers.
bool ExecuteHTMLReportPreview(const String& formCaption, const RawByteString& html,
                              TWebRessourceList* additionnalRessources);

// Unit start-up: registers ExecuteHTMLReportPreview as the process's report preview (and as the
// HTML-able objects' preview). Shut-down: removes both and frees the window.
void InitFHTMLReportPreview();
void FiniFHTMLReportPreview();

}  // namespace vt
