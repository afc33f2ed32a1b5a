// The web environment over the server's request record.
#include <gtest/gtest.h>

#include "Networking/UYVWebEnvironment.h"
#include "Networking/UZephraneClass.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

THTTPRequest Parsed(const RawByteString& bytes) {
  THTTPRequest r;
  r.Parse(bytes);
  return r;
}

TEST(TYVCWebRequest, PathInfoQueryStringAndFields) {
  struct Case { RawByteString url; String path, query, fields; };
  // The path is decoded, the query string stays raw, and the fields are decoded one per line. In
  // "/a+b?x=%41;y" the plus becomes a space, the semicolon separates fields as & does, %41 becomes
  // A, and y stands without an equals sign. The malformed "%zz" turns into one question mark in
  // the path and starts no query.
  const Case cases[] = {
      {"/a%20b?x=1&y=2", u"/a b", u"x=1&y=2", u"x=1\r\ny=2\r\n"},
      {"/a+b?x=%41;y", u"/a b", u"x=%41;y", u"x=A\r\ny\r\n"},
      {"/%zz", u"/?", u"", u""},
      {"/caf%C3%A9?q=caf%C3%A9", u"/caf\u00e9", u"q=caf%C3%A9", u"q=caf\u00e9\r\n"},
      {"/?", u"/", u"", u""},
  };
  for (const Case& c : cases) {
    THTTPRequest r = Parsed("GET " + c.url + " HTTP/1.0\r\n\r\n");
    TYVCWebRequest w(&r);
    EXPECT_EQ(ToUTF8(w.PathInfo()), ToUTF8(c.path)) << c.url;
    EXPECT_EQ(ToUTF8(w.QueryString()), ToUTF8(c.query)) << c.url;
    EXPECT_EQ(ToUTF8(w.QueryFields()->Text()), ToUTF8(c.fields)) << c.url;
    // The raw URL keeps its escapes, and URL and FullURL return the same string with no host
    // added.
    EXPECT_EQ(w.RawURL(), UTF8Decode(c.url));
    EXPECT_EQ(w.URL(), w.RawURL());
    EXPECT_EQ(w.FullURL(), w.RawURL());
  }
}

// Verbs compare exactly; an unknown one is looked up again at the next call.
TEST(TYVCWebRequest, MethodVerbs) {
  // A verb's value is also its index in the name table, so each name must parse back to its own
  // position. Entry 0 is left out.
  for (int v = 1; v < kWebRequestMethodVerbCount; ++v) {
    THTTPRequest r = Parsed(UTF8Encode(WebRequestMethodVerbNames[v]) + " / HTTP/1.0\r\n\r\n");
    TYVCWebRequest w(&r);
    EXPECT_EQ(w.MethodVerb(), v);
    EXPECT_EQ(w.Method(), WebRequestMethodVerbNames[v]);
  }
  THTTPRequest r = Parsed("get / HTTP/1.0\r\n\r\n");
  TYVCWebRequest w(&r);
  EXPECT_EQ(w.MethodVerb(), wrmvUnknown);
  EXPECT_EQ(w.Method(), u"?");
  // The wrapper reads the request through its pointer, so a change to r shows without building a
  // new one.
  r.FMethod = u"PUT";
  EXPECT_EQ(w.MethodVerb(), wrmvPut);
}

TEST(TYVCWebRequest, HeadersContentAndSecurity) {
  // The header holds the single byte E9, which is not valid UTF-8 by itself; ContentType() returns
  // it as the two bytes C3 A9.
  THTTPRequest r = Parsed("POST /p HTTP/1.0\r\nContent-Type: text/plain; name=caf\xe9\r\nContent-Length: 10\r\n"
                          "X-Trace: abc\r\n\r\n");
  r.RemoteAddr = u"127.0.0.1";
  TYVCWebRequest w(&r);
  EXPECT_EQ(w.ContentLength(), 0);  // 10 announced, none received
  EXPECT_EQ(w.ContentData(), "");
  r.FContentData = "abc";
  // The length follows the body actually held, 3 bytes, and not the 10 in the header.
  EXPECT_EQ(w.ContentLength(), 3);
  EXPECT_EQ(w.ContentType(), "text/plain; name=caf\xc3\xa9");
  // Header names match regardless of case, and a missing one gives an empty string.
  EXPECT_EQ(w.Header(u"x-trace"), u"abc");
  EXPECT_EQ(w.Header(u"missing"), u"");
  EXPECT_EQ(w.GetHeaders(), w.GetHeaders());
  EXPECT_EQ(w.RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(w.Security(), u"");
  EXPECT_FALSE(w.Secure());
  r.FSecure = true;
  EXPECT_EQ(w.Security(), u"Secure");
}

TEST(TYVWebEnvironment, PairsRequestResponseAndQuery) {
  THTTPRequest r = Parsed("GET /e?x=1 HTTP/1.0\r\n\r\n");
  TZephrane query;
  // The environment works on the caller's query and request, so both are declared before it and
  // outlive it.
  TYVWebEnvironment env(&query, &r);
  EXPECT_EQ(env.GetZephrane(), &query);
  ASSERT_NE(dynamic_cast<TYVCWebRequest*>(env.Request()), nullptr);
  EXPECT_EQ(env.Request()->PathInfo(), u"/e");
  // A new response has status 0 and no content until something sets them.
  EXPECT_EQ(env.Response()->StatusCode(), 0);
  EXPECT_EQ(env.Response()->ContentData(), "");
  env.Response()->SetHint(shLogAsException, true);
  EXPECT_TRUE(env.Response()->HasHint(shLogAsException));
}

}  // namespace
}  // namespace vt
