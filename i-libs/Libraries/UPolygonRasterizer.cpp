/*
 * Stores polygons as a tree and streams it: a list owns polypoints, a polypoint owns nodes, and
 * each child points back to its parent through Owner. Every class writes its inherited part, then
 * a version number, then its own data, and reads them back in that same order. A version other
 * than 0 raises before any of the class's own data is read. InitPolygonRasterizer registers the
 * classes.
 */
#include "Libraries/UPolygonRasterizer.h"

#include "platform/rtl/ClassRegistry.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TPolypointNode, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TPolypoint, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TPolypointList, TClipBoardAble)

namespace {

// Reads the list frame `name` into the (owning) list: every item built is added, also one whose
// own reading failed, so the list frees what was made.
void ReadOwnedList(TVirtualReader* reader, StringView name, TObjectList* list, TClass itemClass,
                   const TObjectListHook& hook) {
  reader->ReadObjectBegin(name);
  // Emptied before reading, so that loading into an object already in use replaces its items and
  // does not append to them.
  list->Clean();
  ReadObjectListFromFiler(
      reader,
      [list](TObject* item) {
        // Keeps null out of the list. The exception also leaves before ReadObjectEnd, so the
        // reader is then still inside this frame.
        if (!item) throw Exception(u" ObjectList detected a broken item persistence.");
        list->Add(item);
      },
      hook, itemClass);
  reader->ReadObjectEnd();
}

void WriteList(TVirtualWriter* writer, StringView name, TObjectList* list) {
  writer->WriteObjectBegin(name);
  WriteObjectListToFiler(writer, list);
  writer->WriteObjectEnd();
}

}  // namespace

void WriteFloatPoint(TVirtualWriter* writer, StringView name, TFloatPoint point) {
  writer->WriteObjectBegin(name);
  writer->WriteSingle(u"X", point.X);
  writer->WriteSingle(u"Y", point.Y);
  writer->WriteObjectEnd();
}

// Must mirror WriteFloatPoint: the same frame, with X before Y under the same names.
TFloatPoint ReadFloatPoint(TVirtualReader* reader, StringView name) {
  reader->ReadObjectBegin(name);
  TFloatPoint p;
  p.X = reader->ReadSingle(u"X");
  p.Y = reader->ReadSingle(u"Y");
  reader->ReadObjectEnd();
  return p;
}

// ---- TPolypointNode

void TPolypointNode::WriteToFiler(TVirtualWriter* writer) {
  TClipBoardAble::WriteToFiler(writer);
  writer->WriteVersion(0);
  WriteFloatPoint(writer, u"Position", Position);
}

void TPolypointNode::ReadFromFiler(TVirtualReader* reader) {
  TClipBoardAble::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  // Checked before Position is read, so data in an unknown layout is never taken for a point.
  if (version != 0) RaiseFilerException(version);
  Position = ReadFloatPoint(reader, u"Position");
}

// ---- TPolypoint

TPolypoint::TPolypoint() : FNodes(new TObjectList()) {}

// The nodes go with the list, so pointers returned by AddNode must not be used after this.
TPolypoint::~TPolypoint() { TObjectList::CleanFree(FNodes); }

// The returned node stays the property of this polypoint: callers may change it but must not
// delete it.
TPolypointNode* TPolypoint::AddNode(TFloatPoint position) {
  auto* node = new TPolypointNode();
  node->Owner = this;
  node->Position = position;
  FNodes->Add(node);
  return node;
}

void TPolypoint::WriteToFiler(TVirtualWriter* writer) {
  TClipBoardAble::WriteToFiler(writer);
  writer->WriteVersion(0);
  WriteList(writer, u"Nodes", FNodes);
}

void TPolypoint::ReadFromFiler(TVirtualReader* reader) {
  TClipBoardAble::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  // Owner is not among the fields written here, so the hook sets it again on the items read. The
  // static_cast relies on the item class passed alongside.
  ReadOwnedList(reader, u"Nodes", FNodes, TPolypointNode::StaticClass(),
                [this](TObject* item) { static_cast<TPolypointNode*>(item)->Owner = this; });
}

// ---- TPolypointList

TPolypointList::TPolypointList() : FPolys(new TObjectList()) {}

TPolypointList::~TPolypointList() { TObjectList::CleanFree(FPolys); }

// The new polypoint has no nodes yet; the caller fills it through AddNode, and this list keeps
// ownership.
TPolypoint* TPolypointList::AddPoly() {
  auto* poly = new TPolypoint();
  poly->Owner = this;
  FPolys->Add(poly);
  return poly;
}

void TPolypointList::WriteToFiler(TVirtualWriter* writer) {
  TClipBoardAble::WriteToFiler(writer);
  writer->WriteVersion(0);
  WriteList(writer, u"Polys", FPolys);
}

void TPolypointList::ReadFromFiler(TVirtualReader* reader) {
  TClipBoardAble::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  // Each polypoint restores its own nodes in its ReadFromFiler, so this level only has to set the
  // link from polypoint to list.
  ReadOwnedList(reader, u"Polys", FPolys, TPolypoint::StaticClass(),
                [this](TObject* item) { static_cast<TPolypoint*>(item)->Owner = this; });
}

void InitPolygonRasterizer() {
  // Makes the classes known to the class registry, so it belongs at start-up, ahead of any loading
  // that looks them up there.
  RegisterClasses({TPolypointNode::StaticClass(), TPolypoint::StaticClass(), TPolypointList::StaticClass()});
}

}  // namespace vt
