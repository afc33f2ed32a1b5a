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

// Each class refuses a version it does not know, naming itself.
TEST(PolygonObjects, UnknownVersionIsRefused) {
  TPolypointNode node;
  TPolypoint poly;
  poly.AddNode({1, 1});
  TPolypointList list;
  list.AddPoly()->AddNode({2, 2});
  struct Case {
    TClipBoardAble* object;
    const char16_t* message;
  };
  const Case cases[] = {
      {&node, u"TPolypointNode.ReadFromFiler : unknown archive version 1"},
      {&poly, u"TPolypoint.ReadFromFiler : unknown archive version 1"},
      {&list, u"TPolypointList.ReadFromFiler : unknown archive version 1"},
  };
  for (const auto& c : cases) {
    RawByteString bytes = c.object->SaveToString();
    ASSERT_EQ(bytes.substr(0, 2), RawByteString("\x02\x00", 2)) << "the version leads";
    bytes[1] = 1;
    try {
      c.object->LoadFromString(bytes);
      ADD_FAILURE() << "no exception";
    } catch (const EFilerException& e) {
      EXPECT_EQ(e.Message, c.message);
    }
  }
  EXPECT_EQ(poly.Nodes()->Count(), 1) << "refused before the list was read";
}

// A nil entry where a node belongs is refused; the nodes read before it stay owned by the polygon.
TEST(Polypoint, NilItemIsRefused) {
  TPolypoint poly;
  poly.AddNode({1, 1});
  poly.Nodes()->Add(nullptr);
  const RawByteString bytes = poly.SaveToString();
  poly.Nodes()->Delete(1);
  TPolypoint back;
  try {
    back.LoadFromString(bytes);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u" ObjectList detected a broken item persistence.");
  }
  ASSERT_EQ(back.Nodes()->Count(), 1);
  EXPECT_EQ(back.Node(0)->Position, (TFloatPoint{1, 1}));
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
