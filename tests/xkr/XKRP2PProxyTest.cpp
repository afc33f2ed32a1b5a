// The remote database proxy's wire formats: both packets, the version number, the compression
// table, the row stream (header, rows, batches, end mark), the error payload, the parameter format
// and the query request data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <cstring>

#include "Libraries/UCompressor.h"
#include "Libraries/XClasses.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"

namespace vt {
namespace {

// Returns the packet's wire form as raw bytes. Writer and packet know nothing of files here: both
// work on a string stream, so the tests can compare or alter single bytes before handing them to
// Load.
template <class T>
RawByteString Save(T& packet) {
  TStringStream stream;
  {
    // The writer collects bytes in a 4096-byte buffer, so it lives in a scope of its own: it must
    // be gone before DataString is read, or the tail of the packet could still be in the buffer.
    TBinaryWriter writer(&stream, 4096);
    packet.WriteToFiler(&writer);
  }
  return stream.DataString();
}

// Fills an existing packet from bytes. Nothing is caught here, so a refused version reaches the
// caller as the exception that the EXPECT_THROW lines look for.
template <class T>
void Load(T& packet, const RawByteString& bytes) {
  TStringStream stream(bytes);
  TBinaryReader reader(&stream, 4096);
  packet.ReadFromFiler(&reader);
}

TEST(XKRP2PPackets, RequestRoundTripAndVersionMark) {
  for (const RawByteString& name : {RawByteString(), RawByteString("qryOrders")}) {
    TPOXKRRequest out;
    EXPECT_FALSE(out.SynchronizeExecution());
    out.SetConnexionID(0x1122334455667788ULL);
    // Both ids have to survive as unsigned 64-bit values; this one is above the largest signed
    // 64-bit integer, so a signed or narrowed road would show.
    out.SetQueryID(0xFFFFFFFFFFFFFFF0ULL);
    out.SetQueryIter(-7);
    out.SetQueryName(name);
    out.SetRequest("OpenQuery");
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once. The visible text is 8 bytes long, so the ninth is the literal's own terminating zero:
    // the data both starts and ends with a zero.
    out.SetData(RawByteString("\x00\xFF\x01 data", 9));
    const RawByteString bytes = Save(out);
    TPOXKRRequest in;
    Load(in, bytes);
    EXPECT_EQ(in.ConnexionID(), out.ConnexionID());
    EXPECT_EQ(in.QueryID(), out.QueryID());
    EXPECT_EQ(in.QueryIter(), -7);
    EXPECT_EQ(in.QueryName(), name);
    EXPECT_EQ(in.Request(), "OpenQuery");
    EXPECT_EQ(in.Data(), out.Data());
    // The base writes its version 0 and "Synchronize" (tags 02 00, 08 false); then this
    // packet's own version mark as a one-byte integer.
    ASSERT_GE(bytes.size(), 5u);
    // The mark depends on the content: with an empty query name the fifth byte is 00, with
    // "qryOrders" it is 01. The length 4 is given because the expected prefix holds a zero byte.
    EXPECT_EQ(bytes.substr(0, 5), RawByteString("\x02\x00\x08\x02", 4) + (name.empty() ? '\x00' : '\x01'));
  }
}

TEST(XKRP2PPackets, ReplyRoundTripAndRefusedVersions) {
  TPOXKRReply out;
  EXPECT_FALSE(out.SynchronizeExecution());
  out.SetConnexionID(42);
  out.SetQueryID(7);
  out.SetQueryIter(2147483647);
  out.SetReply("QueryData");
  // 300 bytes are more than a length of one byte can state, and FF is a byte that text handling
  // would be likely to change.
  out.SetData(RawByteString(300, '\xFF'));
  const RawByteString bytes = Save(out);
  TPOXKRReply in;
  Load(in, bytes);
  EXPECT_EQ(in.ConnexionID(), 42u);
  EXPECT_EQ(in.QueryID(), 7u);
  EXPECT_EQ(in.QueryIter(), 2147483647);
  EXPECT_EQ(in.Reply(), "QueryData");
  EXPECT_EQ(in.Data(), out.Data());

  RawByteString v1 = bytes;
  v1[4] = '\x01';  // the reply's own version mark
  TPOXKRReply bad;
  EXPECT_THROW(Load(bad, v1), EFilerException);
  // A request of version 2 is refused too.
  TPOXKRRequest req;
  RawByteString r = Save(req);
  // Index 4 is the same place as in the reply, after the base's version and its Synchronize flag.
  // The request knows marks 0 and 1, so 2 is the first one refused.
  r[4] = '\x02';
  EXPECT_THROW(Load(req, r), EFilerException);
}

TEST(XKRP2PPackets, RequestGoesToTheHandlerAndRepliesWithHandleZeroAreStored) {
  RawByteString seen;
  // The handler keeps a reference to the local string, so it has to be taken down before the test
  // returns; that is done right after the one request has run.
  SetXKRRequestHandler([&](TPOXKRRequest* r) { seen = r->Request() + "/" + r->Data(); });
  auto* req = new TPOXKRRequest;
  req->SetRequest("ServerVersion");
  req->SetData("x");
  req->Execute();  // frees it
  SetXKRRequestHandler(nullptr);
  EXPECT_EQ(seen, "ServerVersion/x");

  // This reply and the next are given no connection id, which makes them replies with handle zero:
  // their data goes to the last known version and alias list that are read at the end.
  auto* v = new TPOXKRReply;
  v->SetReply("ServerVersion");
  v->SetData("v3.00");
  v->Execute();
  auto* a = new TPOXKRReply;
  a->SetReply("XKRAliases");
  a->SetData("A=B");
  a->Execute();
  // A handle that names no live connection: dropped.
  auto* other = new TPOXKRReply;
  // Executed after the stored "v3.00" on purpose: if this reply were taken like the two before it,
  // the version read below would be "v9.99".
  other->SetConnexionID(0xFFFFFFFFFFFFULL);
  other->SetReply("ServerVersion");
  other->SetData("v9.99");
  other->Execute();
  EXPECT_EQ(LastXKRServerVersion(), u"v3.00");
  EXPECT_EQ(LastXKRAliases(), "A=B");
  // Only the reply and the route request are rebuilt from the wire; requests only on a service.
  EXPECT_NE(GetClass(u"TPOXKRReply"), nullptr);
  EXPECT_NE(GetClass(u"TPOXKRStaticRouteRequest"), nullptr);
  EXPECT_EQ(GetClass(u"TPOXKRRequest"), nullptr);
}

TEST(XKRP2PVersion, NumbersAndRefusals) {
  // The number is major * 256 + minor, so "v2.20" gives 2 * 256 + 20 = 532 and "v3.00" gives 768.
  // Text after the two minor digits is ignored, as the entry with an alias list behind the version
  // shows.
  const std::pair<const char*, int> good[] = {{"v1.04", 260}, {"v2.00", 512}, {"v2.20", 532},
                                              {"v2.60", 572}, {"v3.00", 768}, {"v3.00ALIAS,X=1", 768}};
  for (const auto& [text, number] : good) EXPECT_EQ(P2PProxyVersionNumber(text), number) << text;
  // "v3.01" is well formed but would be 769, beyond the newest number accepted. The others break
  // the form: a capital V, a one-digit minor part, a comma for the dot, letters for digits, or
  // nothing at all.
  for (const char* text : {"v3.01", "x3.00", "v3", "v3.x", "v.00", "", "V2.00", "v2.0", "v2,00", "va.bc"}) {
    // Caught by hand rather than with EXPECT_THROW, so that the message can be compared as well;
    // ADD_FAILURE is reached only when the call returns without raising.
    try {
      P2PProxyVersionNumber(text);
      ADD_FAILURE() << text;
    } catch (const EXKRP2PException& e) {
      EXPECT_EQ(e.Message, u"Incompatible P2PProxy version.") << text;
    }
  }
}

// Names count in either letter case. An empty value leaves the choice to the version, and so does
// the word "Fast": at 531 it gives p2pcFast, at 532 p2pcSynLZ. Only "legacy" still obtains
// p2pcFast at 768.
TEST(XKRP2PVersion, CompressionTable) {
  struct Case {
    const char16_t* value;
    int version;
    TP2PCompression expected;
  } cases[] = {
      {u"High", 768, p2pcHigh},   {u"none", 768, p2pcNone},   {u"legacy", 768, p2pcFast},
      {u"", 768, p2pcSynLZ},      {u"synlz", 768, p2pcSynLZ}, {u"High", 512, p2pcHigh},
      {u"NONE", 512, p2pcNone},   {u"legacy", 512, p2pcFast}, {u"", 512, p2pcFast},
      {u"SynLZ", 512, p2pcSynLZ}, {u"Fast", 531, p2pcFast},   {u"Fast", 532, p2pcSynLZ},
  };
  for (const Case& c : cases)
    EXPECT_EQ(P2PProxyCompression(c.value, c.version), c.expected) << UTF8Encode(c.value) << c.version;
}

// A field of the row tests: fixed name, type and value.
class TTestField : public TXKRField {
 public:
  TTestField(String name, TXKRFieldType type, RawByteString blob = {})
      : FName(std::move(name)), FType(type), FBlob(std::move(blob)) {}
  TXKRFieldType DataType() override {
    // Plays a field whose type cannot be read. The header builder has to get over the exception
    // and write the column as a string, which is the "broken=1" expected below.
    if (FType == XKRftUnknown && FName == u"broken") throw Exception("unreadable");
    return FType;
  }
  String FieldName() override { return FName; }
  bool IsNull() override { return false; }
  RawByteString AsBlobData() override { return FBlob; }
  int32_t AsInteger() override { return Value; }
  int32_t Value = 0;

 private:
  String FName;
  TXKRFieldType FType;
  RawByteString FBlob;
};

TEST(XKRP2PRowStream, HeaderBuildAndParse) {
  TTestField a(u"ID", XKRftInteger), b(u"NAME X", XKRftString), c(u"broken", XKRftUnknown),
      d(u"N64", XKRftInt64), e(u"a=b", XKRftBlob);
  // The items are name=type code, joined by commas. A name with a space gets its whole item
  // quoted, type code included, so the quotes have to come off before the item is split.
  const RawByteString header = BuildRowStreamHeader({&a, &b, &c, &d, &e});
  EXPECT_EQ(header, "ID=2,\"NAME X=1\",broken=1,N64=7,a=b=5");
  const auto cols = ParseRowStreamHeader(header);
  ASSERT_EQ(cols.size(), 5u);
  // The item "a=b=5" has to be split at its last equals sign; splitting at the first would give
  // the name "a" and the type "b=5".
  EXPECT_EQ(cols[4].Name, u"a=b");
  EXPECT_EQ(cols[4].DataType, XKRftBlob);
  EXPECT_EQ(cols[1].Name, u"NAME X");
  EXPECT_EQ(cols[1].DataType, XKRftString);
  EXPECT_EQ(cols[3].DataType, XKRftInt64);
  // Without fields the header is not empty but names one placeholder column of integer type.
  EXPECT_EQ(BuildRowStreamHeader({}), "no_data=2");

  // The type is a single digit from 0 to 7: 8 is one too high, and "22" is refused although 2
  // alone is valid. In "A=2,B=x" the good first item does not save the header.
  for (const char* bad : {"ID", "ID=8", "ID=", "A=2,B=x", "ID=22"}) {
    try {
      ParseRowStreamHeader(bad);
      ADD_FAILURE() << bad;
    } catch (const EXKRP2PException& e) {
      EXPECT_NE(UTF8Encode(e.Message).find("Invalid header item \""), std::string::npos) << bad;
    }
  }
}

// Rows of one blob field whose encoded row is exactly rowBytes long.
class TBlobRows : public IXKRRowSource {
 public:
  // A row spends 6 bytes besides its payload, so rowBytes must be at least 6; below that the
  // unsigned subtraction would wrap to a huge length. A 16-byte row carries 10 bytes of payload.
  TBlobRows(int rows, size_t rowBytes) : FRows(rows), FField(u"B", XKRftBlob, RawByteString(rowBytes - 6, 'r')) {}
  bool Eof() override { return FRow >= FRows; }
  void WriteRow(TStream* stream) override { WriteRowToStream(stream, {&FField}, xkrffUnicode, 0); }
  void Next() override { ++FRow; }

 private:
  int FRows;
  int FRow = 0;
  TTestField FField;
};

struct TBatchResult {
  std::vector<int> Rows;  // rows per batch
  std::vector<bool> Ended;
  std::vector<RawByteString> Blocks;
};

// Drains a source as a sender would, one fresh block per batch. WriteRowBatch adds to `sent`
// across the calls, so a batch's rows are the difference from the value before it, and maxRowCount
// limits the total, not the batch.
TBatchResult RunBatches(IXKRRowSource& source, uint32_t maxRowCount, size_t rowBytes) {
  TBatchResult r;
  uint32_t sent = 0;
  for (;;) {
    TStringStream block;
    const uint32_t before = sent;
    const bool ended = WriteRowBatch(&block, source, maxRowCount, sent);
    r.Rows.push_back(static_cast<int>(sent - before));
    r.Ended.push_back(ended);
    r.Blocks.push_back(block.DataString());
    // A block is nothing but whole rows, plus the 4 bytes of the end mark when the batch reports
    // the end.
    EXPECT_EQ(block.DataString().size(), (sent - before) * rowBytes + (ended ? 4 : 0));
    // The bound keeps a source that never reports its end from looping forever: the helper gives
    // up after 11 batches, and the comparison in the test then fails.
    if (ended || r.Rows.size() > 10) return r;
  }
}

TEST(XKRP2PRowStream, BatchesCloseAtTheSizeTheEndAndMaxRowCount) {
  // Row = 00, null flag 00, length 4 bytes, payload: 10,240 bytes in all.
  TBlobRows thirty(30, 10240);
  const TBatchResult r = RunBatches(thirty, 0, 10240);
  // The first block closes by size after 26 rows, 26 * 10,240 = 266,240 bytes, without an end
  // mark; the 4 rows left share the second block with the mark.
  EXPECT_EQ(r.Rows, (std::vector<int>{26, 4}));
  EXPECT_EQ(r.Ended, (std::vector<bool>{false, true}));
  EXPECT_EQ(r.Blocks[1].substr(r.Blocks[1].size() - 4), RawByteString(4, '\xFF'));
  // The length is stored low byte first: FA 27 00 00 is 0x27FA = 10,234, the row's 10,240 bytes
  // less the 6 in front of the payload.
  EXPECT_EQ(r.Blocks[0].substr(0, 6), RawByteString("\x00\x00\xFA\x27\x00\x00", 6));

  TBlobRows many(100, 16);
  // The source still has 90 rows when the limit of 10 is reached. One batch in the result means
  // that this batch reported the end itself, so no empty batch follows to say so.
  EXPECT_EQ(RunBatches(many, 10, 16).Rows, std::vector<int>{10});
  TBlobRows none(0, 16);
  const TBatchResult empty = RunBatches(none, 0, 16);
  EXPECT_EQ(empty.Blocks, std::vector<RawByteString>{RawByteString(4, '\xFF')});
}

TEST(XKRP2PErrors, PayloadIsClassMessageLineFeedAndJSONReport) {
  const RawByteString payload = ExceptionPayload(EXKRP2PException(u"Empty params é"));
  const size_t lf = payload.find('\n');
  ASSERT_NE(lf, std::string::npos);
  EXPECT_EQ(payload.substr(0, lf), "EXKRP2PException, Empty params \xC3\xA9");
  EXPECT_EQ(payload[lf + 1], '{');
  EXPECT_EQ(payload.back(), '}');
  // The search starts at the line feed, so the class name on the first line cannot satisfy it: the
  // JSON report has to name the class too.
  EXPECT_NE(payload.find("EXKRP2PException", lf), std::string::npos);
  EXPECT_EQ(String(EXKRP2PRemoteException(u"x").ClassName()), u"EXKRP2PRemoteException");
  // The remote exception must stay derived from XKR::EXKRRemoteException, so that handlers written
  // for that class catch it as well.
  EXPECT_THROW(throw EXKRP2PRemoteException(u"x"), XKR::EXKRRemoteException);
}

// A destination parameter that records what it was given.
class TRecordingParam : public TXKRParam {
 public:
  void SetAsString(const String& v) override { Got = u"S:" + v; }
  void SetAsInteger(int32_t v) override { Got = u"I:" + IntToStr(v); }
  void SetAsInt64(int64_t v) override { Got = u"L:" + IntToStr(v); }
  void SetAsFloat(double v) override { Got = u"F:" + FloatToStr(v); }
  void SetAsDateTime(TDateTime v) override { Got = u"D:" + FloatToStr(v); }
  void SetAsBlob(const RawByteString& v) override { Blob = v; Got = u"B"; }
  void SetAsCurrency(Currency v) override { Got = u"C:" + IntToStr(v.Value); }
  void SetNull() override { Got = u"null"; }
  String Got;
  RawByteString Blob;
};

TEST(XKRP2PRequestData, VersionsAndParametersRoundTrip) {
  struct Case {
    uint32_t maxRowCount;
    bool bypass;
    // The lowest version that can carry the request is chosen: 0 when neither option is set, 1 for
    // a row limit, 2 for the bypass flag. Version 2 carries both, so {5, true} must give back the
    // limit of 5 as well.
    int version;
  } cases[] = {{0, false, 0}, {10, false, 1}, {0, true, 2}, {5, true, 2}};
  for (const Case& c : cases) {
    const RawByteString data = BuildRequestData(u"select 1", {}, 100, c.maxRowCount, c.bypass);
    EXPECT_EQ(static_cast<uint8_t>(data[1]), c.version);  // tag 02, then the version byte
    TXKRRequestData rd;
    TXKRP2PParamList params;
    ParseRequestData(data, rd, params);
    EXPECT_EQ(rd.SQL, u"select 1");
    EXPECT_EQ(rd.MaxBlobSize, 100);
    EXPECT_EQ(rd.MaxRowCount, c.maxRowCount);
    EXPECT_EQ(rd.BypassQueryLog, c.bypass);
    EXPECT_EQ(params.Count(), 0);
  }

  const RawByteString blob("\x00\x01\xFF\x80 bytes", 9);
  TXKRP2PParam pBlob(u"b"), pDate(u"d"), pDate0(u"d0"), pInt(u"I"), pCur(u"c"), pNull(u"n"), pText(u"t"),
      pTextBlob(u"tb"), p64(u"big");
  pBlob.SetAsBlob(blob);
  pDate.SetAsDateTime(45000.5);
  // A date of exactly 0.0 is not told apart from a missing one: it arrives as null, not as "D:0".
  pDate0.SetAsDateTime(0.0);
  pInt.SetAsInteger(-12);
  pCur.AsCurrency(Currency::FromRaw(15000));
  pNull.SetNull();
  pText.SetAsString(u"é");
  pTextBlob.SetAsBlob({});
  pTextBlob.SetDirectValue(Variant(String(u"é")));  // a blob held as text goes through the code page
  // 3000000000 is above the 32-bit maximum of 2147483647, so it shows that the value stays a
  // 64-bit integer on the way.
  p64.SetAsInt64(3000000000LL);
  const RawByteString data = BuildRequestData(
      u"x", {&pBlob, &pDate, &pDate0, &pInt, &pCur, &pNull, &pText, &pTextBlob, &p64}, -1, 0, false);
  TXKRRequestData rd;
  TXKRP2PParamList params;
  ParseRequestData(data, rd, params);
  ASSERT_EQ(params.Count(), 9);
  // Three names are looked up in another letter case than they were sent in ("I" as "i", "c" as
  // "C", "big" as "BIG"), so the lookup must ignore case.
  const std::pair<const char16_t*, const char16_t*> expected[] = {
      {u"b", u"B"},       {u"d", u"D:45000.5"}, {u"d0", u"null"},     {u"i", u"I:-12"},
      {u"C", u"C:15000"}, {u"n", u"null"},      {u"t", u"S:é"},       {u"tb", u"B"},
      {u"BIG", u"L:3000000000"}};
  for (const auto& [name, got] : expected) {
    TXKRP2PParam* p = params.ParamByName(name);
    ASSERT_NE(p, nullptr) << UTF8Encode(name);
    TRecordingParam dest;
    p->SetToParam(&dest);
    EXPECT_EQ(dest.Got, got) << UTF8Encode(name);
    if (String(name) == u"b") {
      EXPECT_EQ(dest.Blob, blob);
    }
    if (String(name) == u"tb") {
      // One byte E9 for é, where UTF-8 would have given the two bytes C3 A9.
      EXPECT_EQ(dest.Blob, "\xE9");
    }
  }
  EXPECT_EQ(params.ParamByName(u"none"), nullptr);
  EXPECT_EQ(rd.MaxBlobSize, -1);
}

TEST(XKRP2PRequestData, DamagedDataIsRefused) {
  TXKRRequestData rd;
  TXKRP2PParamList params;
  RawByteString v3 = BuildRequestData(u"x", {}, 0, 0, false);
  // Byte 1 is the value behind the version's tag; 3 is the first number after the versions 0, 1
  // and 2 that the builder writes.
  v3[1] = 3;
  try {
    ParseRequestData(v3, rd, params);
    ADD_FAILURE();
  } catch (const EXKRP2PException& e) {
    EXPECT_EQ(e.Message, u"TXKRP2PQuery: invalid archive version");
  }
  TXKRP2PParam p(u"a");
  p.SetAsInteger(1);
  const RawByteString good = BuildRequestData(u"select", {&p}, 0, 0, false);
  // Every cut of valid data raises a read error and never reads past the end.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_THROW(ParseRequestData(good.substr(0, n), rd, params), Exception) << n;
  // A huge parameter count is refused before anything is allocated.
  TStringStream s;
  {
    // Written by hand because BuildRequestData takes its count from the parameters it is given.
    // The data ends right after the count, so not one parameter follows.
    TBinaryWriter w(&s, 16384);
    w.WriteVersion(0);
    w.WriteString(u"SQL", u"x");
    // Cut to 32 bits, 1 << 40 would be 0 and pass for an empty parameter list, so this also shows
    // that the count is judged at its full width.
    w.WriteInt64(u"Count", 1LL << 40);
  }
  EXPECT_THROW(ParseRequestData(s.DataString(), rd, params), Exception);
}

// A parameter's value whose arrays nest as deep as the reader allows, each announcing as many
// items as the bytes after it, travels in a request of about a hundred compressed bytes; it is refused
// within a few megabytes (it took about 384 MiB), and so are the parameters still owed their bytes.
TEST(XKRP2PRequestData, NestedParameterArraysShareTheRequestsBudget) {
  // Builds request data that holds exactly one parameter, whatever `count` announces, with the
  // value's bytes put in as they are. That lets a test claim parameters that are not there or nest
  // a value deeper than the setters would.
  auto requestData = [](const RawByteString& value, int64_t count) {
    TStringStream s;
    {
      TBinaryWriter w(&s, 16384);
      w.WriteVersion(0);
      w.WriteString(u"SQL", u"select :p");
      w.WriteInt64(u"Count", count);
      w.WriteVersion(0);
      w.WriteString(u"Name", u"p");
      w.WriteInt64(u"FieldType", XKRftString);
      w.Write(value.data(), static_cast<int64_t>(value.size()));
      w.WriteInt64(u"MaxBlobSize", 0);
    }
    return s.DataString();
  };
  TXKRRequestData rd;
  TXKRP2PParamList params;
  // An array of 3 items fits the request alone, not beside 2 more parameters' 4 bytes each.
  const RawByteString array3 = test::Hex("01 02 03 0D 0D 0D 00");
  ParseRequestData(requestData(array3, 1), rd, params);
  EXPECT_EQ(params.Items(0)->DirectValue().HighBound(), 2);
  try {
    // After the array's count there are 6 bytes: 4 of the array and 2 of MaxBlobSize. With a count
    // of 1 nothing else is owed and 3 items fit; with a count of 3 the two later parameters are
    // owed 2 * 4 = 8 bytes, which leaves no room for the array.
    ParseRequestData(requestData(array3, 3), rd, params);
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message, u"TBinaryReader, invalid count 3: the data holds 6 more bytes, 8 of them owed to the items of "
                         u"enclosing counts");
  }

  TPOXKRRequest request;
  request.SetConnexionID(1);
  request.SetQueryID(2);
  request.SetRequest("OpenQuery");
  request.SetData(requestData(test::NestedVariantArrayCounts(kMaxFilerNesting, 17914), 1));
  RawByteString packet;
  {
    TStringStream s;
    TBinaryWriter w(&s, 4096);
    // The class name goes in front of the packet's own fields, and the receiving side below must
    // read it off first, or ReadFromFiler would start at the wrong place.
    w.WriteDataString(u"ClassName", request.ClassNameUTF8());
    request.WriteToFiler(&w);
    packet = s.DataString();
  }
  const RawByteString frame = CompressString(packet, 0, cfDeflateBest);
  EXPECT_LT(frame.size(), 128u);
  // GTEST_SKIP leaves the test here, so it stands after the checks that need no memory limit;
  // those still run under AddressSanitizer.
  if (test::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  // Decompression happens inside the limited call, so the unpacked packet counts against the 64
  // MiB together with the arrays. A failure to allocate would give another text than the reader's
  // refusal expected below.
  const std::string outcome = test::RunWithAddressSpaceLimit(64 << 20, [&] {
    TStringStream stream(DeCompressString(frame, 0));
    TBinaryReader reader(&stream, 4096);
    reader.ReadDataString(u"ClassName");
    TPOXKRRequest received;
    received.ReadFromFiler(&reader);
    TXKRRequestData data;
    TXKRP2PParamList receivedParams;
    ParseRequestData(received.Data(), data, receivedParams);
  });
  EXPECT_THAT(outcome, ::testing::StartsWith("raised: TBinaryReader, invalid count 16378:"));
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

TEST(XKRP2PFields, ConversionTable) {
  TXKRP2PInt64Field i64(u"L");
  i64.FValue = 3000000000LL;
  // Values that fit in 32 bits as unsigned are reinterpreted, not refused: 3000000000 - 4294967296
  // = -1294967296. The overflow error starts at 1 << 32, the first positive value that needs a
  // 33rd bit.
  EXPECT_EQ(i64.AsInteger(), -1294967296);
  i64.FValue = -5;
  EXPECT_EQ(i64.AsInteger(), -5);
  EXPECT_EQ(i64.AsCurrency().Value, -50000);
  // Beyond the currency range: an error, not a wrapped value.
  i64.FValue = 922337203685478LL;
  // Currency holds ten-thousandths in 64 bits. 922337203685478 * 10000 = 9223372036854780000 is
  // above the limit of 9223372036854775807, while the next case, one unit nearer to zero, still
  // fits.
  EXPECT_THROW(i64.AsCurrency(), EIntOverflow);
  i64.FValue = -922337203685477LL;
  EXPECT_EQ(i64.AsCurrency().Value, -9223372036854770000LL);
  i64.FValue = 1LL << 32;
  try {
    i64.AsInteger();
    ADD_FAILURE();
  } catch (const StdXKR::EXKRException& e) {
    EXPECT_EQ(e.Message, u"Int64 field AsInteger overflow");
  }
  TXKRP2PFloatField f(u"F");
  // Halves go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. Rounding halves away from zero
  // would turn the first into 3.
  const std::pair<double, int> rounding[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {2.4999, 2}, {0.5, 0}};
  for (const auto& [v, r] : rounding) {
    f.FValue = v;
    EXPECT_EQ(f.AsInteger(), r) << v;
    EXPECT_EQ(f.AsInt64(), r) << v;
  }
  f.FValue = 1.5;
  EXPECT_EQ(f.AsCurrency().Value, 15000);
  // A value beyond the 64-bit integers has no integer: the conversion says so.
  for (const double v : {1e300, -9.3e18, std::nan("")}) {
    // -9.3e18 lies just under the lowest 64-bit integer, about -9.22e18. NaN is there because it
    // compares false with both bounds, so a test for "too low or too high" alone would let it
    // pass.
    f.FValue = v;
    try {
      f.AsInt64();
      ADD_FAILURE() << v;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, FloatToStr(v) + u" is not a valid integer value") << v;
    }
  }
  TXKRP2PIntegerField i(u"I");
  i.FValue = -7;
  EXPECT_EQ(i.AsCurrency().Value, -70000);
  EXPECT_EQ(i.AsString(), u"-7");
  TXKRP2PCurrencyField c(u"C");
  c.FValue = Currency::FromRaw(25000);
  EXPECT_EQ(c.AsInteger(), 2);
  EXPECT_DOUBLE_EQ(c.AsFloat(), 2.5);
  // Halves to even, exactly also where a double has no room for the fraction.
  const std::pair<int64_t, int64_t> currencyRounding[] = {
      {35000, 4},   {-25000, -2},  {-35000, -4}, {24999, 2}, {-25001, -3},
      {6000000000000014999LL, 600000000000001LL}, {-6000000000000015001LL, -600000000000002LL}};
  for (const auto& [raw, r] : currencyRounding) {
    c.FValue = Currency::FromRaw(raw);
    EXPECT_EQ(c.AsInt64(), r) << raw;
  }
  c.FValue = Currency::FromRaw(25000);
  EXPECT_THROW(c.AsDateTime(), Exception);
  TXKRP2PDateTimeField d(u"D");
  d.FValue = 45000.5;
  EXPECT_EQ(d.AsInteger(), 45000);
  EXPECT_THROW(d.AsCurrency(), Exception);
  TXKRP2PStringField s(u"S", xkrffUnicode);
  s.FValue = u"42";
  EXPECT_EQ(s.AsInteger(), 42);
  s.FValue = u"1.5";
  EXPECT_EQ(s.AsCurrency().Value, 15000);
  // Currency text converts exactly: through a double the last digit of 17 came back one higher.
  s.FValue = u"1234567890123.4567";
  EXPECT_EQ(s.AsCurrency().Value, 12345678901234567);
  s.FValue = u"1.5x";
  EXPECT_THROW(s.AsCurrency(), EConvertError);
  s.FValue = u"abc";
  EXPECT_THROW(s.AsFloat(), Exception);
  TXKRP2PBlobField b(u"B");
  EXPECT_THROW(b.AsString(), Exception);
  EXPECT_THROW(b.AsInteger(), Exception);
}

// A field of every type with fixed values, for the writer.
class TValueField : public TXKRField {
 public:
  explicit TValueField(TXKRFieldType type) : FType(type) {}
  TXKRFieldType DataType() override { return FType; }
  String FieldName() override { return u"f"; }
  bool IsNull() override { return Null; }
  // The text uses only characters that Windows-1252 has, é and the euro sign included, so the same
  // expectations hold for the Unicode and the 8-bit form.
  String AsString() override { return FType == XKRftUnknown ? u"caf\u00e9" : u"h\u00e9llo \u20ac"; }
  using TXKRField::AsString;
  int32_t AsInteger() override { return -5; }
  int64_t AsInt64() override { return 3000000000LL; }
  double AsFloat() override { return FType == XKRftDateTime ? 45000.25 : 2.5; }
  TDateTime AsDateTime() override { return 45000.25; }
  Currency AsCurrency() override { return Currency::FromRaw(15000); }
  RawByteString AsBlobData() override { return RawByteString("\x00\xFF\x01", 3); }
  bool Null = false;

 private:
  TXKRFieldType FType;
};

// Rows written by the field stream writer are read back field by field by the proxy's classes,
// in both string forms; nulls reset the values; cut rows raise read errors.
TEST(XKRP2PFields, ReadFromStreamPerClass) {
  for (const TXKRFieldFormat format : {xkrffUnicode, xkrffANSI}) {
    TStringStream stream;
    // The value rows come first and the null rows second, so that the same field objects, still
    // holding values, have to be reset by the second reading.
    for (const bool null : {false, true}) {
      for (int t = 0; t < kXKRFieldTypeCount; ++t) {
        TValueField f(static_cast<TXKRFieldType>(t));
        f.Null = null;
        f.WriteToStream(&stream, format, 0);
      }
    }
    stream.SetPosition(0);
    std::vector<std::unique_ptr<TXKRP2PField>> dst;
    // The stream is read by position: the reading fields must be made in the order of the types
    // written and in the same string format, or each would take its neighbour's bytes.
    for (int t = 0; t < kXKRFieldTypeCount; ++t)
      dst.emplace_back(NewXKRP2PField(u"f", static_cast<TXKRFieldType>(t), format));
    for (auto& f : dst) f->ReadFromStream(&stream);
    EXPECT_EQ(dst[0]->AsString(), u"caf\u00e9");
    // The 8-bit form loses what Windows-1252 lacks; the euro sign it has.
    EXPECT_EQ(dst[1]->AsString(), u"h\u00e9llo \u20ac");
    EXPECT_EQ(dst[2]->AsInteger(), -5);
    EXPECT_EQ(dst[3]->AsFloat(), 2.5);
    EXPECT_EQ(dst[4]->AsDateTime(), 45000.25);
    EXPECT_EQ(dst[5]->AsBlobData(), RawByteString("\x00\xFF\x01", 3));
    EXPECT_EQ(dst[6]->AsCurrency().Value, 15000);
    EXPECT_EQ(dst[7]->AsInt64(), 3000000000LL);
    for (auto& f : dst) EXPECT_FALSE(f->IsNull());
    for (auto& f : dst) f->ReadFromStream(&stream);
    for (auto& f : dst) EXPECT_TRUE(f->IsNull());
    EXPECT_EQ(dst[2]->AsInteger(), 0);
    EXPECT_EQ(dst[1]->AsString(), u"");
    EXPECT_EQ(dst[5]->AsBlobData(), "");
    // Both passes together must use up the stream exactly; a class that reads too little or too
    // much would shift the fields after it.
    EXPECT_EQ(stream.Position(), stream.Size());
  }
  // A blob whose length runs past the data, and a negative one, are refused.
  for (const RawByteString& bad : {RawByteString("\x00\x05\x00\x00\x00" "ab", 7), RawByteString("\x00\xFF\xFF\xFF\xFF", 5)}) {
    // The first sample announces 5 bytes and holds 2, the second has the length -1. Both begin
    // with flag 00, so it is the length that has to be refused.
    TStringStream s(bad);
    TXKRP2PBlobField b(u"B");
    EXPECT_THROW(b.ReadFromStream(&s), EReadError);
    // A fresh stream, since the blob field has already moved the first one. The 8-bit string has
    // the same flag and length in front of its text, so the same bytes must fail there.
    TStringStream s2(bad);
    TXKRP2PStringField a(u"S", xkrffANSI);
    EXPECT_THROW(a.ReadFromStream(&s2), EReadError);
  }
}

// Only 0 (a value follows) and 1 (null) are null flags; any other byte is a damaged row stream,
// not a null, whichever class reads it (the tagged Unicode string form has no flag).
TEST(XKRP2PFields, NullFlagOtherThanZeroOrOneIsRefused) {
  for (const char flag : {'\x02', '\x7F', '\xFF'}) {
    for (int t = 0; t < kXKRFieldTypeCount; ++t) {
      std::unique_ptr<TXKRP2PField> f(NewXKRP2PField(u"f", static_cast<TXKRFieldType>(t), xkrffANSI));
      // Eight zero bytes follow the flag, so that a reader ignoring it would find a value to read
      // and the expected message cannot be confused with running out of data.
      TStringStream s(RawByteString(1, flag) + RawByteString(8, '\0'));
      const String message = test::MessageOf([&] { f->ReadFromStream(&s); });
      // The flag is widened as unsigned, so FF is reported as 255 and not as -1 where char is
      // signed.
      EXPECT_EQ(message, u"EReadError: " + String(f->ClassName()) + u".ReadFromStream : invalid null flag " +
                             IntToStr(static_cast<uint8_t>(flag)))
          << t;
    }
  }
}

TEST(XKRP2PSQL, ParameterNames) {
  struct Case {
    const char16_t* sql;
    std::vector<String> names;
  } cases[] = {
      {u"select * from t where a=:a and b = :b", {u"a", u"b"}},
      {u"select ':x', \":y\", `:z`, [:w] from t", {}},
      {u"where a=:a or b=:A or c=:a", {u"a"}},
      {u"where id=:id;", {u"id"}},  // the semicolon ends the name
      {u"values(:p1,:p2)\r\n", {u"p1", u"p2"}},
      {u"x=:$n#1_ and y=:z", {u"$n#1_", u"z"}},
      {u"select '[' , :a", {u"a"}},
      {u"x = :", {}},
  };
  // Names are listed once, in order of first appearance and in that spelling: ":a", ":B" after
  // ":b" style repeats in another case add nothing. Text in single, double or back quotes or in
  // brackets is passed over, a bracket inside quotes opens nothing, and a colon without a name is
  // ignored.
  for (const Case& c : cases) EXPECT_EQ(ScanSQLParamNames(c.sql), c.names) << UTF8Encode(c.sql);
}

TEST(XKRP2PSQL, ProbeFilter) {
  std::vector<TDBEngine> all;
  for (int e = 0; e < kDBEngineCount; ++e) all.push_back(static_cast<TDBEngine>(e));
  // Quoted text is not searched, and which words count depends on the engines passed in: the bare
  // "$" is found for the full list but not for SQLite alone.
  EXPECT_FALSE(SQLHasProbeText(u"select '$' from t", all));
  EXPECT_TRUE(SQLHasProbeText(u"select $ from t", all));
  EXPECT_FALSE(SQLHasProbeText(u"select $ from t", {dbSQLite}));
  EXPECT_TRUE(SQLHasProbeText(u"where LAST_INSERT_ROWID()=1", {dbSQLite}));
  EXPECT_FALSE(SQLHasProbeText(u"where \"LAST_INSERT_ROWID()=\"", {dbSQLite}));
  EXPECT_TRUE(SQLHasProbeText(u"select 'a' || ROWNUM=ROWNUM", all));
  EXPECT_FALSE(SQLHasProbeText(u"select rownum=rownum", all));  // exact case
  // The apostrophe inside double quotes must not open a string of its own, or the rest would be
  // skipped. Brackets do not hide the word here, unlike in the parameter scan, where "[:w]" yields
  // no name.
  EXPECT_TRUE(SQLHasProbeText(u"select \"it's\" + [RANDNUM]", all));
  EXPECT_FALSE(SQLHasProbeText(u"select square(2)", {dbMSAccess, dbGeneric}));
}

}  // namespace
}  // namespace vt
