// Property access by dotted name: the listings, reading and writing each kind, reaching into string
// lists and resource lists, and what is refused.
#include <gtest/gtest.h>

#include "Libraries/Strings.h"
#include "Libraries/UQVNProperties.h"
#include "Libraries/UResList.h"
#include "platform/rtl/TypInfo.h"

namespace vt {
namespace {

// Registered as the Enumeration kind, which the publisher neither lists nor exchanges: reading
// Mode gives an empty Variant, and writing it returns false.
enum class TTestMode : uint8_t { Plain, Secure };

// An owner with one published property of each kind the publisher knows, and some it does not.
class TPublishedRequest : public TObject {
  VT_CLASS_PUBLISHED(TPublishedRequest, TObject)
 public:
  // The entries cover the naming cases of a listing. "no value line" has no '=' and so no name to
  // list, the second resource has an empty name, and the third has a name that itself ends in
  // _DATA.
  TPublishedRequest() {
    FHeaders.Add(u"Accept=text/html");
    FHeaders.Add(u"Host=example.org");
    FHeaders.Add(u"no value line");
    // The last two bytes are one UTF-8 character, so this resource reads as four characters as
    // text and as five through the ".data" name.
    FFiles.AddNamedRessource(u"report", "caf\xC3\xA9");
    FFiles.AddNamedRessource(u"", "anonymous");
    // 0x89 cannot start a UTF-8 sequence. The comma text of Files therefore shows U+FFFD in its
    // place, while a read as bytes gives U+0089.
    FFiles.AddNamedRessource(u"logo_DATA", RawByteString("\x89PNG", 4));
  }
  const String& Name() const { return FName; }
  void SetName(const String& v) { FName = v; }
  String Code() const { return FCode; }
  void SetCode(const String& v) { FCode = v; }
  const RawByteString& Raw() const { return FRaw; }
  void SetRaw(const RawByteString& v) { FRaw = v; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  int64_t Size() const { return FSize; }
  void SetSize(int64_t v) { FSize = v; }
  TTestMode Mode() const { return FMode; }
  void SetMode(TTestMode v) { FMode = v; }
  double Ratio() const { return FRatio; }
  void SetRatio(double v) { FRatio = v; }
  // The list is a mutable member, so this const getter can hand out a pointer through which the
  // list is changed. The publisher relies on that to write Headers and Files, which have no
  // setter.
  TXStringList* Headers() const { return &FHeaders; }
  TStringRessourceList* Files() const { return &FFiles; }
  TObject* Child() const { return FChild; }
  void SetChild(TObject* v) { FChild = v; }
  const String& Secret() const { return FSecret; }

  String FSecret = u"s";
  // Public because the property has no getter, so the test has to look at the field itself to see
  // what was written.
  String FWriteOnly;
  void SetWriteOnly(const String& v) { FWriteOnly = v; }

 private:
  String FName = u"index";
  String FCode = u"GET";
  RawByteString FRaw = "\xE9t\xE9";
  int32_t FPort = 80;
  int64_t FSize = 0;
  TTestMode FMode = TTestMode::Plain;
  double FRatio = 0;
  mutable TXStringList FHeaders;
  mutable TStringRessourceList FFiles;
  // Null unless SetChild is called. The class has no destructor that frees it, so an object stored
  // here remains the caller's to free.
  TObject* FChild = nullptr;
};

VT_IMPLEMENT_CLASS_PUBLISHED(TPublishedRequest, TObject)
const TPropertyTable* TPublishedRequest::PublishedProperties() {
  // Built once, at the first call, and shared by all instances. The entries hold member pointers,
  // not values, so one table serves every owner. Listings come out in the order of registration,
  // which makes the order of these calls part of what the tests expect.
  static const TPropertyTable table = TPropertyTable::Of<TPublishedRequest>([](auto& p) {
    using R = TPublishedRequest;
    p.Text(u"Name", &R::Name, &R::SetName);
    p.ShortString(u"Code", &R::Code, &R::SetCode);
    p.Bytes(u"Raw", &R::Raw, &R::SetRaw);
    p.Integer(u"Port", &R::Port, &R::SetPort);
    p.Int64(u"Size", &R::Size, &R::SetSize);
    p.Enumeration(u"Mode", &R::Mode, &R::SetMode);
    p.Float(u"Ratio", &R::Ratio, &R::SetRatio);
    // The parameter p has a deduced type, so the word template is needed for the '<' to be parsed
    // as a template argument list. The null setter makes the property getter-only.
    p.template Object<TXStringList>(u"Headers", &R::Headers, nullptr);
    p.template Object<TStringRessourceList>(u"Files", &R::Files, nullptr);
    // Has both a getter and a setter, yet is still refused both ways: what counts is the object's
    // class, and a plain TObject has no text form.
    p.template Object<TObject>(u"Child", &R::Child, &R::SetChild);
    p.Text(u"Secret", &R::Secret, nullptr);
    p.Text(u"WriteOnly", nullptr, &R::SetWriteOnly);
  });
  return &table;
}

// Copies the lines into a vector so that one comparison checks content, count and order together.
std::vector<String> Lines(const TStrings& list) {
  std::vector<String> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

TEST(TQVNPropertiesPublisher, ListsReadableAndWritableProperties) {
  TPublishedRequest owner;
  TQVNPropertiesPublisher publisher(&owner, {ppmRead, ppmWrite});
  TXStringList readable, writable;
  publisher.CollectReadableProperties(&readable);
  publisher.CollectWriteableProperties(&writable);
  // An object property is listed whole first, then by its parts. Each named resource gives two
  // names, the plain one for text and the one with ".data" for bytes; the unnamed resource gives
  // none. Numbers, the enumeration and Child are left out.
  EXPECT_EQ(Lines(readable), (std::vector<String>{u"Name", u"Code", u"Raw", u"Headers", u"Headers.Accept",
                                                  u"Headers.Host", u"Files", u"Files.report", u"Files.report.data",
                                                  u"Files.logo_DATA", u"Files.logo_DATA.data", u"Secret"}));
  // This listing is narrower than what can be written: Port, Size, Headers and Files are absent
  // here, although SetPropertyAsVariant accepts all four.
  EXPECT_EQ(Lines(writable), (std::vector<String>{u"Name", u"Code", u"Raw", u"WriteOnly"}));
}

// Without ppmRead nothing is listed and every read raises with the name asked for.
TEST(TQVNPropertiesPublisher, WriteOnlyPublisherRefusesReading) {
  TPublishedRequest owner;
  TQVNPropertiesPublisher publisher(&owner, {ppmWrite});
  TXStringList readable;
  publisher.CollectReadableProperties(&readable);
  EXPECT_EQ(readable.Count(), 0);
  try {
    publisher.GetPropertyAsVariant(u"Headers.Accept");
    ADD_FAILURE() << "no error";
  } catch (const EQVNPropertiesNotReadableException& e) {
    EXPECT_EQ(e.Message, u"Property \"Headers.Accept\" is not readable.");
    // Carried to another thread, it is raised again as its own class.
    const std::shared_ptr<const Exception> carried = e.Clone();
    EXPECT_THROW(carried->Rethrow(), EQVNPropertiesNotReadableException);
  }
  // Writing does not depend on ppmRead. The "x" stored here is also the value that the last check
  // of this test expects to find unchanged.
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Name", Variant(String(u"x"))));

  TQVNPropertiesPublisher readOnly(&owner, {ppmRead});
  TXStringList writable;
  readOnly.CollectWriteableProperties(&writable);
  EXPECT_EQ(writable.Count(), 0);
  // A refused write returns false, whereas a refused read raises, so callers must check the
  // result.
  EXPECT_FALSE(readOnly.SetPropertyAsVariant(u"Name", Variant(String(u"y"))));
  EXPECT_EQ(owner.Name(), u"x");
}

TEST(TQVNPropertiesPublisher, ReadsByDottedName) {
  TPublishedRequest owner;
  TQVNPropertiesPublisher publisher(&owner, {ppmRead});
  struct Case {
    const char* what;
    String name;
    Variant value;
  };
  // Two kinds of nothing are kept apart: a missing line of a string list gives an empty string,
  // while an unknown or unsupported property gives an empty Variant. In "Files.report.x.DATA" the
  // middle part has no effect; the result is the bytes of report.
  const Case cases[] = {
      {"text", u"name", Variant(String(u"index"))},
      {"short string", u"Code", Variant(String(u"GET"))},
      {"byte string, one character per byte", u"Raw", Variant(String(u"\u00E9t\u00E9"))},
      {"string list", u"Headers", Variant(String(u"Accept=text/html,Host=example.org,\"no value line\""))},
      {"string list line", u"Headers.Accept", Variant(String(u"text/html"))},
      {"string list, missing line", u"Headers.Cookie", Variant(String())},
      {"resources", u"Files", Variant(String(u"report=caf\u00E9,=anonymous,logo_DATA=\uFFFDPNG"))},
      {"resource as UTF-8", u"Files.report", Variant(String(u"caf\u00E9"))},
      {"resource bytes", u"Files.report.data", Variant(String(u"caf\u00C3\u00A9"))},
      {"resource bytes, any case", u"Files.report.x.DATA", Variant(String(u"caf\u00C3\u00A9"))},
      {"resource named _DATA", u"Files.logo_DATA", Variant(String(u"\u0089PNG"))},
      {"getter only", u"Secret", Variant(String(u"s"))},
      {"integer", u"Port", Variant()},
      {"64-bit integer", u"Size", Variant()},
      {"enumeration", u"Mode", Variant()},
      {"float", u"Ratio", Variant()},
      {"other object", u"Child", Variant()},
      {"text with a sub", u"Name.x", Variant()},
      {"setter only", u"WriteOnly", Variant()},
      {"unknown", u"Missing", Variant()},
  };
  for (const auto& c : cases) {
    const Variant got = publisher.GetPropertyAsVariant(c.name);
    // The type is compared besides the text, so an empty string and an empty Variant count as
    // different results.
    EXPECT_EQ(got.VType(), c.value.VType()) << c.what;
    EXPECT_EQ(VarToStr(got), VarToStr(c.value)) << c.what;
  }
}

TEST(TQVNPropertiesPublisher, WritesByDottedName) {
  TPublishedRequest owner;
  TQVNPropertiesPublisher publisher(&owner, {ppmRead, ppmWrite});
  // The value is converted to the property's type, here from the integer 42 to its text.
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Name", Variant(int32_t{42})));
  EXPECT_EQ(owner.Name(), u"42");
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Code", Variant(String(u"POST"))));
  EXPECT_EQ(owner.Code(), u"POST");
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Raw", Variant(String(u"\u00E9\u0141"))));
  EXPECT_EQ(owner.Raw(), RawByteString("\xE9\x41"));  // the low 8 bits of each unit
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Port", Variant(String(u"8080"))));
  EXPECT_EQ(owner.Port(), 8080);
  EXPECT_EQ(publisher.GetPropertyAsVariant(u"Port"), Variant());  // written, never read
  // Five billion does not fit in 32 bits but is exact in a double, so a pass through a 32-bit
  // integer would show up here.
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Size", Variant(5000000000.0)));
  EXPECT_EQ(owner.Size(), 5000000000);
  // A value that cannot be converted raises, unlike a property that cannot be written, which
  // returns false.
  EXPECT_THROW(publisher.SetPropertyAsVariant(u"Port", Variant(String(u"abc"))), EVariantError);

  // A getter-only list is changed in place, by line or whole.
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Headers.Accept", Variant(String(u"application/json"))));
  EXPECT_EQ(owner.Headers()->Values(u"Accept"), u"application/json");
  // Still three lines: the Accept line was replaced, not appended.
  EXPECT_EQ(owner.Headers()->Count(), 3);
  // Taken after the change to Accept, so the text written back carries the new value. The line
  // with spaces is quoted in it and must return as one line.
  const Variant whole = publisher.GetPropertyAsVariant(u"Headers");
  owner.Headers()->Clear();
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Headers", whole));
  EXPECT_EQ(Lines(*owner.Headers()),
            (std::vector<String>{u"Accept=application/json", u"Host=example.org", u"no value line"}));

  // Resources: a value stored as UTF-8, data as ANSI bytes, or the whole list from comma text.
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Files.report", Variant(String(u"\u00E9t\u00E9"))));
  EXPECT_EQ(owner.Files()->DataFromName(u"report"), "\xC3\xA9t\xC3\xA9");
  // The Euro sign becomes the single ANSI byte 0x80. No resource is named "logo" yet, so the write
  // adds one beside "logo_DATA".
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Files.logo.DATA", Variant(String(u"\u20AC1"))));
  // The literal is split because a hex escape takes every hex digit that follows; joined, the 1
  // would become part of it.
  EXPECT_EQ(owner.Files()->DataFromName(u"logo"), "\x80" "1");
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"Files", Variant(String(u"a=\u00E9,b=2"))));
  // Only the two new entries remain, so writing the whole list replaces the earlier resources
  // instead of merging with them.
  ASSERT_EQ(owner.Files()->Count(), 2);
  EXPECT_EQ(owner.Files()->DataFromName(u"a"), "\xC3\xA9");
  EXPECT_EQ(publisher.GetPropertyAsVariant(u"Files"), Variant(String(u"a=\u00E9,b=2")));

  struct Refused {
    const char* what;
    String name;
  };
  const Refused refused[] = {
      {"getter only text", u"Secret"},   {"enumeration", u"Mode"}, {"float", u"Ratio"},
      {"other object", u"Child"},        {"text with a sub", u"Name.x"}, {"integer with a sub", u"Port.x"},
      {"unknown", u"Missing"},
  };
  // The integer 1 converts readily to text or a number, so a refusal here comes from the property
  // or its name, not from the value.
  for (const auto& r : refused) EXPECT_FALSE(publisher.SetPropertyAsVariant(r.name, Variant(int32_t{1}))) << r.what;
  EXPECT_EQ(owner.Secret(), u"s");
  EXPECT_TRUE(publisher.SetPropertyAsVariant(u"WriteOnly", Variant(String(u"w"))));
  EXPECT_EQ(owner.FWriteOnly, u"w");
}

}  // namespace
}  // namespace vt
