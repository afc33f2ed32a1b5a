/*
 * Keeps the registry of broker classes, picks the class that claims a URL file, and gives each
 * request instance its parsed input and the collected parts of its answer. A server registers
 * classes under the list's lock, looks one up by URL file, creates an instance, sets its request
 * data and then calls Execute. The instance parses parameters only when asked and drops them when
 * new request data arrives. Cookies and extra header lines gather in the instance until
 * BuildAdditionalHeader writes them out. Calls that tell a class about registration or refresh run
 * outside the lock, while the claim checks run inside it.
 */
#include "Networking/UZephraneClass.h"

#include <algorithm>
#include <mutex>

#include "Libraries/UBase64.h"
#include "Libraries/UHTMLTools.h"
#include "Networking/WebRequests.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TYVCList, TLockableObject)
VT_IMPLEMENT_CLASS(TYVCServerBase, TComponent)
VT_IMPLEMENT_CLASS_CREATE(TZephrane, TObject)
VT_IMPLEMENT_CLASS(TAdminServicePage, TObject)

namespace {

String CutAtQuestionMark(const String& url) {
  const size_t q = url.find(u'?');
  return q == String::npos ? url : url.substr(0, q);
}

// The cast to unsigned matters: where char is signed, UTF-8 bytes from 128 up would be negative,
// compare below 33 and be trimmed too.
RawByteString TrimBelow33(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  return RawByteString(s.substr(b, e - b));
}

// The lines of a text cut at CR, LF or CR LF, empty ones dropped.
void AddNonEmptyLines(std::string_view text, TRawByteStringList* list) {
  size_t start = 0;
  // The loop runs one step past the last character so that a final line without a line end is
  // still added. In "a\r\nb" the LF finds i equal to start, so the pair yields no empty line, and
  // the result is "a" and "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
      if (i > start) list->Add(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

constexpr std::string_view kSimpleCSS =
    "body{font-family:Arial,Helvetica,sans-serif;font-size:10pt;margin:1em}"
    "table{border-collapse:collapse}th,td{border:1px solid #b0b0b0;padding:2px 6px;text-align:left}"
    "th{background:#e8e8e8}pre{font-family:monospace}";

}  // namespace

String PlatformExtractFileExt(const String& fileName) {
  // The last of the three characters decides: "a.tar.gz" gives ".gz", while "dir.x\file" stops at
  // the backslash and gives "".
  const size_t p = fileName.find_last_of(u".\\:");
  if (p == String::npos || fileName[p] != u'.') return {};
  return fileName.substr(p);
}

// Looks at each input byte once, so the "&" of an inserted reference is not escaped again. The
// apostrophe passes unchanged, so an attribute holding this text has to be in double quotes.
RawByteString HTMLEscapeRaw(std::string_view text) {
  RawByteString out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- TYVCList

int TYVCList::IndexOf(TZephraneClass aClass) const {
  const auto it = std::find(Items.begin(), Items.end(), aClass);
  return it == Items.end() ? -1 : static_cast<int>(it - Items.begin());
}

// Keeps the order of the remaining classes. It does not touch the server's FYVCCount, so code that
// packs a server's list must store the new count itself.
void TYVCList::Pack() { Items.erase(std::remove(Items.begin(), Items.end(), nullptr), Items.end()); }

// ---- TYVCServerBase

TYVCServerBase::TYVCServerBase(TComponent* AOwner) : TComponent(AOwner), FYVCList(new TYVCList()) {}

TYVCServerBase::~TYVCServerBase() { delete FYVCList; }

TZephraneClass TYVCServerBase::GetZephraneClassForURLFile(const String& urlFile) {
  // The claim checks of the classes run while this lock is held, so they should be short and must
  // not wait for another thread that needs the registry.
  TLockableGuard guard(FYVCList);
  TZephraneClass candidate = nullptr;
  for (const TZephraneClass c : FYVCList->Items) {
    if (!c || !c->ExecutesURLFile(c, urlFile)) continue;
    if (!c->LowPriority(c)) return c;
    // A later low-priority match replaces an earlier one. With A and C low priority and B normal,
    // all claiming the file, B is returned; if only A and C claim it, C is.
    candidate = c;
  }
  return candidate;
}

int TYVCServerBase::NbConnections() { return 0; }

TContentData TYVCServerBase::RequestStatusPage(TAdminServicePage*) { return TContentData{"", "N/A"}; }

TContentData TYVCServerBase::RequestLog(const String&) { return {}; }

int TYVCServerBase::RegisteredZephraneClassCount() { return FYVCCount.load(std::memory_order_acquire); }

void TYVCServerBase::RegisterZephraneClass(TZephraneClass aClass) {
  if (!aClass) return;
  {
    // The search and the insertion share one lock, so two threads registering the same class
    // cannot both add it.
    TLockableGuard guard(FYVCList);
    if (FYVCList->IndexOf(aClass) >= 0) return;
    FYVCList->Add(aClass);
    // Stored while the list is still locked, so the count follows the list's changes in order.
    // RegisteredZephraneClassCount reads it without the lock and may therefore be slightly behind.
    FYVCCount.store(FYVCList->Count(), std::memory_order_release);
  }
  // Called after the lock is released, so the class may use the registry from here. Another thread
  // can already find the class before this call has finished.
  aClass->OnRegisterClass(aClass, this);
}

void TYVCServerBase::RegisterZephraneClasses(const TZephraneClassArray& classes) {
  for (const TZephraneClass c : classes) RegisterZephraneClass(c);
}

void TYVCServerBase::UnRegisterZephraneClass(TZephraneClass aClass) {
  {
    TLockableGuard guard(FYVCList);
    const int index = FYVCList->IndexOf(aClass);
    // Null is refused separately because IndexOf would find an empty slot for it, and the call
    // after the block would then go through a null pointer.
    if (index < 0 || !aClass) return;
    FYVCList->Items.erase(FYVCList->Items.begin() + index);
    FYVCCount.store(FYVCList->Count(), std::memory_order_release);
  }
  // The class is already out of the list here, but instances made earlier may still be running.
  aClass->OnUnRegisterClass(aClass, this);
}

void TYVCServerBase::UnRegisterZephraneClasses(const TZephraneClassArray& classes) {
  for (const TZephraneClass c : classes) UnRegisterZephraneClass(c);
}

// Works from a copy because each removal changes the list and takes its lock. A class registered
// after the copy was taken stays registered.
void TYVCServerBase::UnRegisterAllZephraneClasses() { UnRegisterZephraneClasses(SnapShotZephraneClasses()); }

TZephraneClass TYVCServerBase::GetZephraneClass(const String& className) {
  TLockableGuard guard(FYVCList);
  for (const TZephraneClass c : FYVCList->Items)
    if (c && CompareTextFast(c->ClassName(), className) == 0) return c;
  return nullptr;
}

TContentData TYVCServerBase::RefreshZephraneClasses() {
  RawByteString body;
  // The copy lets RefreshServer run without the lock. Its text goes into the page as HTML, whereas
  // the class name is escaped.
  for (const TZephraneClass c : SnapShotZephraneClasses())
    body += "<b>" + HTMLEscapeRaw(UTF8Encode(c->ClassName())) + "</b> : " + UTF8Encode(c->RefreshServer(c)) + "<br>\r\n";
  TContentData result;
  result.SetHTML(WrapHTMLPage(body, u"Refresh"));
  return result;
}

TZephraneClassArray TYVCServerBase::SnapShotZephraneClasses() {
  TLockableGuard guard(FYVCList);
  TZephraneClassArray copy = FYVCList->Items;
  // Empty slots are dropped so that callers can use each entry without a null check.
  copy.erase(std::remove(copy.begin(), copy.end(), nullptr), copy.end());
  return copy;
}

TContentData TYVCServerBase::Execute(const String& aUrl, String& contentDispositionFileName, bool& handled) {
  handled = false;
  contentDispositionFileName.clear();
  THTTPRequest request;
  request.Clear();
  request.FMethod = u"GET";
  request.FRawURL = UTF8Encode(aUrl);
  request.FHTTPVersion = "HTTP/1.0";
  // Leaves early without taking the list's lock when no class is registered.
  if (RegisteredZephraneClassCount() == 0) return {};
  const TZephraneClass c = GetZephraneClassForURLFile(CutAtQuestionMark(request.DecodedURL()));
  if (!c) return {};
  // The smart pointer frees the instance even when Execute throws; handled is still false in that
  // case because it is set only after the run.
  const std::unique_ptr<TZephrane> query(c->Create());
  query->SetServerObject(this);
  query->SetHttpData(request);
  // The status the instance sets ends here, as do its cookies and extra header lines. Only the
  // content, its MIME type and the file name reach the caller.
  int errorCode = 200;
  TContentData result = query->Execute(errorCode);
  if (result.MimeType.empty()) result.MimeType = query->ContentType();
  contentDispositionFileName = query->HeaderFilename();
  handled = true;
  return result;
}

// ---- TZephrane

TZephrane::TZephrane() : FContentType("text/html; charset=utf-8") {}

TZephrane::~TZephrane() {
  delete FRequestHelper;
  FCookies.Clear();
  delete FAdditionalHeader;
  delete FCookieParams;
  delete FFormParams;
  delete FURLParams;
}

void TZephrane::OnRegisterClass(TZephraneClass, TObject*) {}
void TZephrane::OnUnRegisterClass(TZephraneClass, TObject*) {}

bool TZephrane::ExecutesURLFile(TZephraneClass self, const String& urlFile) {
  return self->ExecutesExtension(self, PlatformExtractFileExt(urlFile));
}

bool TZephrane::LowPriority(TZephraneClass) { return false; }
bool TZephrane::ExecutesExtension(TZephraneClass, const String&) { return false; }

String TZephrane::ServerVersionInfo(TZephraneClass self) {
  return self->ClassName() + u" <i>YVC ORB Server</i>.<p>" +
         u"Request broker of the Vantrel framework: broker classes claim URL files and answer them.<br>";
}

String TZephrane::ServerStatus(TZephraneClass) { return u"Ok."; }
String TZephrane::RefreshServer(TZephraneClass) { return u"<i>N/A</i>"; }
bool TZephrane::ProcessRequest(TZephraneClass, TWebRequest*, TWebResponse*) { return false; }

TContentData TZephrane::Execute(int&) {
  const RawByteString className = UTF8Encode(ClassName());
  // The parameter string comes from the request: escaped, or it would be a reflected script.
  const RawByteString body = "Error : " + className + ".Execute not implemented<p>" + "<pre><b>Params :</b> " +
                             HTMLEscapeRaw(UTF8Encode(AnsiToString(FParamString)));
  TContentData result;
  result.SetHTML(WrapHTMLPage(body, ClassName()));
  return result;
}

bool TZephrane::LogAsException() { return false; }

// Pointers handed out earlier by RequestHelper, Params, FormParams or CookieParams dangle after
// this; the null fields make the next call build new ones. Cookies and extra header lines belong
// to the answer and are kept.
void TZephrane::DropDerivedData() {
  FreeAndNil(FRequestHelper);
  FreeAndNil(FURLParams);
  FreeAndNil(FFormParams);
  FreeAndNil(FCookieParams);
}

void TZephrane::SetHttpData(const THTTPRequest& value) {
  FHttpData = value;
  const size_t q = FHttpData.FRawURL.find('?');
  // Later question marks stay in the text: "/a?x=1?y" gives "x=1?y".
  FParamString = q == RawByteString::npos ? RawByteString() : FHttpData.FRawURL.substr(q + 1);
  FRequestedFile.clear();
  DropDerivedData();
}

THTTPRequestHelper* TZephrane::RequestHelper() {
  if (!FRequestHelper) FRequestHelper = new THTTPRequestHelper(FHttpData);
  return FRequestHelper;
}

TXStringList* TZephrane::Params() {
  if (!FURLParams) {
    FURLParams = new TXStringList();
    SplitNonEmptyURLParams(FParamString, FURLParams);
  }
  return FURLParams;
}

TWebRessourceList* TZephrane::FormParams() {
  if (!FFormParams) {
    FFormParams = new TWebRessourceList();
    ParseFormData(FHttpData.FContentData, FFormParams);
  }
  return FFormParams;
}

TXStringList* TZephrane::CookieParams() {
  if (FCookieParams) return FCookieParams;
  FCookieParams = new TXStringList();
  const std::string_view cookie = FHttpData.FCookie;
  std::vector<std::pair<String, String>> pairs;
  size_t start = 0;
  // For "a=1; b=2" the parts are "a=1" and " b=2"; start then becomes 9, past the size of 8, and
  // the loop ends. A trailing ";" gives one last empty part, skipped because it has no "=".
  while (start <= cookie.size() && !cookie.empty()) {
    size_t end = cookie.find(';', start);
    if (end == std::string_view::npos) end = cookie.size();
    const std::string_view part = cookie.substr(start, end - start);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      // Trimming comes before decoding, so it removes the blank after a ";" but keeps an encoded
      // blank in the name.
      const String name = URLDecodeText(TrimBelow33(part.substr(0, eq)));
      // Only the first "=" separates, so "k=a=b" gives the value "a=b". The value is not trimmed.
      pairs.emplace_back(name, URLDecodeText(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  SetValuesInOrder(FCookieParams, pairs);
  return FCookieParams;
}

TRawByteStringList* TZephrane::AdditionalHeader() {
  if (!FAdditionalHeader) FAdditionalHeader = new TRawByteStringList();
  return FAdditionalHeader;
}

void TZephrane::SetAdditionalHeader(const TRawByteStringList* lines) { AdditionalHeader()->Assign(lines); }

// Ignores empty lines just as GetAdditionalHeaderString does, so it is true exactly when that text
// is not empty. Neither creates the list.
bool TZephrane::HasAdditionalHeaderString() {
  if (!FAdditionalHeader) return false;
  for (int i = 0; i < FAdditionalHeader->Count(); ++i)
    if (!FAdditionalHeader->Get(i).empty()) return true;
  return false;
}

RawByteString TZephrane::GetAdditionalHeaderString() {
  RawByteString result;
  if (!FAdditionalHeader) return result;
  for (int i = 0; i < FAdditionalHeader->Count(); ++i) {
    const RawByteString& line = FAdditionalHeader->Get(i);
    if (!line.empty()) result += line + "\r\n";
  }
  return result;
}

void TZephrane::BuildAdditionalHeader(RawByteString& header) {
  // Nothing is put between the cookie texts, so each GetHeaderValue has to bring its own line end.
  for (int i = 0; i < FCookies.Count(); ++i) header += FCookies[i]->GetHeaderValue();
  header += GetAdditionalHeaderString();
}

void TZephrane::AddCookie(TCookie* aCookie) {
  if (!aCookie) return;
  // Runs downwards so that taking out an entry does not shift those still to be checked. The
  // pointer comparison keeps a cookie that is added a second time from being freed.
  for (int i = FCookies.Count() - 1; i >= 0; --i)
    if (CompareTextRaw(UTF8Encode(FCookies[i]->Name), UTF8Encode(aCookie->Name)) == 0 && FCookies[i] != aCookie)
      delete FCookies.Extract(i);
  // The list owns its cookies, so the same pointer must not be in it twice or it would be freed
  // twice.
  if (FCookies.IndexOf(aCookie) < 0) FCookies.Add(aCookie);
}

void TZephrane::AddHeaderFilename(const String& fileName, bool displayInline) {
  String clean;
  // A quote would end the quoted file name early, and a CR or LF would end the header line.
  for (const Char c : fileName)
    if (c != u'"' && c != u'\r' && c != u'\n') clean += c;
  FHeaderFilename = clean;
  AdditionalHeader()->Add(RawByteString("Content-Disposition: ") + (displayInline ? "inline" : "attachment") +
                          "; filename=\"" + UTF8Encode(clean) + "\"");
}

// Content, expiry, last-modified date and CORS value are overwritten even when the reply left them
// at their defaults, whereas cookies and header lines are added to those already present.
void TZephrane::ApplyReply(THTTPReply* reply, int& errorCode, TContentData& result) {
  if (!reply) return;
  if (reply->StatusCode() != 0) errorCode = reply->StatusCode();
  result.Data = reply->ContentData();
  if (!reply->ContentType().empty()) result.MimeType = reply->ContentType();
  // AddCookie takes ownership, so it gets a copy and the reply keeps its own cookie.
  if (TObjectList* cookies = reply->Cookies())
    for (int i = 0; i < cookies->Count(); ++i)
      if (auto* c = dynamic_cast<TCookie*>(cookies->Items(i))) AddCookie(new TCookie(*c));
  FExpiration = reply->Expire();
  FLastModified = reply->LastModified();
  FAllowCORS = reply->AllowCORS();
  if (!reply->ContentDispositionUTF8().empty())
    AdditionalHeader()->Add("Content-Disposition: " + RawByteString(reply->ContentDispositionUTF8()));
  AddNonEmptyLines(reply->AdditionalHeaderUTF8(), AdditionalHeader());
}

// Unlike ApplyReply, leaves the expiry, last-modified date, CORS value and cookies of the instance
// as they are.
void TZephrane::ApplyWebResponse(TWebResponse* response, int& errorCode, TContentData& result) {
  if (!response) return;
  if (response->StatusCode() != 0) errorCode = response->StatusCode();
  result.Data = response->ContentData();
  if (!response->ContentType().empty()) result.MimeType = response->ContentType();
  TRawByteStringList* lines = response->CustomHeaders();
  // One custom entry may hold several lines. They are cut apart because GetAdditionalHeaderString
  // puts one CR LF after each list entry.
  for (int i = 0; i < lines->Count(); ++i) AddNonEmptyLines(lines->Get(i), AdditionalHeader());
}

String TZephrane::RequestedFile() {
  // An empty string marks the value as not yet worked out, so an empty result is simply computed
  // again at the next call.
  if (FRequestedFile.empty()) FRequestedFile = CutAtQuestionMark(FHttpData.DecodedURL());
  return FRequestedFile;
}

// ---- TAdminServicePage

TAdminServicePage::TAdminServicePage()
    : FServicePagesCSPNonce(Base64Encode(CryptoRandomBytes(16))), FServicePagesSimpleCSS(kSimpleCSS) {
  // Built in the body because members are initialised in declaration order and the header field is
  // declared before the nonce; in the initialiser list it would read a nonce that does not exist
  // yet.
  FServicePagesCSPHeader =
      "Content-Security-Policy: default-src 'none'; style-src 'nonce-" + FServicePagesCSPNonce + "'\r\n";
}

RawByteString TAdminServicePage::ServicePagesSimpleCSS(const RawByteString& extraCSS) const {
  // The style element works only on a page sent with the policy header of this same object, since
  // both carry its nonce. extraCSS is inserted unchanged, so it must be plain style rules.
  return "<style nonce=\"" + FServicePagesCSPNonce + "\">" + FServicePagesSimpleCSS + extraCSS + "</style>";
}

}  // namespace vt
