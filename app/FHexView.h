// FHexView: the hex viewer, a window that shows the bytes of a stream as lines of offset,
// hexadecimal bytes and printable text.
//
// The lines are drawn by `TITVHexView`, an interactive tree view that reads one page of lines at a
// time through `TATBHexView`, a flat tree browser over the stream. The window's own scroll bar
// moves the page through the stream, so streams of any size are shown without reading them whole:
// only the lines of the page are read, one read a line, when the view paints them.
//
// The scroll bar works in lines (Qt's rule: every line can start the page, the last page may be
// short). A stream of more than 2^31 - 1 lines moves the bar in blocks of lines; the page base
// itself stays a 64-bit offset, and "Atteindre..." reaches any line exactly.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <memory>

#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/CSIImageList.h"
#include "Libraries/UPellinComps.h"
#include "platform/gui/ActnList.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/StdCtrls.h"

class QObject;

namespace vt {

class THexImager;
class THexViewWheelFilter;

enum THexViewOption : uint8_t {
  hvoFreeFormOnClose,       // the window frees itself when closed
  hvoOwnsPassedDataStream,  // the window frees its stream when closed or when a file is opened
};
using THexViewOptions = uint8_t;
constexpr THexViewOptions HexViewOptionBit(THexViewOption o) { return static_cast<THexViewOptions>(1u << o); }

// ---- the line texts

// An offset as at least 8 upper-case hexadecimal digits.
String HexOffsetText(int64_t offset);
// A blank, then two upper-case hexadecimal digits and a blank per byte (3n + 1 characters).
String HexBytesText(const uint8_t* bytes, int32_t count);
// A blank, then one character per byte: the byte's character for 32 to 127, else ".".
String HexCharsText(const uint8_t* bytes, int32_t count);
// size div bytes, plus one when a part line remains.
int64_t HexLineCount(int64_t size, int32_t bytesPerLine);

// ---- the browser

// A flat list of line nodes over one page of the stream: node k (1-based) is the line at page
// offset (k - 1) x bytes; id 0 is no node. No parents, no children.
class TATBHexView : public TAbstractTreeBrowser {
  VT_CLASS(TATBHexView, TAbstractTreeBrowser)
 public:
  explicit TATBHexView(TInteractiveTreeView* owner);
  ~TATBHexView() override;

  void GoToTopNode() override;
  // A node that does not exist leaves the cursor on no line.
  void GoToNode(TObject* nodeID) override;
  bool HasNextSibling() override;
  void GoToNextSibling() override;
  bool HasPrevSibling() override;
  void GoToPrevSibling() override;
  bool NodeExists(TObject* nodeID) override;
  TObject* NodeID() override;
  String NodeName() override;
  // The hexadecimal and printable texts of the line under the cursor, read from the stream (one
  // read a line: the last line read is kept until the cursor, the page or the stream changes);
  // null on no line and past the end of the stream.
  TStrings* NodeSubItems() override;
  bool GetNodeSelected() override;
  void SetNodeSelected(bool value) override;
  int SelectedCount() override;
  void SelectNone() override;
  // The ids 1 .. n, n = the lines left from the page base, at most FRows; none for an empty stream.
  void EnumerateVisibleNodesFromRoots(TObjectList* dest) override;

  static TObject* IDOf(int64_t k) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(k)); }
  static int64_t KOf(TObject* id) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(id)); }

  int64_t PositionOffset() const { return FPositionOffset; }
  int64_t PositionBase() const { return FPositionBase; }
  void SetPositionBase(int64_t v);
  int64_t Size() const { return FSize; }
  void SetSize(int64_t v);
  int32_t Rows() const { return FRows; }
  void SetRows(int32_t v) { FRows = std::max(0, v); }
  int32_t Bytes() const { return FBytes; }
  void SetBytes(int32_t v);
  TStream* Stream() const { return FStream; }
  void SetStream(TStream* v);
  int64_t Selected() const { return FSelected; }
  void SetSelected(int64_t v) { FSelected = v; }
  // How many reads the stream was given (for tests).
  int64_t ReadCount() const { return FReadCount; }

 private:
  void Forget() { FReadAt = -1; }
  TInteractiveTreeView* FOwner;
  int64_t FPositionOffset = -1;
  int64_t FPositionBase = 0;
  int64_t FSize = 0;
  int32_t FRows = 0;
  int32_t FBytes = 16;
  TStream* FStream = nullptr;
  TStringList* FSubItems;
  int64_t FSelected = -1;
  int64_t FReadAt = -1;  // stream offset of the line in FSubItems, -1 when none
  int64_t FReadCount = 0;
};

// ---- the view

class TITVHexView : public TInteractiveTreeView {
  VT_CLASS(TITVHexView, TInteractiveTreeView)
 public:
  explicit TITVHexView(TComponent* owner);
  ~TITVHexView() override;

  int32_t GetBytes() const { return FBrowser->Bytes(); }
  int32_t Bytes() const { return GetBytes(); }
  // Bytes per line; also sets the widths of columns 1 and 2 from FCharWidth.
  void SetBytes(int32_t val);
  // Width of one character of the view's font, in design units (pixels at 96 ppi).
  float CharWidth() const { return FCharWidth; }
  // The selected line as offset, tab, hexadecimal text, tab, printable text; empty when no line
  // is selected (or the selected row of the page holds no line).
  String SelectedLineText();
  TATBHexView* HexBrowser() const { return FBrowser; }

 private:
  void SetUp();
  void MeasureCharWidth();
  TATBHexView* FBrowser;
  float FCharWidth = 8;
};

// ---- the window

class THexView : public TForm {
  VT_CLASS(THexView, TForm)
 public:
  explicit THexView(TComponent* owner);
  ~THexView() override;

  // Shows the stream: the options and the stream are stored, the caption set, the view reset and
  // the page moved to the start. Returns at once; the window stays open. With
  // hvoOwnsPassedDataStream the window owns the stream from the call on, also when it fails.
  void Execute(TStream* dataStream, THexViewOptions options, const String& title = String());

  void ACGoToExecute(TObject* sender);
  void ACView16Execute(TObject* sender);
  void ACView32Execute(TObject* sender);
  void MICustomWidthClick(TObject* sender);
  void ACCopyExecute(TObject* sender);
  void ACHexImagerExecute(TObject* sender);
  void ACOpenExecute(TObject* sender);
  void ACSaveExecute(TObject* sender);
  void ACSoftwareUpdateExecute(TObject* sender);
  void FormCreate(TObject* sender);
  void FormResize(TObject* sender);
  void FormClose(TObject* sender, TCloseAction& action);
  void SBFilePositionChange(TObject* sender);
  // The application-message handler: a wheel turned over this window pages it; true when handled.
  bool ApplicationWheel(int32_t wheelDelta);

  THexViewOptions Options() const { return FOptions; }
  TStream* DataStream() const { return FDataStream; }
  THexImager* Imager() const { return FImager; }
  // The line that starts the page.
  int64_t PageLine() const { return FPageLine; }
  // Moves the page so that the line starts it (clamped to the stream's lines).
  void SetPageLine(int64_t line);
  // The caption of a stream size and title.
  static String CaptionFor(int64_t size, const String& title);
  // The page offset as "Atteindre..." presets it: "$" and at least 4 hexadecimal digits.
  String GoToPreset() const;
  // Reads an answer of "Atteindre...": decimal, or hexadecimal after "$"; false for anything
  // that is not a 64-bit number.
  static bool ParsePosition(const String& text, int64_t& value);
  void KeyDown(uint16_t& key, TShiftState shift) override;
  // The keys that move past the page (Down, Up, Page Down, Page Up, Ctrl+End, Ctrl+Home): the page
  // scrolls and the selection follows; true when the key was one of them.
  bool ScrollByKey(uint16_t key, TShiftState shift);

  TITVHexView* VG = nullptr;
  TScrollBar* SBFilePosition = nullptr;
  TPopupMenu97* PopupMenu1 = nullptr;
  TSIImageList* ImageList = nullptr;
  TActionList97* ActionList1 = nullptr;
  TAction* ACGoTo = nullptr;
  TAction* ACView16 = nullptr;
  TAction* ACView32 = nullptr;
  TAction* ACCopy = nullptr;
  TAction* ACHexImager = nullptr;
  TAction* ACOpen = nullptr;
  TAction* ACSave = nullptr;
  TAction* ACSoftwareUpdate = nullptr;
  TMenuItem* MIGoTo = nullptr;
  TMenuItem* MIView = nullptr;
  TMenuItem* MIView16 = nullptr;
  TMenuItem* MIView32 = nullptr;
  TMenuItem* MICustomWidth = nullptr;
  TMenuItem* MICopy = nullptr;
  TMenuItem* MIHexImager = nullptr;
  TMenuItem* MIOpen = nullptr;
  TMenuItem* MISave = nullptr;
  TMenuItem* MISoftwareUpdateSeparator = nullptr;
  TMenuItem* MISoftwareUpdate = nullptr;
  TOpenDialog* OpenDialog1 = nullptr;
  TSaveDialog* SaveDialog1 = nullptr;

 private:
  void ResetView();
  // The window-size rule; a reset gives the window the width of its columns, within the work area.
  void ApplyWindowSize(bool reset);
  void UpdateScrollRange();
  void SetCaptionFor(const String& title);
  void CheckWidthItem(TMenuItem* item);
  void SetBytesPerLine(int32_t bytes, TMenuItem* item);
  void MovePage(int64_t line, bool moveBar);
  int64_t LineCount() const;

  THexViewOptions FOptions = 0;
  TStream* FDataStream = nullptr;
  THexImager* FImager = nullptr;
  int64_t FPageLine = 0;
  // Lines per scroll-bar step: 1, or more for streams beyond the bar's range.
  int64_t FLinesPerStep = 1;
  bool FMovingBar = false;
  std::unique_ptr<THexViewWheelFilter> FWheelFilter;
};

}  // namespace vt
