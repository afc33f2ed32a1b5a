// UHTTPUtils: the data the HTTP server and the request broker pass around. THTTPRequest is the
// parsed request (a value record whose header list copies share), THTTPRequestHelper its
// handler-facing wrapper with decoded cookies, query and form parameters, THTTPReply the answer
// with its cookies (TCookie), and the text functions of HTTP: URL decoding and encoding, query
// and form splitting (URL-encoded and multipart) and HTTP dates.
//
// Request bytes come from the network: every parser here works on an explicit length and never
// reads past it; malformed input gives a cleared or partial record, never an error. Only the
// request-number counter is shared between threads (atomically); every object belongs to the
// thread that handles the request. Copies of a THTTPRequest share their header list: parsing or
// clearing one copy also empties the list the others see, so a record is not parsed again while a
// copy of it is still in use.
#pragma once

#include <memory>
#include <vector>

#include "Libraries/UContentData.h"
#include "Libraries/UQVNProperties.h"
#include "Libraries/UResList.h"
#include "Libraries/XLists.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Variants.h"

namespace vt {

class TStrings;
class TXStringList;

struct THTTPField {
  RawByteString Name;
  RawByteString Value;
};

class IHTTPFields {
 public:
  virtual ~IHTTPFields() = default;
  // The value of the first field of that name (ASCII case ignored); empty when none.
  virtual RawByteString GetFieldValue(std::string_view name) const = 0;
  // Replaces the value of the first field of that name, else adds the field.
  virtual void SetFieldValue(std::string_view name, std::string_view value) = 0;
  // Name and value at a 0-based index; empty outside 0 .. Count - 1.
  virtual RawByteString GetFieldName(int index) const = 0;
  virtual RawByteString GetFieldValueAt(int index) const = 0;
  // Appends (duplicates allowed).
  virtual void Add(std::string_view fieldName, std::string_view fieldValue) = 0;
  virtual int Count() const = 0;
  // Releases the fields; the allocated size stays.
  virtual void Clear() = 0;
  // One line per field, name "=" value, read as UTF-8.
  virtual void AddToStrings(TStrings* dest) const = 0;
};

using IHTTPFieldsRef = std::shared_ptr<IHTTPFields>;

// The header lines in the order received. Grows to twice its size plus 4 (4, 12, 28, ...).
class THTTPFields : public TObject, public IHTTPFields {
  VT_CLASS(THTTPFields, TObject)
 public:
  RawByteString GetFieldValue(std::string_view name) const override;
  void SetFieldValue(std::string_view name, std::string_view value) override;
  RawByteString GetFieldName(int index) const override;
  RawByteString GetFieldValueAt(int index) const override;
  void Add(std::string_view fieldName, std::string_view fieldValue) override;
  int Count() const override { return FCount; }
  void Clear() override;
  void AddToStrings(TStrings* dest) const override;
  // The first index of that name (ASCII case ignored), or -1.
  int IndexOfName(std::string_view name) const;
  int Capacity() const { return FCapacity; }

 private:
  std::vector<THTTPField> FItems;
  int FCount = 0;
  int FCapacity = 0;
};

// Clear empties each member by name: a member added here is added there too.
struct THTTPRequest {
  IHTTPFieldsRef FFields;
  String FMethod;
  RawByteString FScheme;
  RawByteString FRawHost;
  RawByteString FRawURL;
  RawByteString FHTTPVersion;
  bool FSecure = false;
  RawByteString FExpect;
  RawByteString FAccept;
  RawByteString FAcceptLanguage;
  RawByteString FAcceptEncoding;
  RawByteString FAcceptCharSet;
  RawByteString FRawReferrer;
  RawByteString FRawOrigin;
  RawByteString FCookie;
  RawByteString FCacheControl;
  RawByteString FRawIfModifiedSince;
  RawByteString FRawIfNoneMatch;
  RawByteString FConnection;
  RawByteString FProxyConnection;
  RawByteString FVia;
  RawByteString FUserAgent;
  RawByteString FContentType;
  int32_t FContentLength = 0;
  // Set when the header lines do not give the body's length one way: a Content-Length that is not
  // a decimal number in 0 .. 2^31 - 1, or a second Content-Length line (whatever its value, as
  // strict readers refuse it). Such a request cannot be framed safely (its body could be read as
  // the next request): the server answers "400" and closes the connection.
  bool FMalformed = false;
  // Set when the request line or a header line breaks the message syntax, so that another reader
  // could take the request otherwise or refuse it: a method or a field name that is not a token (a
  // blank before the ':', a line folded onto the one before, an empty name), a target that is
  // empty or holds a byte outside '!' .. '~', a version other than "HTTP/" digit "." digit, a field
  // value with a control byte other than a tab, or a tab after the value of Content-Length or
  // Transfer-Encoding (which strict readers refuse). The server answers "400" and closes the
  // connection.
  bool FBadSyntax = false;
  // Set when header lines may be missing from the fields: the parse stopped before the header's
  // blank line (at a line without ':', a ':' without CR, a NUL or the end of the bytes), or a line
  // ended in a CR without its LF (the parser takes the next byte for one). The lines not read could
  // frame the body otherwise (a Content-Length after them): the server answers "400" and closes
  // the connection.
  bool FHeaderCut = false;
  RawByteString FContentData;
  uint32_t FRequestID = 0;
  String RemoteAddr;
  // A Content-Length line was stored (a second one is FMalformed).
  bool FHasContentLength = false;

  // The request line ("METHOD URL VERSION" CR LF) and its header lines. The bytes end at the
  // view's end or at a NUL. A line without its second space or its CR leaves the record cleared:
  // both spaces come before the CR that ends the line (an LF before that CR clears it too).
  // Each successful parse takes the next request number (the first is 1).
  void Parse(std::string_view request);
  // Header lines "Name: value" CR LF, up to an empty line, a line without ':' or a line without
  // CR (see FHeaderCut). A value starts after the ':' and the blanks (spaces and tabs) after it, and
  // ends before the blanks that end its line. Lines that break the syntax are stored all the same
  // and mark the request FBadSyntax.
  void ParseHeader(std::string_view request);
  // Always adds the pair to FFields; a known header (ASCII case ignored) also fills its field,
  // a repeated one overwriting it. Content-Length that is not a decimal number in 0 .. 2^31 - 1
  // counts as 0 and marks the request FMalformed, as does a second Content-Length.
  void SetHeaderByName(std::string_view key, std::string_view value);
  // Empties every field and the header list (created when missing).
  void Clear();
  // FRawHost, FRawURL and FRawReferrer URL-decoded and read as UTF-8.
  String Host() const;
  String DecodedURL() const;
  String Referrer() const;
};

class TStringRessourceList;

// A request as the handlers see it: the record (its own copy) and the lists derived from it, each
// built at first use and kept until the helper is freed. Its published properties (URL, FileName,
// Host, RemoteAddr, Method, UserAgent, Referrer, Referer, Origin, ContentType, ContentData, the
// five lists and CSRF) are read and written by name through its property publisher, readable and
// writable (IQVNProperties, answered by Properties()).
class THTTPRequestHelper : public TClipBoardAble, public IQVNProperties {
  VT_CLASS_PUBLISHED(THTTPRequestHelper, TClipBoardAble)
 public:
  THTTPRequestHelper();
  explicit THTTPRequestHelper(const THTTPRequest& aRequest);
  ~THTTPRequestHelper() override;

  THTTPRequest& Request() { return FRequest; }
  TQVNPropertiesPublisher* Properties() const { return FProperties.get(); }

  void CollectReadableProperties(TStrings* readProps) override { FProperties->CollectReadableProperties(readProps); }
  void CollectWriteableProperties(TStrings* writeProps) override { FProperties->CollectWriteableProperties(writeProps); }
  Variant GetPropertyAsVariant(const String& name) override { return FProperties->GetPropertyAsVariant(name); }
  bool SetPropertyAsVariant(const String& name, const Variant& value) override {
    return FProperties->SetPropertyAsVariant(name, value);
  }

  // The decoded URL, and the part of it before the first '?'.
  String URL() const { return FRequest.DecodedURL(); }
  String FileName() const;
  String Host() const { return FRequest.Host(); }
  const String& RemoteAddr() const { return FRequest.RemoteAddr; }
  const String& Method() const { return FRequest.FMethod; }
  // URL-decoded, so a '+' is a space.
  String UserAgent() const;
  String Referrer() const { return FRequest.Referrer(); }
  String Referer() const { return FRequest.Referrer(); }
  String Origin() const;
  String ContentType() const;
  const RawByteString& ContentData() const { return FRequest.FContentData; }
  const RawByteString& CSRF() const { return FCSRF; }
  void SetCSRF(const RawByteString& v) { FCSRF = v; }

  // The Cookie header (system code page) split at ';': name (trimmed) "=" value (as sent).
  TXStringList* Cookies();
  // The query after the first '?', split and decoded; empty items dropped.
  TXStringList* URLParams();
  // The body's parameters when Content-Length is above 0.
  TStringRessourceList* FormParams();
  // Cookies, then the body's parameters, then the query's: a query parameter wins over a form
  // field of the same name, a form field over a cookie.
  TStringRessourceList* Params();
  // An empty list for the handler's own use.
  TStringRessourceList* PrivateParams();

 private:
  THTTPRequest FRequest;
  TXStringList* FCookieParams = nullptr;
  TXStringList* FURLParams = nullptr;
  TStringRessourceList* FFormParams = nullptr;
  TStringRessourceList* FParams = nullptr;
  TStringRessourceList* FPrivateParams = nullptr;
  std::unique_ptr<TQVNPropertiesPublisher> FProperties;
  RawByteString FCSRF;
};

enum TCookieSameSite : uint8_t { cssUnspecified, cssStrict, cssLax };

// Its fields are its published properties under the same names.
class TCookie : public TObject {
  VT_CLASS_PUBLISHED(TCookie, TObject)
 public:
  // The complete "Set-Cookie: ..." line with its CR LF. Name, value and comment are URL-encoded;
  // domain and path go in the system code page without the CR and LF they might hold.
  RawByteString GetHeaderValue() const;

  String Name;
  String Value;
  String Path;
  String Domain;
  String Comment;
  // A negative value writes no Expires attribute.
  int32_t MaxAgeInSecond = -1;
  bool HttpOnly = false;
  bool Secure = false;
  TCookieSameSite SameSite = cssUnspecified;
};

// The answer to a request. StatusCode, ContentType (the MIME type, bytes), ContentDisposition and
// AdditionalHeader are its published properties, read and written by name (IQVNProperties).
class THTTPReply : public TClipBoardAble, public IQVNProperties {
  VT_CLASS_PUBLISHED(THTTPReply, TClipBoardAble)
 public:
  THTTPReply();
  ~THTTPReply() override;

  int StatusCode() const { return FErrorCode; }
  void SetStatusCode(int v) { FErrorCode = v; }
  int ErrorCode() const { return FErrorCode; }
  void SetErrorCode(int v) { FErrorCode = v; }
  TContentData& Content() { return FContent; }
  const RawByteString& ContentType() const { return FContent.MimeType; }
  void SetContentType(const RawByteString& v) { FContent.MimeType = v; }
  const RawByteString& ContentData() const { return FContent.Data; }
  void SetContentData(const RawByteString& v) { FContent.Data = v; }
  String ContentDisposition() const;
  void SetContentDisposition(const String& v);
  const RawByteString& ContentDispositionUTF8() const { return FContentDispositionUTF8; }
  void SetContentDispositionUTF8(const RawByteString& v) { FContentDispositionUTF8 = v; }
  String AdditionalHeader() const;
  void SetAdditionalHeader(const String& v);
  const RawByteString& AdditionalHeaderUTF8() const { return FAdditionalHeaderUTF8; }
  void SetAdditionalHeaderUTF8(const RawByteString& v) { FAdditionalHeaderUTF8 = v; }
  const String& CookieDomain() const { return FCookieDomain; }
  void SetCookieDomain(const String& v) { FCookieDomain = v; }
  int Expire() const { return FExpire; }
  void SetExpire(int v) { FExpire = v; }
  TDateTime LastModified() const { return FLastModified; }
  void SetLastModified(TDateTime v) { FLastModified = v; }
  const String& AllowCORS() const { return FAllowCORS; }
  void SetAllowCORS(const String& v) { FAllowCORS = v; }
  bool CustomHeaders() const { return FCustomHeaders; }
  void SetCustomHeaders(bool v) { FCustomHeaders = v; }
  bool LogAsException() const { return FLogAsException; }
  void SetLogAsException(bool v) { FLogAsException = v; }

  // The cookies in order (nil before the first); the reply owns them.
  TObjectList* Cookies() const { return FCookies; }
  // Removes and frees every cookie of the same name (ASCII case ignored), then appends aCookie,
  // which the reply then owns.
  void AddCookie(TCookie* aCookie);
  void CollectReadableProperties(TStrings* readProps) override { FProperties->CollectReadableProperties(readProps); }
  void CollectWriteableProperties(TStrings* writeProps) override { FProperties->CollectWriteableProperties(writeProps); }
  Variant GetPropertyAsVariant(const String& name) override { return FProperties->GetPropertyAsVariant(name); }
  // A name "Cookies.<name>" sets a cookie of that name with the value as text, path "/", a
  // 90-day maximum age and the reply's CookieDomain, and answers true. Other names are the
  // property publisher's.
  bool SetPropertyAsVariant(const String& name, const Variant& value) override;

 private:
  int FErrorCode = 0;
  TContentData FContent;
  RawByteString FContentDispositionUTF8;
  RawByteString FAdditionalHeaderUTF8;
  TObjectList* FCookies = nullptr;
  String FCookieDomain;
  std::unique_ptr<TQVNPropertiesPublisher> FProperties;
  int FExpire = 0;
  TDateTime FLastModified = 0;
  String FAllowCORS;
  bool FCustomHeaders = false;
  bool FLogAsException = false;
};

// Query or form data cut at '&' and ';' (not between two quote bytes or their %XX form; callers
// pass 0, so NUL and %00), each item URL-decoded whole and added as a line of the list. Empty data
// gives one empty line.
void SplitURLParams(std::string_view data, TXStringList* list, uint8_t quote);
// The same with quote 0, without the empty lines (the pieces that decode to nothing), as the
// request accessors read a query.
void SplitNonEmptyURLParams(std::string_view data, TXStringList* list);
// Sets each pair in order into an empty list as TXStringList::SetValue would: a later value of a
// name replaces the earlier one in its place (spelled as given last), an empty value removes the
// name, and a name set again after its removal comes at the end. A name is the whole name given,
// compared as the list compares names.
void SetValuesInOrder(TXStringList* list, const std::vector<std::pair<String, String>>& pairs);
// A request body into the list: multipart when it begins with '-', else URL-encoded pairs whose
// values between double quotes are read as JSON string literals. A later duplicate replaces the
// earlier value.
void ParseFormData(std::string_view data, TStringRessourceList* list);
// Each part: a field as name and its data; a file as name_FILENAME, name_CONTENTTYPE (when the
// part has a Content-Type line) and name_DATA; each data item also as its byte count under the
// data name + "SIZE". A part whose headers do not end in an empty line ends the parse.
void ParseMultipartFormData(std::string_view data, TStringRessourceList* list);
// Takes a leading "Content-Type" line and then a "Content-Disposition" line off the text; their
// values (after the first space, up to the CR) go to the two outputs, empty when missing.
RawByteString StripContentHeaders(std::string_view text, RawByteString& contentType, RawByteString& contentDisposition);

// '+' is a space, "%XX" the byte XX (a '?' when XX is not hexadecimal or the text ends first).
RawByteString URLDecodeBytes(std::string_view data);
String URLDecodeText(std::string_view data);
// '!', '*', '-', '.', digits, letters and '_' as they are; a space "+" ("%20" with flag 4); '&' kept
// with flag 2; '/' kept with flag 4; the first '=' kept with flag 1; every other byte "%XX".
RawByteString URLEncodeText(StringView text, int flags);
RawByteString URLEncodeParam(std::string_view bytes, int flags);

// The message syntax that the request parser and the server's body reader check: a token
// character (letters, digits and !#$%&'*+-.^_`|~), a token (one or more), and a control byte other
// than a tab (which no field value holds).
bool IsHTTPTokenChar(char c);
bool IsHTTPToken(std::string_view s);
bool IsHTTPControlByte(char c);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC date-time (milliseconds dropped).
String HTTPDateText(TDateTime dateTime);
RawByteString HTTPDate(TDateTime dateTime);
// The local date-time in UTC, with the time-zone offset in force at that date.
TDateTime LocalToGMT(TDateTime dateTime);
RawByteString HTTPDateFromLocal(TDateTime localDateTime);

}  // namespace vt
