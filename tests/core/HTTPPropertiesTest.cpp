// The published properties of the HTTP request helper, the reply and the cookie, read and written
// by name: the listings in declaration order, list items by dotted name, what each class lets a
// caller write, and the reply's cookie names beside its publisher.
#include <gtest/gtest.h>

#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UHTTPUtils.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Copies the list into a vector so that one EXPECT_EQ checks count, order and spelling together,
// and a failure prints both listings.
std::vector<String> Lines(TStrings& list) {
  std::vector<String> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

// The cookie, the form field and the two query items all have different names, so none replaces
// another when they are merged into Params and the origin of each entry stays visible.
THTTPRequest SampleRequest() {
  THTTPRequest r;
  r.Parse("POST /f%C3%A9?q=1&lang=fr HTTP/1.1\r\nHost: ex.org\r\nUser-Agent: Moz+1\r\nCookie: sid=42\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n");
  // Set after Parse, which clears the body with the rest of the record; assigned earlier, it would
  // be lost.
  r.FContentData = "name=caf\xC3\xA9";
  return r;
}

TEST(HTTPRequestProperties, ListsEveryPublishedPropertyWithTheListItems) {
  THTTPRequestHelper helper(SampleRequest());
  TXStringList readable;
  helper.CollectReadableProperties(&readable);
  // Params shows its merge order: the cookie sid, then the form's name, then the query's q and
  // lang. Items of FormParams and Params appear twice, plain for the text and with .data for the
  // bytes, while Cookies and URLParams items appear once. PrivateParams is still empty, so it adds
  // only its own name.
  EXPECT_EQ(Lines(readable),
            (std::vector<String>{u"URL", u"FileName", u"Host", u"RemoteAddr", u"Method", u"UserAgent", u"Referrer",
                                 u"Referer", u"Origin", u"ContentType", u"ContentData", u"Cookies", u"Cookies.sid",
                                 u"URLParams", u"URLParams.q", u"URLParams.lang", u"FormParams", u"FormParams.name",
                                 u"FormParams.name.data", u"Params", u"Params.sid", u"Params.sid.data",
                                 u"Params.name", u"Params.name.data", u"Params.q", u"Params.q.data", u"Params.lang",
                                 u"Params.lang.data", u"PrivateParams", u"CSRF"}));
  // Only CSRF has a setter; the lists are changed in place through their getters.
  TXStringList writable;
  helper.CollectWriteableProperties(&writable);
  // This listing is narrower than what can be set: a dotted name such as URLParams.q is accepted
  // by SetPropertyAsVariant without being listed here.
  EXPECT_EQ(Lines(writable), std::vector<String>{u"CSRF"});
}

TEST(HTTPRequestProperties, ReadsAndWritesByDottedName) {
  THTTPRequestHelper helper(SampleRequest());
  struct Case {
    const char16_t* name;
    String expected;
  };
  // The lower-case url also checks that names match without regard to case. UserAgent goes through
  // URL decoding, so the '+' of Moz+1 reads as a blank.
  const Case reads[] = {
      {u"url", U("/fé?q=1&lang=fr")},
      {u"FileName", U("/fé")},
      {u"Host", u"ex.org"},
      {u"Method", u"POST"},
      {u"UserAgent", u"Moz 1"},
      {u"ContentType", u"application/x-www-form-urlencoded"},
      {u"ContentData", u"name=caf\u00C3\u00A9"},  // one character per byte
      {u"Cookies", u"sid=42"},
      {u"Cookies.sid", u"42"},
      {u"URLParams.lang", u"fr"},
      {u"FormParams.name", U("café")},            // decoded from UTF-8
      {u"FormParams.name.data", u"caf\u00C3\u00A9"},  // the bytes
      {u"Params.q", u"1"},
  };
  for (const Case& c : reads) EXPECT_EQ(helper.GetPropertyAsVariant(c.name).AsString(), c.expected) << ToUTF8(c.name);
  // An unknown name gives an empty Variant, not an error.
  EXPECT_TRUE(helper.GetPropertyAsVariant(u"Nothing").IsEmpty());

  // CSRF holds bytes, one per character: U+00E9 is stored as the single byte E9, not as the UTF-8
  // pair C3 A9.
  EXPECT_TRUE(helper.SetPropertyAsVariant(u"CSRF", Variant(String(u"t\u00E9"))));
  EXPECT_EQ(helper.CSRF(), "t\xE9");
  // PrivateParams starts empty, so this write has to add the item; the URLParams.q write below
  // replaces an existing value, 1 by 2.
  EXPECT_TRUE(helper.SetPropertyAsVariant(u"PrivateParams.user", Variant(String(U("Zoé")))));
  EXPECT_EQ(helper.PrivateParams()->GetValues(u"user"), U("Zoé"));
  EXPECT_TRUE(helper.SetPropertyAsVariant(u"URLParams.q", Variant(String(u"2"))));
  EXPECT_EQ(helper.URLParams()->Values(u"q"), u"2");
  EXPECT_FALSE(helper.SetPropertyAsVariant(u"Host", Variant(String(u"evil.org"))));  // no setter
  EXPECT_EQ(helper.Host(), u"ex.org");
  EXPECT_EQ(helper.Properties()->Owner(), &helper);
}

TEST(HTTPReplyProperties, PublishesFourPropertiesAndKeepsTheCookieNames) {
  THTTPReply reply;
  TXStringList readable;
  reply.CollectReadableProperties(&readable);
  // StatusCode is published as well but missing here, since this listing holds only what can be
  // read by name.
  EXPECT_EQ(Lines(readable), (std::vector<String>{u"ContentType", u"ContentDisposition", u"AdditionalHeader"}));

  // The text "404" is converted to the property's integer type.
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"StatusCode", Variant(String(u"404"))));
  EXPECT_EQ(reply.StatusCode(), 404);
  EXPECT_TRUE(reply.GetPropertyAsVariant(u"StatusCode").IsEmpty());  // integers are written, not read
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"ContentType", Variant(String(u"text/html"))));
  EXPECT_EQ(reply.ContentType(), "text/html");
  // Unlike CSRF on the request helper, this text is stored as UTF-8, so é becomes two bytes and
  // reads back unchanged.
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"ContentDisposition", Variant(String(U("inline; filename=é")))));
  EXPECT_EQ(reply.ContentDispositionUTF8(), "inline; filename=\xC3\xA9");
  EXPECT_EQ(reply.GetPropertyAsVariant(u"ContentDisposition").AsString(), U("inline; filename=é"));
  EXPECT_FALSE(reply.SetPropertyAsVariant(u"Expire", Variant(int32_t{5})));  // public, not published
  // Cookies is not in the listing above, yet a name after "Cookies." sets the cookie so called,
  // adding it when there is none. The prefix itself is case-sensitive.
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"Cookies.lang", Variant(String(u"fr"))));
  ASSERT_NE(reply.Cookies(), nullptr);
  EXPECT_EQ(static_cast<TCookie*>(reply.Cookies()->Items(0))->Value, u"fr");
}

TEST(CookieProperties, FieldsAreThePublishedProperties) {
  std::vector<String> names;
  for (const TPropInfo* p : GetPropList(TCookie::StaticClass())) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<String>{u"Name", u"Value", u"Path", u"Domain", u"Comment", u"MaxAgeInSecond",
                                        u"HttpOnly", u"Secure", u"SameSite"}));
  TCookie cookie;
  // GetPropInfo finds Value from the lower-case name, too.
  SetStrProp(&cookie, GetPropInfo(&cookie, u"value"), u"v");
  // Enumerations and booleans both go through the ordinal accessor, with 1 standing for true.
  SetOrdProp(&cookie, GetPropInfo(&cookie, u"SameSite"), cssLax);
  SetOrdProp(&cookie, GetPropInfo(&cookie, u"HttpOnly"), 1);
  EXPECT_EQ(cookie.Value, u"v");
  EXPECT_EQ(cookie.SameSite, cssLax);
  EXPECT_TRUE(cookie.HttpOnly);
  // Never assigned here, so -1 is the default and means no expiry: the header line then has no
  // Expires, whereas 0 does write one.
  EXPECT_EQ(GetOrdProp(&cookie, GetPropInfo(&cookie, u"MaxAgeInSecond")), -1);
}

}  // namespace
}  // namespace vt
