// The hex viewer offscreen: the line texts, the paged browser over a counting stream (every size,
// width and page base of a table), the view's paint reads, paging a 2^40-byte stream, the window's
// captions, "Atteindre...", the widths, copying, opening and saving, and who frees what on close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <cstdio>
#include <optional>
#include <memory>

#include "app/FHexImager.h"
#include "app/FHexView.h"
#include "AppTestSupport.h"
#include "Libraries/UStdDlgs.h"
#include "platform/gui/Clipbrd.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::TCountingStream;

// The line texts of bytes as python's format would write them.
std::string LineHex(const std::string& bytes) {
  std::string s = " ";
  for (unsigned char c : bytes) {
    char b[4];
    snprintf(b, sizeof b, "%02X ", c);
    s += b;
  }
  return s;
}
std::string LineChars(const std::string& bytes) {
  std::string s = " ";
  for (unsigned char c : bytes) s += c >= 32 && c <= 127 ? static_cast<char>(c) : '.';
  return s;
}

TEST(HexViewTexts, OffsetHexAndPrintable) {
  EXPECT_EQ(HexOffsetText(0), u"00000000");
  EXPECT_EQ(HexOffsetText(0xABCDEF12), u"ABCDEF12");
  EXPECT_EQ(HexOffsetText(int64_t(1) << 40), u"10000000000");
  const uint8_t bytes[] = {31, 127, 128, 65, 0, 255, 32};
  EXPECT_EQ(HexBytesText(bytes, 7), u" 1F 7F 80 41 00 FF 20 ");
  EXPECT_EQ(HexCharsText(bytes, 7), u" .\x7F" u"\x2E" u"A.. ") << "31 and 128 are dots, 127 is itself, 65 is A";
  EXPECT_EQ(HexBytesText(bytes, 0), u" ");
  EXPECT_EQ(HexCharsText(bytes, 0), u" ");
  EXPECT_EQ(HexLineCount(0, 16), 0);
  EXPECT_EQ(HexLineCount(32, 16), 2);
  EXPECT_EQ(HexLineCount(33, 16), 3);
  EXPECT_EQ(HexLineCount(1, 64), 1);
}

// ---- the browser on its own

TEST(HexViewBrowser, TableOfSizesWidthsAndBases) {
  constexpr int32_t kRows = 3;
  for (int64_t size : {0, 1, 15, 16, 17, 32, 33}) {
    for (int32_t bytes : {1, 7, 16, 32, 64}) {
      const std::string data = test::RandomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size * 100 + bytes));
      const int64_t lines = HexLineCount(size, bytes);
      for (int64_t baseLine = 0; baseLine <= std::max<int64_t>(0, lines - 1); ++baseLine) {
        SCOPED_TRACE("size " + std::to_string(size) + ", bytes " + std::to_string(bytes) + ", base line " +
                     std::to_string(baseLine));
        TCountingStream stream(data);
        TATBHexView b(nullptr);
        b.SetBytes(bytes);
        b.SetRows(kRows);
        b.SetStream(&stream);
        b.SetSize(size);
        const int64_t base = baseLine * bytes;
        b.SetPositionBase(base);
        const int64_t onPage = std::min<int64_t>(kRows, std::max<int64_t>(0, lines - baseLine));

        TObjectList ids;
        b.EnumerateVisibleNodesFromRoots(&ids);
        ASSERT_EQ(ids.Count(), onPage) << "never a line past the end";
        for (int64_t k = 0; k <= kRows + 1; ++k)
          EXPECT_EQ(b.NodeExists(TATBHexView::IDOf(k)), k >= 1 && k <= onPage) << "node " << k;

        // Walk the page by siblings from the top.
        b.GoToTopNode();
        int64_t walked = 0;
        while (onPage > 0) {
          const int64_t k = walked + 1;
          ASSERT_EQ(b.NodeID(), TATBHexView::IDOf(k));
          EXPECT_EQ(b.PositionOffset(), (k - 1) * bytes);
          EXPECT_EQ(b.HasPrevSibling(), k > 1);
          const int64_t at = base + (k - 1) * bytes;
          EXPECT_EQ(ToUTF8(b.NodeName()), ToUTF8(HexOffsetText(at)));
          const std::string line = data.substr(static_cast<size_t>(at), static_cast<size_t>(bytes));
          TStrings* sub = b.NodeSubItems();
          ASSERT_NE(sub, nullptr);
          EXPECT_EQ(ToUTF8(sub->Strings(0)), LineHex(line));
          EXPECT_EQ(ToUTF8(sub->Strings(1)), LineChars(line));
          ++walked;
          const bool next = b.HasNextSibling();
          EXPECT_EQ(next, walked < onPage);
          b.GoToNextSibling();
          if (!next) {
            EXPECT_EQ(b.NodeID(), nullptr);
            break;
          }
        }
        EXPECT_EQ(walked, onPage);
        EXPECT_EQ(stream.Reads, onPage) << "one read a line";
        EXPECT_TRUE(stream.NoReadPastEnd);

        // A row of the page that holds no line: no node, no sub-items, nothing read.
        b.GoToNode(TATBHexView::IDOf(onPage + 1));
        EXPECT_EQ(b.NodeID(), nullptr);
        EXPECT_EQ(b.NodeSubItems(), nullptr);
        b.GoToNode(nullptr);
        EXPECT_EQ(b.NodeID(), nullptr);
        b.GoToPrevSibling();
        EXPECT_EQ(b.NodeID(), nullptr);
      }
    }
  }
}

TEST(HexViewBrowser, SelectionIsARowOfThePage) {
  TCountingStream stream(test::RandomBytes(100, 1));
  TATBHexView b(nullptr);
  b.SetRows(4);
  b.SetStream(&stream);
  b.SetSize(100);
  EXPECT_EQ(b.SelectedCount(), 0);
  b.GoToNode(TATBHexView::IDOf(2));
  b.SetNodeSelected(true);
  EXPECT_EQ(b.Selected(), 16);
  EXPECT_EQ(b.SelectedCount(), 1);
  EXPECT_TRUE(b.GetNodeSelected());
  b.GoToNode(TATBHexView::IDOf(1));
  EXPECT_FALSE(b.GetNodeSelected());
  // The page moves; the same row stays selected.
  b.SetPositionBase(48);
  b.GoToNode(TATBHexView::IDOf(2));
  EXPECT_TRUE(b.GetNodeSelected());
  b.SelectNone();
  EXPECT_EQ(b.SelectedCount(), 0);
  EXPECT_FALSE(b.GetNodeSelected());
}

// ---- the window

// A hex viewer made for one test, silent dialogs and answered input boxes.
class HexViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::CaptureMessages(true);
    SetSilentDialogs(true);
    View = new THexView(nullptr);
  }
  void TearDown() override {
    delete View;
    SetSilentDialogs(false);
    test::CaptureMessages(false);
    InputQueryHook() = nullptr;
    TOpenDialog::ExecuteHook() = nullptr;
  }
  // Answers the next input boxes with these texts (a null answer cancels), recording the presets.
  void Answer(std::vector<std::optional<String>> answers) {
    FAnswers = std::move(answers);
    InputQueryHook() = [this](const String& caption, const String& prompt, String& value) {
      Asked.push_back(ToUTF8(caption) + "|" + ToUTF8(prompt) + "|" + ToUTF8(value));
      if (FAnswers.empty()) return false;
      std::optional<String> a = FAnswers.front();
      FAnswers.erase(FAnswers.begin());
      if (!a) return false;
      value = *a;
      return true;
    };
  }
  // The texts the view paints now: one line per painted row.
  void Render() {
    View->VG->InvalidateBitmap();
    View->VG->Paint();
  }

  THexView* View = nullptr;
  std::vector<std::string> Asked;
  std::vector<std::optional<String>> FAnswers;
};

TEST_F(HexViewWindow, CaptionsAndStart) {
  TCountingStream a(std::string(1536, 'x'));
  View->Execute(&a, 0);
  EXPECT_EQ(ToUTF8(View->Caption()), "HexView - 1.5 kB");
  EXPECT_TRUE(View->Visible());
  EXPECT_EQ(View->PageLine(), 0);
  EXPECT_EQ(View->VG->SelectedLineText(), u"");
  TCountingStream empty("");
  View->Execute(&empty, 0, u"note.txt");
  EXPECT_EQ(ToUTF8(View->Caption()), "HexView - note.txt - 0 B");
  Render();
  EXPECT_EQ(View->VG->NodeList().Count(), 0) << "an empty stream shows no line";
  EXPECT_EQ(View->SBFilePosition->Max(), 0);
  EXPECT_EQ(empty.Reads, 0);

  // The layout: three centred unsortable columns with their colours, 20-pixel rows and header.
  TITVColumns* c = View->VG->Columns();
  ASSERT_EQ(c->Count(), 3);
  EXPECT_EQ(c->GetItems(0)->Caption(), u"Offset");
  EXPECT_EQ(c->GetItems(1)->Caption(), u"Hexa");
  EXPECT_EQ(c->GetItems(2)->Caption(), u"Text");
  EXPECT_EQ(c->GetItems(0)->Width(), 81);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->GetItems(i)->Alignment(), taCenter);
    EXPECT_EQ(c->GetItems(i)->SortKind(), iskNoSort);
  }
  EXPECT_EQ(c->GetItems(0)->TextColor(), TColor(0x404040));
  EXPECT_EQ(c->GetItems(1)->TextColor(), TColor(0x600000));
  EXPECT_EQ(View->VG->RowHeight(), 20);
  EXPECT_EQ(View->VG->HeaderHeight(), 20);
  EXPECT_TRUE(View->VG->RowSelect() && View->VG->GridLines() && View->VG->GridColumns());
  EXPECT_EQ(View->SBFilePosition->Width(), 22);
  EXPECT_FALSE(View->MISoftwareUpdate->Visible()) << "no update source";
  EXPECT_FALSE(View->MISoftwareUpdateSeparator->Visible());
  EXPECT_EQ(View->MIGoTo->ShortCut(), ShortCut('G', ssCtrl));
  EXPECT_TRUE(View->MIView16->Checked());
}

TEST_F(HexViewWindow, ColumnWidthsFollowTheBytesAndTheWindowItsColumns) {
  TCountingStream s(test::RandomBytes(1000, 3));
  View->Execute(&s, 0);
  const float cw = View->VG->CharWidth();
  ASSERT_GT(cw, 3.0f);
  for (int32_t bytes : {1, 16, 64}) {
    View->VG->SetBytes(bytes);
    EXPECT_EQ(View->VG->Columns()->GetItems(1)->Width(), std::lround((3.0 * bytes + 2) * cw));
    EXPECT_EQ(View->VG->Columns()->GetItems(2)->Width(), std::lround((bytes + 2.0) * cw));
    View->FormResize(View);
    const int32_t sum = 81 + View->VG->Columns()->GetItems(1)->Width() + View->VG->Columns()->GetItems(2)->Width();
    const TRect area = Screen->WorkAreaRect();
    if (sum + 8 + 22 > area.Width()) {
      // Wider than the screen: the window stays within the work area, may be narrowed, and its
      // view scrolls sideways to the last column.
      View->ACView16Execute(nullptr);
      Answer({IntToStr(bytes)});
      View->MICustomWidthClick(nullptr);  // "Personnaliser...": the view is reset at that width
      EXPECT_LE(View->Width(), area.Width()) << bytes;
      EXPECT_LT(View->Widget()->minimumWidth(), View->Widget()->maximumWidth()) << bytes;
      EXPECT_EQ(View->Widget()->maximumWidth(), sum + 8 + 22) << bytes;
      View->VG->InvalidateBitmap();
      View->VG->Paint();
      ASSERT_NE(View->VG->HScrollBar(), nullptr) << bytes;
      EXPECT_GE(View->VG->HScrollBar()->Max(), sum) << bytes;
      continue;
    }
    EXPECT_EQ(View->Width(), sum + 8 + 22) << "at 96 ppi";
    EXPECT_EQ(View->VG->Width(), sum + 8) << "the view takes the rest beside the bar";
    EXPECT_EQ(View->SBFilePosition->Left(), sum + 8);
    View->VG->InvalidateBitmap();
    View->VG->Paint();
    EXPECT_EQ(View->VG->HScrollBar(), nullptr) << "the columns fit";
    EXPECT_EQ(View->VG->VScrollBar(), nullptr) << "the page fits";
    EXPECT_EQ(View->Widget()->minimumWidth(), View->Widget()->maximumWidth());
  }
}

TEST_F(HexViewWindow, PaintReadsOnlyThePageAndTheLastPageIsShort) {
  TCountingStream s(test::RandomBytes(1000, 4));
  View->Execute(&s, 0);
  const int32_t rows = View->VG->HexBrowser()->Rows();
  ASSERT_GE(rows, 8);
  Render();
  EXPECT_EQ(View->VG->NodeList().Count(), rows);
  EXPECT_LE(s.Reads, rows) << "one read a line of the page";
  EXPECT_EQ(View->SBFilePosition->Max(), 62) << "every line can start the page";
  EXPECT_EQ(View->SBFilePosition->PageSize(), (View->VG->ClientHeight() - 20) / 20);
  s.Reads = 0;
  View->SBFilePosition->SetPosition(62);
  EXPECT_EQ(View->PageLine(), 62);
  EXPECT_EQ(View->VG->HexBrowser()->PositionBase(), 992);
  Render();
  EXPECT_EQ(View->VG->NodeList().Count(), 1) << "the last page holds the last line alone";
  EXPECT_EQ(s.Reads, 1);
  EXPECT_TRUE(s.NoReadPastEnd);
  // The wheel turned away from the user pages towards the start.
  View->ApplicationWheel(120);
  EXPECT_EQ(View->PageLine(), 62 - View->SBFilePosition->LargeChange());
  View->ApplicationWheel(-240);
  EXPECT_EQ(View->PageLine(), 62);
}

TEST_F(HexViewWindow, GoToAnswers) {
  TCountingStream s(test::RandomBytes(32, 5));
  View->Execute(&s, 0);
  struct Case {
    std::optional<String> answer;
    bool accepted;
    int64_t pageLine;
  };
  const Case cases[] = {
      {u"$10", true, 1}, {u"$20", false, 0}, {u"-1", false, 0}, {u"abc", false, 0}, {u"", false, 0},
      {u"$10000000000000000", false, 0}, {u"99999999999999999999", false, 0}, {u"16", true, 1}, {u"$1F", true, 1},
      {u"0", true, 0}, {std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? ToUTF8(*c.answer) : "cancel");
    View->SetPageLine(0);
    View->VG->SetSelectedID(nullptr);
    test::Messages().clear();
    Answer({c.answer});
    View->ACGoTo->Execute();
    EXPECT_EQ(View->PageLine(), c.pageLine);
    if (c.accepted) {
      EXPECT_TRUE(test::Messages().empty());
      EXPECT_EQ(View->VG->SelectedID(), TATBHexView::IDOf(1)) << "the first line of the page is selected";
      EXPECT_EQ(View->VG->HexBrowser()->Selected(), 0);
    } else if (c.answer) {
      EXPECT_EQ(test::Messages(), std::vector<std::string>{"INFMSG: Position incorrecte"});
    } else {
      EXPECT_TRUE(test::Messages().empty());
    }
  }
  // The preset: "$" and the page offset in at least 4 digits.
  View->SetPageLine(1);
  Answer({std::nullopt});
  View->ACGoTo->Execute();
  EXPECT_EQ(Asked.back(), "Atteindre...|Indiquez la position en octets|$0010");
  // Ctrl+G reaches the action from the window's keys.
  Answer({u"$0"});
  uint16_t key = 'G';
  View->KeyDown(key, ssCtrl);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(View->PageLine(), 0);
}

TEST_F(HexViewWindow, BytesPerLineChoices) {
  TCountingStream s(test::RandomBytes(200, 6));
  View->Execute(&s, 0);
  View->ACView32->Execute();
  EXPECT_EQ(View->VG->Bytes(), 32);
  EXPECT_TRUE(View->MIView32->Checked());
  EXPECT_FALSE(View->MIView16->Checked());
  struct Case {
    const char16_t* answer;
    int32_t bytes;  // 0: refused
  };
  for (const Case& c : {Case{u"0", 0}, Case{u"65", 0}, Case{u"x", 0}, Case{u"", 0}, Case{u"1", 1}, Case{u"64", 64},
                        Case{u"7", 7}}) {
    SCOPED_TRACE(ToUTF8(c.answer));
    const int32_t before = View->VG->Bytes();
    test::Messages().clear();
    Answer({String(c.answer)});
    View->MICustomWidth->Click();
    if (c.bytes == 0) {
      EXPECT_EQ(test::Messages(), std::vector<std::string>{"ERRMSG: Valeur incorrecte!"});
      EXPECT_EQ(View->VG->Bytes(), before);
    } else {
      EXPECT_TRUE(test::Messages().empty());
      EXPECT_EQ(View->VG->Bytes(), c.bytes);
      EXPECT_TRUE(View->MICustomWidth->Checked());
      EXPECT_FALSE(View->MIView16->Checked() || View->MIView32->Checked());
      EXPECT_EQ(View->SBFilePosition->Max(), HexLineCount(200, c.bytes) - 1);
    }
  }
  EXPECT_EQ(Asked.back(), "Largeur personnalisée|Saisissez le nombre d'octets (1 à 64)|64");
  View->ACView16->Execute();
  EXPECT_EQ(View->VG->Bytes(), 16);
  EXPECT_TRUE(View->MIView16->Checked());
  EXPECT_FALSE(View->MICustomWidth->Checked());
}

TEST_F(HexViewWindow, CopyTheSelectedLine) {
  const std::string data = "ABCDEFGHIJKLMNOP\x01\x02Q";
  TCountingStream s(data);
  View->Execute(&s, 0);
  Clipboard()->SetAsText(u"before");
  View->ACCopy->Execute();
  EXPECT_EQ(Clipboard()->AsText(), u"") << "nothing selected: an empty text";
  View->VG->SetSelectedID(TATBHexView::IDOf(1));
  View->ACCopy->Execute();
  EXPECT_EQ(ToUTF8(Clipboard()->AsText()),
            "00000000\t" + LineHex(data.substr(0, 16)) + "\t" + LineChars(data.substr(0, 16)));
  View->VG->SetSelectedID(TATBHexView::IDOf(2));
  EXPECT_EQ(ToUTF8(View->VG->SelectedLineText()), "00000010\t 01 02 51 \t ..Q");
}

TEST_F(HexViewWindow, AVirtualStreamOfTwoToTheFortyBytesPagesToItsEnd) {
  const int64_t size = int64_t(1) << 40;
  test::TVirtualStream s(size);
  View->Execute(&s, 0);
  const int64_t lines = size / 16;
  EXPECT_LE(View->SBFilePosition->Max(), INT32_MAX);
  View->SBFilePosition->SetPosition(View->SBFilePosition->Max());
  Render();
  EXPECT_GE(View->PageLine(), lines - 64);
  EXPECT_LE(View->PageLine(), lines - 1);
  // "Atteindre..." reaches the last line exactly.
  Answer({u"$" + IntToHex(static_cast<uint64_t>(size - 1), 1)});
  View->ACGoTo->Execute();
  EXPECT_EQ(View->PageLine(), lines - 1);
  Render();
  ASSERT_EQ(View->VG->NodeList().Count(), 1);
  EXPECT_EQ(ToUTF8(View->VG->SelectedLineText()).substr(0, 12), "FFFFFFFFF0\t ");
  EXPECT_LE(s.Reads, View->VG->HexBrowser()->Rows() + 4);
}

TEST_F(HexViewWindow, OwnershipOnCloseAndOnOpen) {
  test::TTempDir dir;
  const std::string file = dir.File("data.bin");
  test::WriteFileBytes(file, test::RandomBytes(40, 7));
  bool freed = false;
  auto* owned = new TCountingStream("owned bytes", &freed);
  View->Execute(owned, HexViewOptionBit(hvoOwnsPassedDataStream));
  // A file that cannot be opened keeps the stream on show.
  TOpenDialog::ExecuteHook() = [&](TOpenDialog*, std::vector<String>& files) {
    files = {UTF8Decode(dir.File("missing.bin"))};
    return true;
  };
  EXPECT_THROW(View->ACOpen->Execute(), Exception);
  EXPECT_FALSE(freed);
  EXPECT_EQ(View->DataStream(), owned);
  // Opening a file frees the owned stream and owns the file's.
  TOpenDialog::ExecuteHook() = [&](TOpenDialog* d, std::vector<String>& files) {
    EXPECT_EQ(d->Filter(), u"Tous fichiers (*.*)|*.*");
    EXPECT_TRUE(d->Options() & ofFileMustExist);
    files = {UTF8Decode(file)};
    return true;
  };
  View->ACOpen->Execute();
  EXPECT_TRUE(freed);
  EXPECT_EQ(View->DataStream()->Size(), 40);
  EXPECT_EQ(ToUTF8(View->Caption()), "HexView - " + file + " - 40 B");
  EXPECT_TRUE(View->Options() & HexViewOptionBit(hvoOwnsPassedDataStream));
  // Saving writes the whole stream.
  TOpenDialog::ExecuteHook() = [&](TOpenDialog* d, std::vector<String>& files) {
    EXPECT_TRUE(d->IsSave());
    files = {UTF8Decode(dir.File("copy.bin"))};
    return true;
  };
  View->ACSave->Execute();
  EXPECT_EQ(test::ReadFileBytes(dir.File("copy.bin")), test::ReadFileBytes(file));
  // Closing frees the owned stream (ASan tells a double free or a leak); the imager goes too.
  View->ACHexImager->Execute();
  ASSERT_NE(View->Imager(), nullptr);
  EXPECT_TRUE(View->MIHexImager->Checked());
  View->Close();
  EXPECT_EQ(View->DataStream(), nullptr);
  EXPECT_EQ(View->Imager(), nullptr);
  EXPECT_FALSE(View->MIHexImager->Checked());

  // A stream not owned stays with its owner.
  bool kept = false;
  TCountingStream mine("mine", &kept);
  View->Execute(&mine, 0);
  View->Close();
  EXPECT_FALSE(kept);
}

TEST_F(HexViewWindow, FreeFormOnCloseFreesTheWindowFromTheLoop) {
  bool freed = false;
  auto* view = new THexView(nullptr);
  QPointer<QWidget> window(view->Widget());
  view->Execute(new TCountingStream("x", &freed), HexViewOptionBit(hvoFreeFormOnClose) | HexViewOptionBit(hvoOwnsPassedDataStream));
  view->Close();
  EXPECT_TRUE(freed);
  EXPECT_TRUE(test::RunLoopUntil([&] { return window.isNull(); }));
}

TEST_F(HexViewWindow, TheImagerFollowsThePage) {
  TCountingStream s(test::RandomBytes(4096, 8));
  View->Execute(&s, 0);
  View->ACHexImager->Execute();
  THexImager* imager = View->Imager();
  ASSERT_NE(imager, nullptr);
  EXPECT_EQ(imager->Stream(), &s);
  EXPECT_EQ(imager->Position(), 0);
  View->SBFilePosition->SetPosition(10);
  EXPECT_EQ(imager->Position(), 160);
  View->ACHexImager->Execute();
  EXPECT_EQ(View->Imager(), imager) << "made once";
}

// "Enregistrer..." over an older file with each of its calls failing in turn (each errno class,
// each read and write cut short, each allocation refused): the old file stays whole or the new
// one is, the error names the file and why, and the window keeps its stream and saves at the
// next try.
TEST_F(HexViewWindow, ASaveAtEveryFailurePointKeepsTheOldFile) {
  test::TTempDir dir;
  const std::string file = dir.File("saved.bin"), old = "the older file", data = test::RandomBytes(70000, 5);
  TCountingStream stream(data);
  View->Execute(&stream, 0, u"dump.bin");
  const String caption = View->Caption();
  TOpenDialog::ExecuteHook() = [&](TOpenDialog*, std::vector<String>& files) {
    files = {UTF8Decode(file)};
    return true;
  };
  test::TSweepOptions options;
  // Every errno class was swept once in full (EAGAIN of a write is not retried: the platform's
  // write loop retries EINTR only); the suite keeps a full disk, a failing one and an interrupt.
  options.Errnos = {ENOSPC, EIO, EINTR};
  options.ShortCounts = true;
  options.Allocations = true;
  options.Prepare = [&] { test::WriteFileBytes(file, old); };
  options.CheckSecondTry = [&] { EXPECT_TRUE(test::ReadFileBytes(file) == data); };
  const auto summary = test::SweepFailurePoints([&] { View->ACSave->Execute(); }, [&](const test::TSweepRun& run) {
    test::CheckSweptSave(run, file, old, data);
    EXPECT_EQ(View->DataStream(), &stream);
    EXPECT_EQ(View->Caption(), caption);
  }, options);
  std::printf("hex viewer save: %s\n", summary.ToString().c_str());
}

}  // namespace
}  // namespace vt
