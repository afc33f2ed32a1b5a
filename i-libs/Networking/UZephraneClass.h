// UZephraneClass: the request-broker framework the HTTP server is built on. A server derives from
// `TYVCServerBase`, which keeps a registry of broker classes: descendants of `TZephrane`, each of
// which says through its class functions which URL files it executes. For every request a
// registered class claims, the server makes an instance through the class's virtual constructor,
// hands it a copy of the parsed request (HttpData) and calls Execute, which returns the content
// and may change the status, expiry, last-modified date, CORS value, cookies and extra header
// lines. The instance builds the URL, form and cookie parameters and a THTTPRequestHelper on
// first use. The system registers no class itself: the framework is there for programs on it.
//
// Class references: a broker class is known by a `TZephraneClass`, made by ZephraneClassOf<T>()
// for a class T that declares VT_CLASS: its metadata, its virtual constructor and its class
// functions. A class function receives the class reference it was called through (`self`), so the
// base ExecutesURLFile reaches the ExecutesExtension of the derived class. A derived class hides
// a class function by declaring a static one of the same name and signature.
//
// Threads: the registry may be read and changed from any thread (TYVCList's lock; lookups see
// the classes in registration order). An instance belongs to the thread that serves its request
// and never outlives that request: its HttpData shares the header list of the server's record,
// which the next request on the connection parses into.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UContentData.h"
#include "Libraries/UHTTPUtils.h"
#include "Libraries/UResList.h"
#include "Libraries/XClasses.h"
#include "Libraries/XCollections.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Threads.h"

namespace vt {

class TZephrane;
class TWebRequest;
class TWebResponse;
class TAdminServicePage;
struct TZephraneClassInfo;

using TZephraneClass = const TZephraneClassInfo*;
using TZephraneClassArray = std::vector<TZephraneClass>;
using TRawDataLog = std::function<void(TObject* sender, const RawByteString& data)>;
using THTTPExceptionEvent = std::function<void(TObject* sender, const Exception& e)>;

// A broker class: metadata, virtual constructor and the class functions in slot order.
struct TZephraneClassInfo {
  TClass ClassInfo;
  TZephrane* (*Create)();
  void (*OnRegisterClass)(TZephraneClass self, TObject* aRegisteringServerObject);
  void (*OnUnRegisterClass)(TZephraneClass self, TObject* aRegisteringServerObject);
  bool (*ExecutesURLFile)(TZephraneClass self, const String& urlFile);
  bool (*LowPriority)(TZephraneClass self);
  bool (*ExecutesExtension)(TZephraneClass self, const String& anExtension);
  String (*ServerVersionInfo)(TZephraneClass self);
  String (*ServerStatus)(TZephraneClass self);
  String (*RefreshServer)(TZephraneClass self);
  bool (*ProcessRequest)(TZephraneClass self, TWebRequest* inRequest, TWebResponse* outResponse);

  String ClassName() const { return ClassInfo->Name; }
};

template <class T>
TZephraneClass ZephraneClassOf() {
  static const TZephraneClassInfo info{T::StaticClass(),         []() -> TZephrane* { return new T(); },
                                       &T::OnRegisterClass,      &T::OnUnRegisterClass,
                                       &T::ExecutesURLFile,      &T::LowPriority,
                                       &T::ExecutesExtension,    &T::ServerVersionInfo,
                                       &T::ServerStatus,         &T::RefreshServer,
                                       &T::ProcessRequest};
  return &info;
}

// The extension as the original platform takes it from a file name: from the last of ".", "\"
// or ":" when that character is ".", point included; "" otherwise. "/a.b/c" gives ".b/c".
String PlatformExtractFileExt(const String& fileName);

// The registered classes in registration order. Callers hold Lock() around Items and the
// operations below.
class TYVCList : public TLockableObject {
  VT_CLASS(TYVCList, TLockableObject)
 public:
  TZephraneClassArray Items;

  int IndexOf(TZephraneClass aClass) const;
  void Add(TZephraneClass aClass) { Items.push_back(aClass); }
  int Count() const { return static_cast<int>(Items.size()); }
  // Drops empty slots.
  void Pack();
  void Clear() { Items.clear(); }
};

// A server of broker classes (the HTTP server derives from it).
class TYVCServerBase : public TComponent {
  VT_CLASS(TYVCServerBase, TComponent)
 public:
  explicit TYVCServerBase(TComponent* AOwner);
  ~TYVCServerBase() override;

  // The first matching class that is not low priority, else the last matching low-priority one,
  // else null; under the list's lock, in registration order.
  virtual TZephraneClass GetZephraneClassForURLFile(const String& urlFile);
  // 0 in the base.
  virtual int NbConnections();
  // "N/A" with an empty MIME type in the base.
  virtual TContentData RequestStatusPage(TAdminServicePage* asp);
  // Empty content in the base.
  virtual TContentData RequestLog(const String& sql);

  // Read without the list's lock (every request of the HTTP server asks it): the count kept
  // beside the list, changed under the lock with it.
  int RegisteredZephraneClassCount();
  // Adds the class once and then tells it (OnRegisterClass with this server); a class already
  // registered is neither added nor told again.
  void RegisterZephraneClass(TZephraneClass aClass);
  void RegisterZephraneClasses(const TZephraneClassArray& classes);
  // Removes the class and then tells it (OnUnRegisterClass); nothing for one not registered.
  void UnRegisterZephraneClass(TZephraneClass aClass);
  void UnRegisterZephraneClasses(const TZephraneClassArray& classes);
  void UnRegisterAllZephraneClasses();
  // The registered class of that name (ASCII case ignored), or null.
  TZephraneClass GetZephraneClass(const String& className);
  // An HTML page with each registered class's name and its RefreshServer text.
  TContentData RefreshZephraneClasses();
  // A copy of the registered classes, taken under the lock.
  TZephraneClassArray SnapShotZephraneClasses();
  // Runs the class that claims aUrl (its URL file: decoded, cut before "?") on a GET for it, with
  // status 200; handled tells whether a class claimed it, and contentDispositionFileName is the
  // file name the instance gave AddHeaderFilename. Exceptions of Execute pass through.
  TContentData Execute(const String& aUrl, String& contentDispositionFileName, bool& handled);

  const TRawDataLog& OnRawRecvLog() const { return FOnRawRecvLog; }
  void SetOnRawRecvLog(TRawDataLog v) { FOnRawRecvLog = std::move(v); }
  const TRawDataLog& OnRawSendLog() const { return FOnRawSendLog; }
  void SetOnRawSendLog(TRawDataLog v) { FOnRawSendLog = std::move(v); }
  const TRawDataLog& OnRawPeekLog() const { return FOnRawPeekLog; }
  void SetOnRawPeekLog(TRawDataLog v) { FOnRawPeekLog = std::move(v); }
  bool UseWebServerLog() const { return FUseWebServerLog; }
  void SetUseWebServerLog(bool v) { FUseWebServerLog = v; }

 protected:
  TRawDataLog FOnRawRecvLog;
  TRawDataLog FOnRawSendLog;
  TRawDataLog FOnRawPeekLog;
  TYVCList* FYVCList;  // owned
  std::atomic<int> FYVCCount{0};  // FYVCList's count
  bool FUseWebServerLog = false;
};

// A request-broker instance (see the header). Descendants override Execute and hide the class
// functions they need.
class TZephrane : public TObject {
  VT_CLASS(TZephrane, TObject)
 public:
  // ContentType "text/html; charset=utf-8".
  TZephrane();
  ~TZephrane() override;
  TZephrane(const TZephrane&) = delete;
  TZephrane& operator=(const TZephrane&) = delete;

  // ---- class functions (see the header for `self`)
  // Empty in the base.
  static void OnRegisterClass(TZephraneClass self, TObject* aRegisteringServerObject);
  static void OnUnRegisterClass(TZephraneClass self, TObject* aRegisteringServerObject);
  // self->ExecutesExtension of PlatformExtractFileExt(urlFile).
  static bool ExecutesURLFile(TZephraneClass self, const String& urlFile);
  // False in the base.
  static bool LowPriority(TZephraneClass self);
  static bool ExecutesExtension(TZephraneClass self, const String& anExtension);
  // The class name, " <i>YVC ORB Server</i>.<p>" and the framework's credit lines.
  static String ServerVersionInfo(TZephraneClass self);
  // ServerStatus "Ok." and RefreshServer "<i>N/A</i>" in the base.
  static String ServerStatus(TZephraneClass self);
  static String RefreshServer(TZephraneClass self);
  // False in the base.
  static bool ProcessRequest(TZephraneClass self, TWebRequest* inRequest, TWebResponse* outResponse);

  // ---- virtuals
  // The base answers an HTML page saying that Execute is not implemented, with the parameter
  // string (escaped); errorCode is left as it is.
  virtual TContentData Execute(int& errorCode);
  // False in the base.
  virtual bool LogAsException();

  // Copies the request; ParamString := the raw URL after its first "?"; RequestedFile is cleared
  // and the request helper and parameter lists are dropped, to be made again from the new data.
  void SetHttpData(const THTTPRequest& value);
  const THTTPRequest& HttpData() const { return FHttpData; }
  // Made at first use over a copy of HttpData; owned.
  THTTPRequestHelper* RequestHelper();
  // The query's pairs (split at "&" and ";", decoded, UTF-8); owned.
  TXStringList* Params();
  // The body's parameters (multipart when it begins with "-", else URL-encoded); owned.
  TWebRessourceList* FormParams();
  // The Cookie value cut at ";": each part with "=" sets name (trimmed of bytes below 33) to value,
  // both decoded ("+" a space, UTF-8); a later part replaces an earlier one, an empty value
  // removes the name; parts without "=" are skipped. Owned.
  TXStringList* CookieParams();

  // The Set-Cookie line of every cookie in order, then every non-empty additional header line
  // with CR LF, appended to header.
  void BuildAdditionalHeader(RawByteString& header);
  // Owns aCookie; a cookie of the same name (ASCII case ignored) is freed and replaced.
  void AddCookie(TCookie* aCookie);
  // Adds "Content-Disposition: inline; filename="..."" (or attachment) with the name's quotes,
  // CR and LF dropped (UTF-8).
  void AddHeaderFilename(const String& fileName, bool displayInline);
  // What a THTTPReply / a web response answered: a status other than 0 into errorCode, its content
  // into result (a content without MIME type keeps result's), and, from a reply, its cookies
  // (copied), expiry, last-modified date, CORS value, content disposition and extra header lines;
  // from a web response its custom header lines.
  void ApplyReply(THTTPReply* reply, int& errorCode, TContentData& result);
  void ApplyWebResponse(TWebResponse* response, int& errorCode, TContentData& result);
  // Whether there are extra header lines, and those lines each with CR LF (cookies not included).
  bool HasAdditionalHeaderString();
  RawByteString GetAdditionalHeaderString();
  // The decoded URL before its first "?" (kept until HttpData changes).
  String RequestedFile();
  // Records the application user the request runs for (the web request log may show it).
  void LogAppUser(const String& userName) { FAppUser = userName; }
  const String& AppUser() const { return FAppUser; }
  // The file name last given to AddHeaderFilename (cleaned).
  const String& HeaderFilename() const { return FHeaderFilename; }

  TObject* ServerObject() const { return FServerObject; }
  void SetServerObject(TObject* v) { FServerObject = v; }
  TThread* OwnerThread() const { return FOwnerThread; }
  void SetOwnerThread(TThread* v) { FOwnerThread = v; }
  const RawByteString& ContentType() const { return FContentType; }
  void SetContentType(const RawByteString& v) { FContentType = v; }
  void SetContentTypeA(const RawByteString& v) { FContentType = v; }
  int Expiration() const { return FExpiration; }
  void SetExpiration(int v) { FExpiration = v; }
  TDateTime LastModified() const { return FLastModified; }
  void SetLastModified(TDateTime v) { FLastModified = v; }
  const String& AllowCORS() const { return FAllowCORS; }
  void SetAllowCORS(const String& v) { FAllowCORS = v; }
  bool RequestHTTPCompression() const { return FRequestHTTPCompression; }
  void SetRequestHTTPCompression(bool v) { FRequestHTTPCompression = v; }
  int64_t RequestID() const { return FRequestID; }
  void SetRequestID(int64_t v) { FRequestID = v; }
  const String& LocalBasePath() const { return FLocalBasePath; }
  void SetLocalBasePath(const String& v) { FLocalBasePath = v; }
  int HttpPort() const { return FHttpPort; }
  void SetHttpPort(int v) { FHttpPort = v; }
  const RawByteString& ParamString() const { return FParamString; }
  TSimpleObjectList<TCookie>& CookieList() { return FCookies; }
  // Made at first use; owned. The setter copies the given list's lines into it.
  TRawByteStringList* AdditionalHeader();
  void SetAdditionalHeader(const TRawByteStringList* lines);

 protected:
  TObject* FServerObject = nullptr;
  THTTPRequest FHttpData;
  THTTPRequestHelper* FRequestHelper = nullptr;
  int FHttpPort = 0;
  RawByteString FParamString;
  RawByteString FContentType;
  String FLocalBasePath;
  String FRequestedFile;
  TXStringList* FURLParams = nullptr;
  TWebRessourceList* FFormParams = nullptr;
  TXStringList* FCookieParams = nullptr;
  TRawByteStringList* FAdditionalHeader = nullptr;
  TSimpleObjectList<TCookie> FCookies;
  int FExpiration = 0;
  TThread* FOwnerThread = nullptr;
  TDateTime FLastModified = 0;
  String FAllowCORS;
  bool FRequestHTTPCompression = false;
  int64_t FRequestID = 0;

 private:
  void DropDerivedData();
  String FAppUser;
  String FHeaderFilename;
};

// What a service page needs to pass a strict content-security policy: a fresh 16-byte random
// nonce (base64), the policy header line that allows only styles carrying it, and the page's
// small style sheet inside a <style> element with that nonce.
class TAdminServicePage : public TObject {
  VT_CLASS(TAdminServicePage, TObject)
 public:
  TAdminServicePage();
  // "Content-Security-Policy: default-src 'none'; style-src 'nonce-<nonce>'" CR LF.
  const RawByteString& ServicePagesCSPHeader() const { return FServicePagesCSPHeader; }
  const RawByteString& ServicePagesCSPNonce() const { return FServicePagesCSPNonce; }
  // "<style nonce="<nonce>">" + the simple style sheet + extraCSS + "</style>".
  RawByteString ServicePagesSimpleCSS(const RawByteString& extraCSS) const;

 private:
  RawByteString FServicePagesCSPHeader;
  RawByteString FServicePagesCSPNonce;
  RawByteString FServicePagesSimpleCSS;
};

// '&', '<', '>' and '"' as character references (for text put into HTML).
RawByteString HTMLEscapeRaw(std::string_view text);

}  // namespace vt
