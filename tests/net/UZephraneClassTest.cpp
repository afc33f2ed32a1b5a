// The request broker: class lookup by priority, the platform's extension rule, the lazy lists of
// an instance, the base page, the extra header lines and the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Libraries/UBase64.h"
#include "Networking/UZephraneClass.h"
#include "Networking/WebRequests.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// Broker classes of the tests: each claims one extension (through the base ExecutesURLFile).
class TLowA : public TZephrane {
  VT_CLASS(TLowA, TZephrane)
 public:
  static bool LowPriority(TZephraneClass) { return true; }
  static bool ExecutesExtension(TZephraneClass, const String& e) { return e == u".x"; }
};
class TLowB : public TLowA {
  // TLowB declares no hook of its own, so its low priority and its claim on ".x" both come from
  // TLowA. That makes the two tie in a lookup, where only the order of registration decides.
  VT_CLASS(TLowB, TLowA)
};
class TNormalC : public TZephrane {
  VT_CLASS(TNormalC, TZephrane)
 public:
  static bool ExecutesExtension(TZephraneClass, const String& e) { return e == u".x"; }
};
// Records what it is told and answers its parameters.
class TEcho : public TZephrane {
  VT_CLASS(TEcho, TZephrane)
 public:
  static inline std::atomic<int> Registered{0};
  static inline std::atomic<int> UnRegistered{0};
  // A plain String, unlike the atomic counters beside it, and written by every lookup that asks
  // this class. Keep TEcho out of the threaded lookup test unless this gets a lock.
  static inline String LastExtension;
  static void OnRegisterClass(TZephraneClass, TObject*) { ++Registered; }
  static void OnUnRegisterClass(TZephraneClass, TObject*) { ++UnRegistered; }
  // The extension is stored before it is compared, so a refused lookup leaves its trace too.
  static bool ExecutesExtension(TZephraneClass, const String& e) {
    LastExtension = e;
    return e == u".echo";
  }
  static String RefreshServer(TZephraneClass) { return u"refreshed"; }
  // Each value set here can be told from a default: a 201 status, a file name, and the parsed
  // parameters as lines ending in CR LF. RegistryAndExecute reads the name and the lines back
  // through the server.
  TContentData Execute(int& errorCode) override {
    errorCode = 201;
    AddHeaderFilename(u"report.txt", true);
    TContentData c;
    c.SetPlainText(Params()->Text());
    return c;
  }
};

VT_IMPLEMENT_CLASS_CREATE(TLowA, TZephrane)
VT_IMPLEMENT_CLASS_CREATE(TLowB, TLowA)
VT_IMPLEMENT_CLASS_CREATE(TNormalC, TZephrane)
VT_IMPLEMENT_CLASS_CREATE(TEcho, TZephrane)

namespace {

// The URL and the cookie go in still percent-encoded, because decoding them is part of what the
// tests check. The body stays unset; FormParamsFromTheBody adds its own.
THTTPRequest Request(const RawByteString& rawURL, const RawByteString& cookie = {}) {
  THTTPRequest r;
  r.Clear();
  r.FMethod = u"GET";
  r.FRawURL = rawURL;
  r.FCookie = cookie;
  return r;
}

// A lookup that finds nothing becomes the text "nil", so it fits the same expected column as a
// class name.
String Name(TZephraneClass c) { return c ? c->ClassName() : u"nil"; }

// The first class that is not low priority wins wherever it stands; else the last low one.
TEST(TYVCServerBase, LookupByPriority) {
  const TZephraneClass A = ZephraneClassOf<TLowA>(), B = ZephraneClassOf<TLowB>(), C = ZephraneClassOf<TNormalC>();
  struct Case { TZephraneClassArray classes; String url; String expected; };
  const Case cases[] = {
      {{A, B}, u"/f.x", u"TLowB"},
      {{B, A}, u"/f.x", u"TLowA"},
      {{A, B, C}, u"/f.x", u"TNormalC"},
      {{C, A, B}, u"/f.x", u"TNormalC"},
      {{A, C, B}, u"/dir.x/file", u"nil"},  // its extension is ".x/file"
      {{A, C, B}, u"/dir.y/f.x", u"TNormalC"},
      {{A, B, C}, u"/f.y", u"nil"},
      {{}, u"/f.x", u"nil"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so the order of registration is exactly the order of the case's
    // list.
    TYVCServerBase server(nullptr);
    server.RegisterZephraneClasses(c.classes);
    EXPECT_EQ(ToUTF8(Name(server.GetZephraneClassForURLFile(c.url))), ToUTF8(c.expected)) << ToUTF8(c.url);
  }
}

// The search runs back to the last point, backslash or colon, and only a point yields an
// extension. In "a.b:c" the colon comes last, so the result is empty; in "a:b.c" the point does,
// giving ".c". A slash does not stop the search, hence ".b/c".
TEST(PlatformExtractFileExt, LastPointBackslashOrColon) {
  struct Case { String name, ext; };
  const Case cases[] = {
      {u"/a.b/c", u".b/c"}, {u"/x", u""},           {u"/p/i.html", u".html"}, {u"dir.d\\file", u""},
      {u"a:b.c", u".c"},    {u"a.b:c", u""},        {u"file.", u"."},          {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUTF8(PlatformExtractFileExt(c.name)), ToUTF8(c.ext)) << ToUTF8(c.name);
  // The base ExecutesURLFile hands the derived class's ExecutesExtension an empty extension.
  TEcho::LastExtension = u"unset";
  // LastExtension was set to "unset" just before, so finding it empty afterwards proves that the
  // hook was called with an empty text, and not that it was never called.
  EXPECT_FALSE(ZephraneClassOf<TEcho>()->ExecutesURLFile(ZephraneClassOf<TEcho>(), u"/nopoint"));
  EXPECT_EQ(TEcho::LastExtension, u"");
}

TEST(TZephrane, CookieParams) {
  struct Case { const char* what; RawByteString cookie; String expected; };
  // Order matters in the expected texts. A repeated name keeps the place of its first entry, so
  // "e=1; k=2; E=3" lists E before k, but an empty value deletes the entry and its place with it,
  // so a later f=3 goes to the end.
  const Case cases[] = {
      {"no Cookie value", "", u""},
      {"spaces after ';' never reach names", "a=1; b=2", u"a=1\r\nb=2\r\n"},
      {"a part without '=' is dropped", "novalue; c=3", u"c=3\r\n"},
      {"the last of a name wins", "e=1; e=2", u"e=2\r\n"},
      {"an empty value removes the name", "f=1; g=2; f=", u"g=2\r\n"},
      {"replaced in place, spelled as last, names ignore case", "e=1; k=2; E=3", u"E=3\r\nk=2\r\n"},
      {"set again after its removal, it comes last", "f=1; g=2; f=; f=3", u"g=2\r\nf=3\r\n"},
      {"decoded, '+' a space, UTF-8", "h=%41+b%C3%A9", u"h=A b\u00e9\r\n"},
      {"value after the first '='", "i=x=y", u"i=x=y\r\n"},
      {"value untrimmed", " j = v", u"j= v\r\n"},
  };
  for (const Case& c : cases) {
    // A new instance for each case, so no list built from an earlier cookie can answer for this
    // one.
    TZephrane z;
    z.SetHttpData(Request("/", c.cookie));
    EXPECT_EQ(ToUTF8(z.CookieParams()->Text()), ToUTF8(c.expected)) << c.what;
  }
}

TEST(TZephrane, ParamsRequestedFileAndANewRequest) {
  TZephrane z;
  // The two parameters are separated by ';' here, while other tests use '&'. ParamString gives the
  // raw query back, with %41 still encoded; Params and the helper's URL give it decoded.
  z.SetHttpData(Request("/dir/a%20b.html?a=1;b=%41"));
  EXPECT_EQ(z.ParamString(), "a=1;b=%41");
  EXPECT_EQ(ToUTF8(z.Params()->Text()), "a=1\r\nb=A\r\n");
  EXPECT_EQ(z.RequestedFile(), u"/dir/a b.html");
  EXPECT_EQ(z.RequestHelper()->URL(), u"/dir/a b.html?a=1;b=A");
  // Another request: nothing built from the first one survives.
  z.SetHttpData(Request("/other"));
  // The same getters were called before the second SetHttpData, so their lists had already been
  // built. Without those earlier calls this half would pass even if old lists were kept.
  EXPECT_EQ(z.ParamString(), "");
  EXPECT_EQ(z.Params()->Count(), 0);
  EXPECT_EQ(z.RequestedFile(), u"/other");
  EXPECT_EQ(z.RequestHelper()->URL(), u"/other");
}

TEST(TZephrane, FormParamsFromTheBody) {
  TZephrane z;
  THTTPRequest r = Request("/f");
  r.FContentData = "name=J%C3%BCrg&n=2";
  // The length counts the encoded bytes of the body, 18 here, not the decoded characters. Request
  // leaves the method at GET, and the form fields are read from the body all the same.
  r.FContentLength = static_cast<int32_t>(r.FContentData.size());
  z.SetHttpData(r);
  EXPECT_EQ(z.FormParams()->GetValues(u"name"), u"J\u00fcrg");
  EXPECT_EQ(z.FormParams()->GetValues(u"n"), u"2");
}

// The base page says Execute is not implemented; the parameter text is escaped, never markup.
TEST(TZephrane, BasePageEscapesTheParameters) {
  TZephrane z;
  z.SetHttpData(Request("/x?q=<script>alert(1)</script>&t=\"a\""));
  int errorCode = 200;
  const TContentData page = z.Execute(errorCode);
  EXPECT_EQ(errorCode, 200);
  EXPECT_EQ(page.MimeType, "text/html");
  EXPECT_NE(page.Data.find("<title>TZephrane</title>"), RawByteString::npos) << page.Data;
  // The query is escaped as one text, so the '&' between the two parameters becomes "&amp;" as
  // well as the brackets and quotes inside their values.
  EXPECT_NE(page.Data.find("Error : TZephrane.Execute not implemented<p><pre><b>Params :</b> "
                           "q=&lt;script&gt;alert(1)&lt;/script&gt;&amp;t=&quot;a&quot;"),
            RawByteString::npos)
      << page.Data;
  EXPECT_EQ(page.Data.find("<script>"), RawByteString::npos);
}

TEST(TZephrane, BuildAdditionalHeaderBytes) {
  TZephrane z;
  // The cookies are created with new and handed to AddCookie; the test never deletes them. It
  // reads session and other again when it builds the expected header, so the list must keep these
  // very objects. It does not touch first again once "SID" has replaced it.
  auto* first = new TCookie();
  first->Name = u"sid";
  first->Value = u"old";
  z.AddCookie(first);
  auto* session = new TCookie();
  session->Name = u"SID";  // replaces "sid"
  session->Value = u"a b";
  session->Path = u"/";
  z.AddCookie(session);
  auto* other = new TCookie();
  other->Name = u"lang";
  other->Value = u"fr";
  z.AddCookie(other);
  // Two cookies are held at this point, yet the answer is false: only the file name and the extra
  // lines count as additional header text.
  EXPECT_FALSE(z.HasAdditionalHeaderString());
  // The quote would end the quoted name early, and the CR LF would start a new header line. All
  // three characters are dropped, which leaves "myreport.txt".
  z.AddHeaderFilename(u"my\"re\r\nport.txt", false);
  z.AdditionalHeader()->Add("X-A: 1");
  // An empty line written out would be a bare CR LF, which ends an HTTP header block. The expected
  // bytes below show that it is left out.
  z.AdditionalHeader()->Add("");
  EXPECT_TRUE(z.HasAdditionalHeaderString());
  EXPECT_EQ(z.HeaderFilename(), u"myreport.txt");
  RawByteString header;
  z.BuildAdditionalHeader(header);
  // The order is fixed: cookies first, then the file name, then the extra lines.
  EXPECT_EQ(header, session->GetHeaderValue() + other->GetHeaderValue() +
                        "Content-Disposition: attachment; filename=\"myreport.txt\"\r\nX-A: 1\r\n");
  EXPECT_EQ(z.CookieList().Count(), 2);
}

TEST(TZephrane, ApplyReplyAndWebResponse) {
  TZephrane z;
  THTTPReply reply;
  reply.SetStatusCode(404);
  reply.SetContentType("text/plain");
  reply.SetContentData("gone");
  reply.SetExpire(60);
  reply.SetAllowCORS(u"*");
  reply.SetAdditionalHeaderUTF8("X-B: 2\r\nX-C: 3\r\n");
  auto* cookie = new TCookie();
  cookie->Name = u"k";
  cookie->Value = u"v";
  reply.AddCookie(cookie);
  int errorCode = 200;
  TContentData result{"text/html", "old"};
  // The status, type and content passed in are all replaced by those of the reply, while its
  // expiration, CORS value, cookie and header lines end up in the instance.
  z.ApplyReply(&reply, errorCode, result);
  EXPECT_EQ(errorCode, 404);
  EXPECT_EQ(result.MimeType, "text/plain");
  EXPECT_EQ(result.Data, "gone");
  EXPECT_EQ(z.Expiration(), 60);
  EXPECT_EQ(z.AllowCORS(), u"*");
  RawByteString header;
  z.BuildAdditionalHeader(header);
  EXPECT_EQ(header, cookie->GetHeaderValue() + "X-B: 2\r\nX-C: 3\r\n");

  TWebResponse response;
  response.SetContentData("{}");
  response.CustomHeaders()->Add("X-D: 4");
  errorCode = 200;
  z.ApplyWebResponse(&response, errorCode, result);
  EXPECT_EQ(errorCode, 200);  // a status of 0 leaves it
  EXPECT_EQ(result.MimeType, "text/plain");  // no MIME type: the earlier one stays
  EXPECT_EQ(result.Data, "{}");
  // The instance has already taken the reply's header lines, so this looks for the new line
  // instead of comparing the whole text.
  EXPECT_NE(z.GetAdditionalHeaderString().find("X-D: 4\r\n"), RawByteString::npos);
}

TEST(TYVCServerBase, RegistryAndExecute) {
  // The counters are static and outlive a test, so a repeated run in one process would otherwise
  // start from the old counts.
  TEcho::Registered = 0;
  TEcho::UnRegistered = 0;
  const TZephraneClass echo = ZephraneClassOf<TEcho>();
  TYVCServerBase server(nullptr);
  server.RegisterZephraneClass(echo);
  server.RegisterZephraneClass(echo);
  server.RegisterZephraneClass(ZephraneClassOf<TLowA>());
  // Registering a class twice notifies it once and lists it once, so two classes are counted after
  // three calls.
  EXPECT_EQ(TEcho::Registered, 1);
  EXPECT_EQ(server.RegisteredZephraneClassCount(), 2);
  // Names are found whatever their case. A class that exists in the program but was not registered
  // with this server, such as TNormalC, gives null.
  EXPECT_EQ(server.GetZephraneClass(u"techo"), echo);
  EXPECT_EQ(server.GetZephraneClass(u"TNormalC"), nullptr);
  EXPECT_EQ(server.SnapShotZephraneClasses(), (TZephraneClassArray{echo, ZephraneClassOf<TLowA>()}));
  EXPECT_NE(server.RefreshZephraneClasses().Data.find("<b>TEcho</b> : refreshed<br>"), RawByteString::npos);
  EXPECT_EQ(server.NbConnections(), 0);
  const TContentData status = server.RequestStatusPage(nullptr);
  EXPECT_EQ(status.Data, "N/A");
  EXPECT_EQ(status.MimeType, "");
  EXPECT_EQ(server.RequestLog(u"select 1").Data, "");
  // rfind with position 0 is a prefix test. The text starts with the name of the class passed in,
  // here TLowB.
  EXPECT_TRUE(ZephraneClassOf<TLowB>()->ServerVersionInfo(ZephraneClassOf<TLowB>()).rfind(u"TLowB <i>YVC ORB Server</i>.<p>", 0) == 0);

  String fileName;
  bool handled = false;
  const TContentData answer = server.Execute(u"/r.echo?a=1&b=%41", fileName, handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(fileName, u"report.txt");
  EXPECT_EQ(answer.Data, "a=1\r\nb=A\r\n");
  // handled is still true from the call before, so this also proves that an unclaimed URL sets it
  // to false.
  server.Execute(u"/r.none", fileName, handled);
  EXPECT_FALSE(handled);

  server.UnRegisterZephraneClass(echo);
  server.UnRegisterZephraneClass(echo);
  EXPECT_EQ(TEcho::UnRegistered, 1);
  // Registered once more so that the bulk removal has a TEcho to notify, which takes the count
  // from 1 to 2.
  server.RegisterZephraneClass(echo);
  server.UnRegisterAllZephraneClasses();
  EXPECT_EQ(TEcho::UnRegistered, 2);
  EXPECT_EQ(server.RegisteredZephraneClassCount(), 0);
}

// Lookups from several threads while another registers and unregisters (run under TSan too).
TEST(TYVCServerBase, LookupsWhileRegistering) {
  TYVCServerBase server(nullptr);
  // TLowA stays registered throughout, so a lookup can never come back empty: it gives TNormalC
  // while that is listed and TLowA otherwise. Anything else counts as wrong.
  server.RegisterZephraneClass(ZephraneClassOf<TLowA>());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const TZephraneClass c = server.GetZephraneClassForURLFile(u"/f.x");
        if (c != ZephraneClassOf<TLowA>() && c != ZephraneClassOf<TNormalC>()) ++wrong;
        (void)server.SnapShotZephraneClasses();
      }
    });
  for (int i = 0; i < 2000; ++i) {
    server.RegisterZephraneClass(ZephraneClassOf<TNormalC>());
    server.UnRegisterZephraneClass(ZephraneClassOf<TNormalC>());
  }
  // The readers loop until this is set, so it must come before the joins, and wrong is final only
  // after them.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(TAdminServicePage, NonceHeaderAndStyle) {
  const TAdminServicePage page, other;
  const RawByteString nonce = page.ServicePagesCSPNonce();
  // The nonce is 16 bytes written in Base64, made anew for each page object.
  EXPECT_EQ(Base64Decode(nonce).size(), 16u);
  EXPECT_NE(nonce, other.ServicePagesCSPNonce());
  // With default-src 'none', a browser applies only a style element that carries this same nonce,
  // so the header and the element must come from one page object.
  EXPECT_EQ(page.ServicePagesCSPHeader(),
            "Content-Security-Policy: default-src 'none'; style-src 'nonce-" + nonce + "'\r\n");
  const RawByteString css = page.ServicePagesSimpleCSS("p{color:red}");
  EXPECT_EQ(css.rfind("<style nonce=\"" + nonce + "\">", 0), 0u);
  // The caller's rules stand last, right before the closing tag; whatever else the element holds
  // comes ahead of them.
  EXPECT_NE(css.find("p{color:red}</style>"), RawByteString::npos);
}

}  // namespace
}  // namespace vt
