// UPolygonRasterizer: persistent polygon objects — points (nodes) grouped into polygons, polygons
// into a list — that travel through the object filers and the clipboard. The three classes are
// registered by name at start-up so that the filers can rebuild them. One thread at a time.
#pragma once

#include "Libraries/UFloatPoint.h"
#include "Libraries/XLists.h"

namespace vt {

class TPolypoint;
class TPolypointList;

// One point of a polygon. Persisted: version 0, then the object "Position" holding the singles
// "X" and "Y".
class TPolypointNode : public TClipBoardAble {
  VT_CLASS(TPolypointNode, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  TPolypointNode() = default;

  // The polygon holding the node (set while reading; not owned).
  TPolypoint* Owner = nullptr;
  TFloatPoint Position;

  void WriteToFiler(TVirtualWriter* writer) override;
  // A version other than 0 raises "TPolypointNode.ReadFromFiler : unknown archive version %d".
  void ReadFromFiler(TVirtualReader* reader) override;
};

// A polygon: its nodes, owned. Persisted: version 0, then the node list under the name "Nodes".
class TPolypoint : public TClipBoardAble {
  VT_CLASS(TPolypoint, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  TPolypoint();
  // Frees the nodes, then the list.
  ~TPolypoint() override;

  TPolypointList* Owner = nullptr;  // set while reading; not owned
  TObjectList* Nodes() const { return FNodes; }
  TPolypointNode* Node(int index) const { return static_cast<TPolypointNode*>(FNodes->Items(index)); }
  // Appends a node at the point (owned by the polygon).
  TPolypointNode* AddNode(TFloatPoint position);

  void WriteToFiler(TVirtualWriter* writer) override;
  // Only TPolypointNode items are accepted; each gets Owner := this before it reads itself.
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  TObjectList* FNodes;
};

// A list of polygons, owned. Persisted: version 0, then the polygon list under the name "Polys".
class TPolypointList : public TClipBoardAble {
  VT_CLASS(TPolypointList, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  TPolypointList();
  ~TPolypointList() override;

  TObjectList* Polys() const { return FPolys; }
  TPolypoint* Poly(int index) const { return static_cast<TPolypoint*>(FPolys->Items(index)); }
  TPolypoint* AddPoly();

  void WriteToFiler(TVirtualWriter* writer) override;
  // Only TPolypoint items are accepted; each gets Owner := this before it reads itself.
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  TObjectList* FPolys;
};

// An object frame of that name holding the singles "X" and "Y".
void WriteFloatPoint(TVirtualWriter* writer, StringView name, TFloatPoint point);
TFloatPoint ReadFloatPoint(TVirtualReader* reader, StringView name);

// Start-up: the three classes registered by name.
void InitPolygonRasterizer();

}  // namespace vt
