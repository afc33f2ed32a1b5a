// HTTP request and reply data: the request parser on the documented example and on malformed and
// truncated requests, the derived lists of the request helper, URL coding, form and multipart
// bodies, cookies and dates. tests/xcheck/http_text.py checks URL coding against urllib.parse,
// dates against email.utils and a multipart body captured from curl -F.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UHTTPUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

TEST(THTTPRequest, ParsesTheRequestLineAndHeaders) {
  THTTPRequest r;
  r.Parse("GET /a%20b?x=1&y=2 HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\n\r\n");
  EXPECT_EQ(r.FMethod, u"GET");
  EXPECT_EQ(r.FRawURL, "/a%20b?x=1&y=2");
  EXPECT_EQ(r.FHTTPVersion, "HTTP/1.1");
  EXPECT_EQ(r.FScheme, "http");
  EXPECT_EQ(r.FRawHost, "h");
  EXPECT_EQ(r.FFields->Count(), 2);
  EXPECT_EQ(r.FFields->GetFieldValue("COOKIE"), "a=1; b=2");
  EXPECT_EQ(r.DecodedURL(), u"/a b?x=1&y=2");
  EXPECT_GT(r.FRequestID, 0u);

  THTTPRequestHelper helper(r);
  EXPECT_EQ(helper.URL(), u"/a b?x=1&y=2");
  EXPECT_EQ(helper.FileName(), u"/a b");
  EXPECT_EQ(helper.Host(), u"h");
  EXPECT_EQ(helper.URLParams()->CommaText(), u"x=1,y=2");
  EXPECT_EQ(helper.Cookies()->CommaText(), u"a=1,b=2");

  THTTPRequest next;
  next.Parse("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.FRequestID, r.FRequestID + 1);
}

TEST(THTTPRequest, KnownHeadersFillTheirFields) {
  THTTPRequest r;
  r.Parse("POST /f HTTP/1.0\r\nAccept: a\r\naccept-language: fr\r\nAccept-Encoding: gz\r\nAccept-Charset: cs\r\n"
          "Cache-Control: cc\r\nConnection: close\r\nContent-Length: 12\r\nContent-Type: ct\r\nExpect: 100\r\n"
          "If-Modified-Since: ims\r\nIf-None-Match: inm\r\nOrigin: o\r\nProxy-Connection: pc\r\nReferer: /r%41\r\n"
          "User-Agent: Moz+1\r\nVia: v\r\nX-Other: x\r\nHost: h1\r\nHost: h2\r\n\r\nbody");
  EXPECT_EQ(r.FAccept, "a");
  EXPECT_EQ(r.FAcceptLanguage, "fr");
  EXPECT_EQ(r.FAcceptEncoding, "gz");
  EXPECT_EQ(r.FAcceptCharSet, "cs");
  EXPECT_EQ(r.FCacheControl, "cc");
  EXPECT_EQ(r.FConnection, "close");
  EXPECT_EQ(r.FContentLength, 12);
  EXPECT_FALSE(r.FMalformed);
  EXPECT_EQ(r.FContentType, "ct");
  EXPECT_EQ(r.FExpect, "100");
  EXPECT_EQ(r.FRawIfModifiedSince, "ims");
  EXPECT_EQ(r.FRawIfNoneMatch, "inm");
  EXPECT_EQ(r.FRawOrigin, "o");
  EXPECT_EQ(r.FProxyConnection, "pc");
  EXPECT_EQ(r.Referrer(), u"/rA");
  EXPECT_EQ(r.FVia, "v");
  EXPECT_EQ(r.FRawHost, "h2");
  EXPECT_EQ(r.FFields->Count(), 19);
  EXPECT_EQ(r.FFields->GetFieldValue("host"), "h1");
  THTTPRequestHelper helper(r);
  EXPECT_EQ(helper.UserAgent(), u"Moz 1");
  EXPECT_EQ(helper.Method(), u"POST");

  // The server parses every request of a connection into one record: nothing of the request
  // before may stay in it.
  r.FSecure = true;
  r.FMalformed = true;
  r.FContentData = "body";
  r.RemoteAddr = u"127.0.0.1";
  r.Parse("GET /n HTTP/1.1\r\n\r\n");
  THTTPRequest fresh;
  fresh.Parse("GET /n HTTP/1.1\r\n\r\n");
  for (const auto field : {&THTTPRequest::FScheme, &THTTPRequest::FRawHost, &THTTPRequest::FRawURL,
                           &THTTPRequest::FHTTPVersion, &THTTPRequest::FExpect, &THTTPRequest::FAccept,
                           &THTTPRequest::FAcceptLanguage, &THTTPRequest::FAcceptEncoding,
                           &THTTPRequest::FAcceptCharSet, &THTTPRequest::FRawReferrer, &THTTPRequest::FRawOrigin,
                           &THTTPRequest::FCookie, &THTTPRequest::FCacheControl, &THTTPRequest::FRawIfModifiedSince,
                           &THTTPRequest::FRawIfNoneMatch, &THTTPRequest::FConnection,
                           &THTTPRequest::FProxyConnection, &THTTPRequest::FVia, &THTTPRequest::FUserAgent,
                           &THTTPRequest::FContentType, &THTTPRequest::FContentData})
    EXPECT_EQ(r.*field, fresh.*field);
  EXPECT_EQ(r.FMethod, u"GET");
  EXPECT_FALSE(r.FSecure);
  EXPECT_EQ(r.FContentLength, 0);
  EXPECT_TRUE(r.RemoteAddr.empty());
  EXPECT_FALSE(r.FMalformed);
  EXPECT_EQ(r.FFields->Count(), 0);
  EXPECT_EQ(fresh.FRequestID, r.FRequestID + 1);
}

// Malformed and truncated requests: never a read past the bytes given, a cleared record where the
// request line is incomplete, and a header list cut where a line is.
TEST(THTTPRequest, MalformedRequests) {
  struct Case {
    const char* what;
    std::string request;
    const char* method;
    int fields;
    int contentLength;
    bool malformed = false;  // the body's length cannot be known
    bool cut = false;        // header lines may be hidden from the fields
    bool bad = false;        // a line breaks the message syntax
  };
  const Case cases[] = {
      {"no CR after the request line", "GET / HTTP/1.1", "", 0, 0},
      {"one space only", "GET /\r\n\r\n", "", 0, 0},
      // The request line ends at its CR: spaces of the header lines after it are not its own.
      {"one space, then header lines", "GET /a\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "", 0, 0},
      {"no space, then header lines", "GET\r\nHost: h x\r\n\r\n", "", 0, 0},
      {"no space", "GET\r\n", "", 0, 0},
      {"empty", "", "", 0, 0},
      // Bytes that end at the request line's CR, or at a NUL right after it, hold no blank line.
      {"request line then nothing", "GET / HTTP/1.1\r", "GET", 0, 0, false, true},
      {"a NUL right after the request line's CR", std::string("GET / HTTP/1.1\r\0\nContent-Length: 5\r\n\r\n", 38),
       "GET", 0, 0, false, true},
      {"header without CR", "GET / HTTP/1.1\r\nHost: h", "GET", 0, 0, false, true},
      {"header without ':' ends the list", "GET / HTTP/1.1\r\nA: 1\r\nbroken line\r\nB: 2\r\n\r\n", "GET", 1, 0, false, true},
      {"a line without ':' hides a Content-Length", "PUT / HTTP/1.1\r\nJunk\r\nContent-Length: 5\r\n\r\n", "PUT", 0, 0, false, true},
      {"a CR without LF takes the next byte", "GET / HTTP/1.1\r\nA: 1\rX\r\nContent-Length: 5\r\n\r\n", "GET", 1, 0, false, true},
      {"request line ended by a bare CR", "GET / HTTP/1.1\rXA: 1\r\n\r\n", "GET", 1, 0, false, true},
      {"header ending at ':'", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", "GET", 1, 0, true},
      {"no blank line", "GET / HTTP/1.1\r\nA: 1\r\n", "GET", 1, 0, false, true},
      {"empty name skipped", "GET / HTTP/1.1\r\n: v\r\nA: 1\r\n\r\n", "GET", 1, 0, false, false, true},
      {"Content-Length: abc", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "POST", 1, 0, true},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "POST", 1, 0, true},
      {"overflowing Content-Length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "POST", 1, 0, true},
      {"Content-Length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551621\r\n\r\n", "POST", 1, 0, true},
      {"Content-Length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "POST", 1, 0, true},
      {"two Content-Lengths that disagree", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 7\r\n\r\n", "POST", 2, 7, true},
      {"a valid one after an invalid one", "POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 0\r\n\r\n", "POST", 2, 0, true},
      // Strict readers refuse any second Content-Length line.
      {"the same Content-Length twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", "POST", 2, 5, true},
      {"Content-Length with blanks around it", "POST / HTTP/1.1\r\nContent-Length: \t5 \r\n\r\n", "POST", 1, 5},
      {"Content-Length as a list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", "POST", 1, 0, true},
      {"NUL ends the bytes", std::string("GET / HTTP/1.1\r\nA: 1\r\n\0B: 2\r\n\r\n", 31), "GET", 1, 0, false, true},
      {"NUL in the body", std::string("GET / HTTP/1.1\r\nA: 1\r\n\r\nx\0y", 27), "GET", 1, 0},
  };
  for (const auto& c : cases) {
    // A copy of exactly the request's length, so that ASan sees any read beyond it.
    std::unique_ptr<char[]> bytes(new char[c.request.size()]);
    std::memcpy(bytes.get(), c.request.data(), c.request.size());
    THTTPRequest r;
    r.Parse(std::string_view(bytes.get(), c.request.size()));
    EXPECT_EQ(UTF8Encode(r.FMethod), c.method) << c.what;
    EXPECT_EQ(r.FFields->Count(), c.fields) << c.what;
    EXPECT_EQ(r.FContentLength, c.contentLength) << c.what;
    EXPECT_EQ(r.FMalformed, c.malformed) << c.what;
    EXPECT_EQ(r.FHeaderCut, c.cut) << c.what;
    EXPECT_EQ(r.FBadSyntax, c.bad) << c.what;
  }
  THTTPRequest r;
  r.Parse("GET / HTTP/1.1\r\nAccept:xyz\r\n\r\n");
  THTTPRequest copy = r;
  r.Parse("GET /2 HTTP/1.1\r\nVia: v\r\n\r\n");
  EXPECT_EQ(r.FAccept, "");
  EXPECT_EQ(r.FFields->Count(), 1);
  EXPECT_EQ(r.FFields->GetFieldName(0), "Via");
  EXPECT_EQ(copy.FFields->Count(), 1) << "copies share one header list";
  EXPECT_EQ(r.FFields->GetFieldName(5), "");
}

// A value starts after the ':' and the blanks after it and ends before the blanks that end its
// line: without a blank after the colon no digit of a Content-Length is lost (a body read short
// would be answered, in part, as the next request).
TEST(THTTPRequest, ValuesLeaveTheBlanksAroundThem) {
  struct Case {
    const char* line;
    const char* value;
    int contentLength;
  };
  const Case cases[] = {
      {"Content-Length:66", "66", 66},
      {"content-length:910", "910", 910},
      {"Content-Length:1234", "1234", 1234},
      {"Content-Length: \t 7  ", "7", 7},
      {"Accept:xyz", "xyz", 0},
      {"Host:\th \t", "h", 0},
      {"X:  a \t b  ", "a \t b", 0},
      {"X: \t ", "", 0},
      {"X:", "", 0},
      {"Cookie: a=1; b=2", "a=1; b=2", 0},
  };
  for (const Case& c : cases) {
    THTTPRequest r;
    r.Parse(std::string("PUT / HTTP/1.1\r\n") + c.line + "\r\n\r\n");
    EXPECT_EQ(r.FFields->GetFieldValueAt(0), c.value) << c.line;
    EXPECT_EQ(r.FContentLength, c.contentLength) << c.line;
    EXPECT_FALSE(r.FMalformed || r.FBadSyntax || r.FHeaderCut) << c.line;
  }
  THTTPRequest r;
  r.Parse("GET / HTTP/1.1\r\nAccept:xyz\r\nConnection:\tkeep-alive\r\n\r\n");
  EXPECT_EQ(r.FAccept, "xyz");
  EXPECT_EQ(r.FConnection, "keep-alive");
}

// What a strict reader refuses marks the request FBadSyntax; the fields are stored all the same.
TEST(THTTPRequest, MarksWhatBreaksTheMessageSyntax) {
  struct Case {
    const char* what;
    std::string request;
    bool bad;
  };
  const std::string tail = "Host: h\r\n\r\n";
  const Case cases[] = {
      {"a plain request", "GET /a?b=c#d HTTP/1.1\r\n" + tail, false},
      {"every visible byte in the target", "GET /\"<>{}|\\^`[]~ HTTP/1.0\r\n" + tail, false},
      {"a method that is a token", "M-SEARCH * HTTP/1.1\r\n" + tail, false},
      {"a name of every token character", "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09AZaz: v\r\n" + tail, false},
      {"bytes above 127 in a value", "GET / HTTP/1.1\r\nX: caf\xC3\xA9\r\n" + tail, false},
      {"a tab before the value of Content-Length", "GET / HTTP/1.1\r\nContent-Length:\t0 \r\n" + tail, false},
      {"a method with '('", "GE(T / HTTP/1.1\r\n" + tail, true},
      {"two blanks after the method", "GET  / HTTP/1.1\r\n" + tail, true},
      {"two blanks before the version", "GET /  HTTP/1.1\r\n" + tail, true},
      {"a blank after the version", "GET / HTTP/1.1 \r\n" + tail, true},
      {"an extra part", "GET / x HTTP/1.1\r\n" + tail, true},
      {"a lower-case version", "GET / http/1.1\r\n" + tail, true},
      {"a version 1.10", "GET / HTTP/1.10\r\n" + tail, true},
      {"a target with a tab", "GET /a\tb HTTP/1.1\r\n" + tail, true},
      {"a target with DEL", "GET /a\x7F HTTP/1.1\r\n" + tail, true},
      {"a target with a byte above 127", "GET /\xC3\xA9 HTTP/1.1\r\n" + tail, true},
      {"a blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n" + tail, true},
      {"a tab before the colon", "GET / HTTP/1.1\r\nX\t: 5\r\n" + tail, true},
      {"a line folded onto the one before", "GET / HTTP/1.1\r\nX: a\r\n b: c\r\n" + tail, true},
      {"a name with '@'", "GET / HTTP/1.1\r\nX@: 1\r\n" + tail, true},
      {"an empty name", "GET / HTTP/1.1\r\n: 1\r\n" + tail, true},
      {"a value with 0x01", "GET / HTTP/1.1\r\nX: a\x01\r\n" + tail, true},
      {"a value with DEL", "GET / HTTP/1.1\r\nX: a\x7F\r\n" + tail, true},
      {"a value with a bare LF", "GET / HTTP/1.1\r\nX: a\nb\r\n" + tail, true},
      {"a tab after the value of Content-Length", "GET / HTTP/1.1\r\nContent-Length: 0\t\r\n" + tail, true},
      {"a tab after the value of Transfer-Encoding", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked \t\r\n" + tail, true},
  };
  for (const Case& c : cases) {
    THTTPRequest r;
    r.Parse(c.request);
    EXPECT_EQ(r.FBadSyntax, c.bad) << c.what;
    EXPECT_FALSE(r.FMethod.empty()) << c.what;
  }
  THTTPRequest r;
  r.Parse("GET / HTTP/1.1\r\nX Y: 1\r\n\r\n");
  EXPECT_EQ(r.FFields->GetFieldName(0), "X Y");
  r.Parse("GET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(r.FBadSyntax) << "cleared with the record";
}

// The ends of the request line and of the header lines are found, and their bytes checked, many
// bytes at a time: a byte is judged alike at every place of a long target or value, also at the
// first and last place and across the groups of bytes taken together.
TEST(THTTPRequest, JudgesEachByteOfALongLineAlikeWherePlaced) {
  struct Case {
    const char* what;
    char byte;
    bool badValue;      // in a value: the field is kept and the request marked FBadSyntax
    bool cutAtValue;    // in a value: the bytes end there, the field is lost and the header cut
    bool targetEnds;    // in the target: the request line ends before its CR, no request is read
    bool badTarget;
  };
  const Case cases[] = {
      {"0x01", '\x01', true, false, false, true},   {"0x1F", '\x1F', true, false, false, true},
      {"a bare LF", '\n', true, false, true, false}, {"DEL", '\x7F', true, false, false, true},
      {"NUL", '\0', false, true, true, false},       {"a tab", '\t', false, false, false, true},
      {"a blank", ' ', false, false, false, true},   {"'~'", '~', false, false, false, false},
      {"0x80", '\x80', false, false, false, true},   {"0xFF", '\xFF', false, false, false, true},
  };
  const auto parse = [](const std::string& request, THTTPRequest& r) {
    // A copy of exactly the request's length, so that ASan sees any read beyond it.
    std::unique_ptr<char[]> bytes(new char[request.size()]);
    std::memcpy(bytes.get(), request.data(), request.size());
    r.Parse(std::string_view(bytes.get(), request.size()));
  };
  for (const Case& c : cases)
    for (size_t at = 1; at < 70; ++at) {
      const std::string where = std::string(c.what) + " at " + std::to_string(at);
      std::string value(70, 'v');
      value[at] = c.byte;
      THTTPRequest r;
      parse("GET / HTTP/1.1\r\nX:" + value + "\r\nHost: h\r\n\r\n", r);
      EXPECT_EQ(r.FBadSyntax, c.badValue) << "value, " << where;
      EXPECT_EQ(r.FHeaderCut, c.cutAtValue) << "value, " << where;
      if (c.cutAtValue) {
        EXPECT_EQ(r.FFields->Count(), 0) << "value, " << where;
      } else {
        ASSERT_EQ(r.FFields->Count(), 2) << "value, " << where;
        // Blanks at either end are not the value's.
        const size_t first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
        EXPECT_EQ(r.FFields->GetFieldValueAt(0), value.substr(first, last - first + 1)) << "value, " << where;
        EXPECT_EQ(r.FRawHost, "h") << "value, " << where;
      }
      // A blank in the target splits it: an extra part, a bad request all the same.
      std::string target(70, 'a');
      target[0] = '/';
      target[at] = c.byte;
      parse("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n", r);
      EXPECT_EQ(r.FMethod.empty(), c.targetEnds) << "target, " << where;
      if (c.targetEnds) continue;
      if (c.byte != ' ') {
        EXPECT_EQ(r.FRawURL, target) << "target, " << where;
      }
      EXPECT_EQ(r.FBadSyntax, c.badTarget) << "target, " << where;
      EXPECT_EQ(r.FRawHost, "h") << "target, " << where;
    }
}

TEST(THTTPRequest, RandomBytesStayInBounds) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::string data = test::RandomBytes(1 + seed % 97, seed);
    static const char* const kPieces[] = {"\r\n", ":", " ", "%", "GET ", "\r"};
    for (size_t i = 0; i < data.size(); i += 7) data.insert(i, kPieces[(seed + i) % 6]);
    std::unique_ptr<char[]> bytes(new char[data.size()]);
    std::memcpy(bytes.get(), data.data(), data.size());
    const std::string_view view(bytes.get(), data.size());
    THTTPRequest r;
    r.Parse(view);
    r.ParseHeader(view);
    URLDecodeBytes(view);
    TStringRessourceList list;
    ParseMultipartFormData(view, &list);
    ParseFormData(view, &list);
    RawByteString ct, cd;
    StripContentHeaders(view, ct, cd);
  }
}

TEST(URLCoding, DecodeAndEncode) {
  EXPECT_EQ(URLDecodeBytes("a+b%41%zz"), "a bA?");
  EXPECT_EQ(URLDecodeBytes("x%"), "x?");
  EXPECT_EQ(URLDecodeBytes("x%4"), "x?");
  EXPECT_EQ(URLDecodeBytes("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(URLDecodeText("%C3%A9t%C3%A9"), U("été"));
  EXPECT_EQ(URLEncodeParam("a b&c", 0), "a+b%26c");
  EXPECT_EQ(URLEncodeParam("x=y=z", 1), "x=y%3Dz");
  EXPECT_EQ(URLEncodeParam("x=y", 0), "x%3Dy");
  EXPECT_EQ(URLEncodeParam("a&b", 2), "a&b");
  EXPECT_EQ(URLEncodeParam("/p q/", 4), "/p%20q/");
  EXPECT_EQ(URLEncodeParam("/", 0), "%2F");
  EXPECT_EQ(URLEncodeParam("!*-._~\x01\xFF", 0), "!*-._%7E%01%FF");
  EXPECT_EQ(URLEncodeText(U("é"), 0), "%C3%A9");
}

TEST(URLCoding, SplitURLParams) {
  struct Case { const char* what; const char* data; std::vector<String> lines; };
  const Case cases[] = {
      {"pairs", "a=1&b=2;c=3", {u"a=1", u"b=2", u"c=3"}},
      {"decoded whole, first '=' separates", "a%3Db=c", {u"a=b=c"}},
      {"empty data is one empty line", "", {u""}},
      {"empty items kept", "a&&b", {u"a", u"", u"b"}},
      {"NUL-quoted '&' does not split", "a=%00x&y%00&b=1", {String(u"a=\0x&y\0", 7), u"b=1"}},
  };
  for (const auto& c : cases) {
    TXStringList list;
    SplitURLParams(c.data, &list, 0);
    std::vector<String> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
    EXPECT_EQ(lines, c.lines) << c.what;
  }
  TXStringList list;
  SplitURLParams("a%3Db=c", &list, 0);
  EXPECT_EQ(list.Names(0), u"a");
  EXPECT_EQ(list.ValueFromIndex(0), u"b=c");
  // The request accessors' form: the empty lines dropped, the rest in order.
  for (const auto& [data, text] : {std::pair<const char*, String>{"", u""}, {"&a;;b=1&", u"a\r\nb=1\r\n"}, {";&", u""}}) {
    TXStringList nonEmpty;
    SplitNonEmptyURLParams(data, &nonEmpty);
    EXPECT_EQ(nonEmpty.Text(), text) << data;
  }
}

TEST(ParseFormData, URLEncodedWithJSONLiterals) {
  TStringRessourceList list;
  ParseFormData("a=1&b=%22x%5Cu00e9%5Cn%22&c=%22bad&d=%22%22&a=2&e=noeq&=v&n=\"5\"", &list);
  EXPECT_EQ(list.GetValues(u"a"), u"2");
  EXPECT_EQ(list.GetValues(u"b"), U("xé\n"));
  EXPECT_EQ(list.GetValues(u"c"), u"\"bad");
  EXPECT_EQ(list.GetValues(u"d"), u"");
  EXPECT_EQ(list.GetValues(u"e"), u"noeq");
  EXPECT_EQ(list.GetValues(u""), u"v");
  EXPECT_EQ(list.GetValues(u"n"), u"5");
}

// A duplicate name replaces the first entry that compares equal (case and accents as the list's
// comparison sees them), entries already in the list included.
TEST(ParseFormData, DuplicatesReplaceTheFirstEqualName) {
  TStringRessourceList list;
  list.AddNamedRessource(u"Old", "0");
  ParseFormData("old=1&x=1&X=2&%C3%A9t%C3%A9=1&%C3%89T%C3%89=2&ete=3&x=4", &list);
  EXPECT_EQ(list.NamesAsCommaText(), U("Old,x,été,ete"));
  EXPECT_EQ(list.DataFromName(u"old"), "1");
  EXPECT_EQ(list.DataFromName(u"x"), "4");
  EXPECT_EQ(list.DataFromName(U("été")), "2");
  EXPECT_EQ(list.DataFromName(u"ete"), "3");
  TStringRessourceList exact;
  exact.SetCaseSensitive(true);
  ParseFormData("x=1&X=2&x=3", &exact);
  EXPECT_EQ(exact.NamesAsCommaText(), u"x,X");
  EXPECT_EQ(exact.DataFromName(u"x"), "3");
  // Still the first of two equal names already listed after thousands of new names (the index of
  // names grows several times on the way).
  TStringRessourceList grown;
  grown.AddNamedRessource(u"dup", "a");
  grown.AddNamedRessource(u"DUP", "b");
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "n" + std::to_string(i) + "=" + std::to_string(i) + "&";
  ParseFormData(body + "DuP=new&n4321=last", &grown);
  ASSERT_EQ(grown.Count(), 5002);
  EXPECT_EQ(grown.GetData(0), "new");
  EXPECT_EQ(grown.GetData(1), "b");
  EXPECT_EQ(grown.DataFromName(u"n4321"), "last");
  EXPECT_EQ(grown.DataFromName(u"n4999"), "4999");
}

// Bodies of bare separators or bare line breaks take memory near their own size (each piece is
// handled as it is cut, never kept as a list of pieces).
TEST(ParseFormData, SeparatorBodiesStayNearTheirSize) {
  struct Case { const char* what; std::string body; size_t entries; };
  const Case cases[] = {
      {"20 MB of '&'", std::string(20 << 20, '&'), 1},
      {"20 MB of line breaks after a delimiter", "-" + [] {
         std::string s;
         for (int i = 0; i < (10 << 20); ++i) s += "\r\n";
         return s;
       }(), 2},  // one part of empty name whose data is all the rest, and its size
  };
  for (const auto& c : cases) {
    vt::test::ResetPeakRSS();
    const int64_t before = vt::test::PeakRSS();
    TStringRessourceList list;
    ParseFormData(c.body, &list);
    EXPECT_EQ(static_cast<size_t>(list.Count()), c.entries) << c.what;
    if (!vt::test::UnderAddressSanitizer()) {
      EXPECT_LT(vt::test::PeakRSS() - before, 2 * static_cast<int64_t>(c.body.size()) + (32 << 20)) << c.what;
    }
  }
}

// The body curl -F 'f=@a.txt;type=text/plain' -F 'g=value' sends (tests/xcheck/http_text.py makes
// and checks a real capture; this one is typed in with its boundary shortened).
const char kMultipart[] =
    "--XYZ\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"a%20b.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line1\r\nline2\r\n"
    "--XYZ\r\n"
    "Content-Disposition: form-data; name=\"g\"\r\n"
    "\r\n"
    "value\r\n"
    "--XYZ--\r\n";

TEST(ParseFormData, Multipart) {
  TStringRessourceList list;
  ParseFormData(kMultipart, &list);
  EXPECT_EQ(list.NamesAsCommaText(), u"f_FILENAME,f_CONTENTTYPE,f_DATA,f_DATASIZE,g,gSIZE");
  EXPECT_EQ(list.DataFromName(u"f_FILENAME"), "a b.txt");
  EXPECT_EQ(list.DataFromName(u"f_CONTENTTYPE"), "text/plain");
  EXPECT_EQ(list.DataFromName(u"f_DATA"), "line1\r\nline2");
  EXPECT_EQ(list.DataFromName(u"f_DATASIZE"), "12");
  EXPECT_EQ(list.DataFromName(u"g"), "value");
  EXPECT_EQ(list.DataFromName(u"gSIZE"), "5");

  // A file part without Content-Type keeps its first content line; headers without their empty
  // line end the parse.
  TStringRessourceList noType;
  ParseMultipartFormData("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nfirst\r\n--B--",
                         &noType);
  EXPECT_EQ(noType.NamesAsCommaText(), u"f_FILENAME,f_DATA,f_DATASIZE");
  EXPECT_EQ(noType.DataFromName(u"f_DATA"), "first");
  TStringRessourceList truncated;
  ParseMultipartFormData("--B\r\nContent-Disposition: form-data; name=\"g\"\r\nX: 1\r\nY: 2", &truncated);
  EXPECT_EQ(truncated.Count(), 0);
}

TEST(THTTPRequestHelper, ParamsPrecedence) {
  THTTPRequest r;
  r.Parse("POST /p?q=query&both=fromquery HTTP/1.1\r\nCookie: both=cookie; c=1; ; k = v=w ; l=2\r\n"
          "Content-Length: 20\r\n\r\n");
  r.FContentData = "both=form&f=2";
  THTTPRequestHelper helper(r);
  EXPECT_EQ(helper.Cookies()->Text(), u"both=cookie\r\nc=1\r\nk= v=w \r\nl=2\r\n");
  EXPECT_EQ(helper.FormParams()->GetValues(u"f"), u"2");
  TStringRessourceList* params = helper.Params();
  EXPECT_EQ(params->GetValues(u"both"), u"fromquery");
  EXPECT_EQ(params->GetValues(u"c"), u"1");
  EXPECT_EQ(params->GetValues(u"f"), u"2");
  EXPECT_EQ(params->GetValues(u"q"), u"query");
  EXPECT_EQ(helper.PrivateParams()->Count(), 0);

  THTTPRequest noBody;
  noBody.Parse("POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
  noBody.FContentData = "f=2";
  THTTPRequestHelper h2(noBody);
  EXPECT_EQ(h2.FormParams()->Count(), 0);
  EXPECT_EQ(h2.URLParams()->Count(), 0);
}

// Params, the query's items and the cookies are set through tables of the names; each must give,
// on any list of names, exactly what the list's own lookup by name gives (TStringRessourceList's
// SetNamedRessource and SetValues, TXStringList's SetValue): which value wins for a repeated name,
// the order, the spelling kept, the empty values, and the names the list holds equal (case, accents
// and letters its comparison folds) or apart (bytes that a collation alone would ignore).
TEST(THTTPRequestHelper, NameTablesMatchTheListLookup) {
  // Encoded names that a comparison may take as equal or not.
  const char* const names[] = {"a",     "A",      "b",         "%C3%A9",   "%C3%89", "e",      "E",
                               "%C3%9F", "SS",    "ss",        "%C4%B1",   "I",      "i",      "%C4%B0",
                               "a%01",  "a%02",   "%01a",      "a%C2%AD",  "a%E2%80%8B", "%EF%AC%81", "fi",
                               "%C3%85", "%E2%84%AB", "e%CC%81", "",       "a%20",   "+a",     "%7F"};
  const char* const values[] = {"", "1", "x", "%C3%A9", "2"};
  const auto pick = [](auto& table, uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return table[(state >> 16) % std::size(table)];
  };
  const auto pairs = [&](uint32_t& state, char separator, const char* joiner) {
    std::string text;
    const int count = 1 + static_cast<int>((state >> 8) % 12);
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += joiner;
      text += pick(names, state);
      text += separator;
      text += pick(values, state);
    }
    return text;
  };
  const auto listed = [](const TStringRessourceList* list) {
    std::vector<std::pair<String, RawByteString>> out;
    for (int i = 0; i < list->Count(); ++i) out.emplace_back(list->GetNames(i), list->GetData(i));
    return out;
  };
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    uint32_t state = seed;
    const std::string query = pairs(state, '=', "&");
    const std::string form = pairs(state, '=', "&");
    const std::string cookie = pairs(state, '=', "; ");
    THTTPRequest r;
    r.Parse("POST /p?" + query + " HTTP/1.1\r\nCookie: " + cookie + "\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n");
    r.FContentData = form;
    THTTPRequestHelper helper(r);
    // The lookups by name, one entry at a time.
    TStringRessourceList expected;
    TXStringList* cookies = helper.Cookies();
    for (int i = 0; i < cookies->Count(); ++i) expected.AddNamedRessource(cookies->Names(i), UTF8Encode(cookies->ValueFromIndex(i)));
    TStringRessourceList* formParams = helper.FormParams();
    for (int i = 0; i < formParams->Count(); ++i) expected.SetNamedRessource(formParams->GetNames(i), formParams->GetData(i));
    TXStringList* queryParams = helper.URLParams();
    for (int i = 0; i < queryParams->Count(); ++i) expected.SetValues(queryParams->Names(i), queryParams->ValueFromIndex(i));
    ASSERT_EQ(listed(helper.Params()), listed(&expected)) << "query " << query << " form " << form << " cookie " << cookie;

    // The query's items without the empty ones, in order.
    TXStringList split;
    SplitURLParams(query, &split, 0);
    split.RemoveEmptyStrings();
    ASSERT_EQ(queryParams->Text(), split.Text()) << query;

    // The form's fields: a later value replaces the first entry of its name.
    TStringRessourceList fields;
    TXStringList items;
    SplitURLParams(form, &items, 0);
    for (int i = 0; i < items.Count(); ++i)
      if (items.Get(i).find(u'=') != String::npos) fields.SetNamedRessource(items.Names(i), UTF8Encode(items.ValueFromIndex(i)));
    ASSERT_EQ(listed(formParams), listed(&fields)) << form;

    // Cookie pairs set in order, as SetValue sets them.
    std::vector<std::pair<String, String>> cookiePairs;
    for (int i = 0; i < split.Count(); ++i) cookiePairs.emplace_back(split.Names(i), split.ValueFromIndex(i));
    TXStringList bySetValue, inOrder;
    for (const auto& [name, value] : cookiePairs) bySetValue.SetValue(name, value);
    SetValuesInOrder(&inOrder, cookiePairs);
    ASSERT_EQ(inOrder.Text(), bySetValue.Text()) << query;
  }
}

TEST(StripContentHeaders, TakesBothLines) {
  RawByteString ct, cd;
  EXPECT_EQ(StripContentHeaders("Content-Type: text/plain\r\nContent-Disposition: inline\r\nbody", ct, cd), "body");
  EXPECT_EQ(ct, "text/plain");
  EXPECT_EQ(cd, "inline");
  EXPECT_EQ(StripContentHeaders("content-type: x\r\nbody", ct, cd), "content-type: x\r\nbody");
  EXPECT_EQ(ct, "");
  EXPECT_EQ(StripContentHeaders("Content-Type", ct, cd), "");
}

TEST(TCookie, HeaderLine) {
  TCookie plain;
  plain.Name = u"s";
  plain.Value = u"1";
  EXPECT_EQ(plain.GetHeaderValue(), "Set-Cookie: s=1; Version=1\r\n");

  TCookie full;
  full.Name = u"a b";
  full.Value = u"x;y";
  full.HttpOnly = true;
  full.Secure = true;
  full.SameSite = cssLax;
  full.Comment = u"c=d";
  full.Domain = u"ex.org\r\nX-Injected: 1";
  full.Path = u"/p\n";
  EXPECT_EQ(full.GetHeaderValue(),
            "Set-Cookie: a+b=x%3By; HttpOnly; Secure; SameSite=Lax; Comment=c%3Dd; Domain=ex.orgX-Injected: 1; "
            "Path=/p; Version=1\r\n");

  TCookie expiring;
  expiring.Name = u"e";
  expiring.SameSite = cssStrict;
  expiring.MaxAgeInSecond = 0;
  const RawByteString line = expiring.GetHeaderValue();
  EXPECT_TRUE(line.starts_with("Set-Cookie: e=; SameSite=Strict; Expires=")) << line;
  EXPECT_TRUE(line.ends_with(" GMT; Version=1\r\n")) << line;
}

TEST(THTTPReply, CookiesByProperty) {
  THTTPReply reply;
  reply.SetCookieDomain(u"ex.org");
  auto* first = new TCookie();
  first->Name = u"LANG";
  first->Value = u"en";
  reply.AddCookie(first);
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"Cookies.lang", Variant(String(u"fr"))));
  ASSERT_EQ(reply.Cookies()->Count(), 1);
  auto* cookie = static_cast<TCookie*>(reply.Cookies()->Items(0));
  EXPECT_EQ(cookie->Name, u"lang");
  EXPECT_EQ(cookie->Value, u"fr");
  EXPECT_EQ(cookie->Path, u"/");
  EXPECT_EQ(cookie->Domain, u"ex.org");
  EXPECT_EQ(cookie->MaxAgeInSecond, 7776000);
  EXPECT_FALSE(reply.SetPropertyAsVariant(u"cookies.x", Variant(String(u"1"))));
  reply.SetContentDisposition(U("attachment; filename=\"é\""));
  EXPECT_EQ(reply.ContentDispositionUTF8(), "attachment; filename=\"\xC3\xA9\"");
  EXPECT_EQ(reply.StatusCode(), 0);
}

TEST(THTTPFields, GrowthAndAccess) {
  THTTPFields fields;
  const int capacities[] = {4, 4, 4, 4, 12};
  for (int i = 0; i < 5; ++i) {
    fields.Add("N" + std::to_string(i), "v");
    EXPECT_EQ(fields.Capacity(), capacities[i]);
  }
  fields.SetFieldValue("n1", "changed");
  fields.SetFieldValue("new", "added");
  EXPECT_EQ(fields.GetFieldValueAt(1), "changed");
  EXPECT_EQ(fields.GetFieldName(5), "new");
  EXPECT_EQ(fields.GetFieldValueAt(-1), "");
  EXPECT_EQ(fields.IndexOfName("N4"), 4);
  TXStringList lines;
  fields.AddToStrings(&lines);
  EXPECT_EQ(lines.Strings(1), u"N1=changed");
  fields.Clear();
  EXPECT_EQ(fields.Count(), 0);
  EXPECT_EQ(fields.Capacity(), 12);
}

TEST(HTTPDate, EnglishNamesAndZoneOfTheDate) {
  EXPECT_EQ(HTTPDateText(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 999)), u"Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(EncodeDate(2024, 2, 29)), "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(UnixToDateTime(-2209226400)), "Fri, 29 Dec 1899 06:00:00 GMT");  // before the dates' epoch
  const TDateTime summer = EncodeDate(2024, 7, 1) + EncodeTime(12, 0, 0, 0);
  EXPECT_EQ(LocalToGMT(summer), LocalTimeToUniversal(summer));
  EXPECT_EQ(HTTPDateFromLocal(summer), HTTPDate(LocalTimeToUniversal(summer)));
}

}  // namespace
}  // namespace vt
