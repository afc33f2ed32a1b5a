// The persistent polygon objects: their stored bytes, the owners set while reading, and the
// refusal of unknown versions and foreign item classes.
#include <gtest/gtest.h>

#include "Libraries/UPolygonRasterizer.h"

namespace vt {
namespace {

RawByteString Hex(const RawByteString& s) {
  static const char* d = "0123456789ABCDEF";
  RawByteString out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Version 0 as a one-byte integer, then the singles X and Y (tag 15, little-endian).
TEST(PolypointNode, StoredBytes) {
  TPolypointNode node;
  node.Position = {1.5f, -2.0f};
  EXPECT_EQ(Hex(node.SaveToString()), "02 00 0F 00 00 C0 3F 0F 00 00 00 C0");
  TPolypointNode back;
  back.LoadFromString(node.SaveToString());
  EXPECT_EQ(back.Position, (TFloatPoint{1.5f, -2.0f}));
}

TEST(PolypointNode, UnknownVersionIsRefused) {
  TPolypointNode node;
  const RawByteString v1("\x02\x01\x0F\x00\x00\xC0\x3F\x0F\x00\x00\x00\xC0", 12);
  try {
    node.LoadFromString(v1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"TPolypointNode.ReadFromFiler : unknown archive version 1");
  }
}

TEST(PolypointList, RoundTripSetsOwners) {
  TPolypointList list;
  TPolypoint* a = list.AddPoly();
  a->AddNode({1, 2});
  a->AddNode({3.25f, 4});
  list.AddPoly()->AddNode({-1, 0.5f});
  const RawByteString bytes = list.SaveToString();

  TPolypointList back;
  back.LoadFromString(bytes);
  ASSERT_EQ(back.Polys()->Count(), 2);
  ASSERT_EQ(back.Poly(0)->Nodes()->Count(), 2);
  EXPECT_EQ(back.Poly(0)->Node(1)->Position, (TFloatPoint{3.25f, 4}));
  EXPECT_EQ(back.Poly(1)->Node(0)->Position, (TFloatPoint{-1, 0.5f}));
  EXPECT_EQ(back.Poly(0)->Owner, &back);
  EXPECT_EQ(back.Poly(1)->Node(0)->Owner, back.Poly(1));
  EXPECT_EQ(back.SaveToString(), bytes);
  // Reading again replaces the content (the old polygons are freed).
  back.LoadFromString(bytes);
  EXPECT_EQ(back.Polys()->Count(), 2);
}

TEST(Polypoint, ForeignItemClassIsRefused) {
  TPolypoint poly;
  poly.AddNode({1, 1});
  poly.Nodes()->Add(new TPolypoint());  // not a node
  const RawByteString bytes = poly.SaveToString();
  TPolypoint back;
  EXPECT_THROW(back.LoadFromString(bytes), Exception);
}

}  // namespace
}  // namespace vt
