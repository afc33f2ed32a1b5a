// The log-entry window offscreen on logs made by the log maker (formats 1.0 and 1.2) with a few
// rows of the test's own: the fields, the optional PID and thread columns, the time stamps with
// their day names, the attachment list and sizes (also of DATA stored as text), each line opening
// its own bytes in a hex viewer that outlives the window, an unknown row id, and the View buttons'
// editor hook.
#include <gtest/gtest.h>

#include <QPointer>
#include <QWidget>
#include <memory>
#include <new>

#include "AppTestSupport.h"
#include "Libraries/UStreams.h"
#include "LogDatabaseSink.h"
#include "LogMaker.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLogEntry.h"
#include "app/FHexView.h"
#include "app/FLogEntry.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/SysUtils.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

// Our event: a Tuesday, with three attachments of 1,536 bytes, none and a text.
constexpr int64_t kEvent = 1000;
const TDateTime kServerTime = EncodeDate(2024, 1, 2) + EncodeTime(13, 45, 6, 789);

class LogEntryWindow : public ::testing::TestWithParam<TLogFormat> {
 protected:
  void SetUp() override {
    Path = Dir.File("log.sql3");
    {
      TSQLiteLogSink sink(Path);
      WriteLogDatabase(sink, GetParam(), 7, 20);
      sink.Close();
    }
    Cx = std::make_unique<TXKRConnexion>(nullptr);
    Cx->SetMiddleware(u"SQLite3");
    Cx->Params()->Add(u"DB_NAME=" + UTF8Decode(Path));
    Cx->Open();
    const bool v12 = GetParam() == TLogFormat::v1_2;
    const bool v10 = GetParam() == TLogFormat::v1_0;
    Exec(u"insert into LOG (ROWID, LOG_TIME, CLIENT_TIME, CLIENT_IP, CLIENT_NAME, MACHINE_USER, PROG_NAME, PROG_VERSION, " +
         String(v10 ? u"" : u"PROG_PID, ") + String(v12 ? u"THREAD_ID, " : u"") +
         u"USER_NAME, ENTRY_CLASS, SUMMARY, DETAILS) values (1000, " + FloatToStr(kServerTime) + u", " +
         FloatToStr(kServerTime + 0.5) + u", '10.0.0.7', 'PC-7', 'bob', 'Ledger', '2.1', " + String(v10 ? u"" : u"4321, ") +
         String(v12 ? u"99, " : u"") + u"'alice', 'EAccessViolation', 'line 1' || char(10) || 'line 2', null)");
    Exec(u"insert into LOG_ATTACH (LOG_ROWID, NAME, DATA) values (1000, 'dump.bin', zeroblob(1536))");
    Exec(u"insert into LOG_ATTACH (LOG_ROWID, NAME, DATA) values (1000, 'empty.bin', x'')");
    Exec(u"insert into LOG_ATTACH (LOG_ROWID, NAME, DATA) values (1000, 'note.txt', 'h' || char(233) || 'llo')");
    Form = LogEntryForm();
    Form->SetConnexion(Cx.get());
  }
  void TearDown() override {
    Form->OnShownModal = nullptr;
    Form->SetConnexion(nullptr);
    Cx.reset();
  }
  void Exec(const String& sql) {
    TXKRQuery q(nullptr);
    q.SetConnexion(Cx.get());
    q.LockExecSQL(sql);
  }
  // Runs Execute; `inside` sees the window while it is up, then it is closed.
  void Show(int64_t rowid, const std::function<void(TLogEntry*)>& inside) {
    Form->OnShownModal = [inside](TLogEntry* f) {
      QueueToMainThread([f, inside] {
        inside(f);
        f->Close();
      });
    };
    Form->Execute(rowid);
  }
  // The bytes the sqlite3 tool reads for an attachment row, as upper-case hex.
  std::string Tool(const std::string& sql) {
    std::string out = test::RunSqlite3(Path, sql);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string ToolHex(int64_t attachRowID) {
    return Tool("select hex(DATA) from LOG_ATTACH where ROWID=" + std::to_string(attachRowID) + ";");
  }

  test::TTempDir Dir;
  std::string Path;
  std::unique_ptr<TXKRConnexion> Cx;
  TLogEntry* Form = nullptr;
};

TEST_P(LogEntryWindow, FieldsOfAnEvent) {
  const bool v10 = GetParam() == TLogFormat::v1_0;
  const bool v12 = GetParam() == TLogFormat::v1_2;
  bool seen = false;
  Show(kEvent, [&](TLogEntry* f) {
    seen = true;
    EXPECT_TRUE(f->Visible());
    EXPECT_EQ(ToUTF8(f->Caption()), "Log entry 1000");
    EXPECT_EQ(f->ROWID(), kEvent);
    EXPECT_EQ(f->STEntryClass->Caption(), u"EAccessViolation");
    EXPECT_EQ(f->STEntryClass->ShownText(), u"EAccessViolation");
    EXPECT_TRUE(f->STEntryClass->Font()->Style() & fsBold);
    const TFormatSettings& fs = FormatSettings();
    const String day = fs.LongDayNames[2];  // Tuesday
    const String sep(1, fs.DateSeparator), tsep(1, fs.TimeSeparator);
    EXPECT_EQ(ToUTF8(f->STServerTimeStamp->Caption()),
              ToUTF8(day + u" 02" + sep + u"01" + sep + u"2024 13" + tsep + u"45" + tsep + u"06.789"));
    if (!std::getenv("VT_TEST_LOCALE_RUN")) {
      EXPECT_EQ(ToUTF8(f->STServerTimeStamp->Caption()), "Tuesday 02/01/2024 13:45:06.789");
    }
    EXPECT_EQ(ToUTF8(f->STClientTimeStamp->Caption()),
              ToUTF8(fs.LongDayNames[3] + u" 03" + sep + u"01" + sep + u"2024 01" + tsep + u"45" + tsep + u"06.789"));
    EXPECT_EQ(f->STClientIP->Caption(), u"10.0.0.7");
    EXPECT_EQ(f->STClientName->Caption(), u"PC-7");
    EXPECT_EQ(f->STClientUser->Caption(), u"bob");
    EXPECT_EQ(f->STProgName->Caption(), u"Ledger");
    EXPECT_EQ(f->STProgVersion->Caption(), u"2.1");
    EXPECT_EQ(f->STProgUserName->Caption(), u"alice");
    EXPECT_EQ(f->STProgPID->Caption(), v10 ? u"" : u"4321") << "no PROG_PID column before 1.1";
    EXPECT_EQ(f->STThreadID->Caption(), v12 ? u"99" : u"") << "no THREAD_ID column before 1.2";
    EXPECT_EQ(f->MESummary->Lines()->Count(), 2);
    EXPECT_EQ(f->MESummary->Lines()->Strings(1), u"line 2");
    EXPECT_EQ(f->MEDetails->Lines()->Count(), 0) << "a null text is empty";
    // The attachment list: each line keeps its row id, the sizes in kiB with one decimal.
    ASSERT_EQ(f->VGAttachements->RowCount(), 3);
    EXPECT_EQ(f->VGAttachements->Lines()->Lines(0)->CellCaption(0), u"dump.bin");
    EXPECT_EQ(f->VGAttachements->Lines()->Lines(0)->CellCaption(1), u"1.5");
    EXPECT_EQ(f->VGAttachements->Lines()->Lines(1)->CellCaption(1), u"0.0");
    EXPECT_EQ(f->VGAttachements->Lines()->Lines(2)->CellCaption(1), u"0.0") << "6 bytes of text, not 5 characters";
    EXPECT_EQ(f->VGAttachements->Column(1)->Alignment(), taRightJustify);
    EXPECT_EQ(f->VGAttachements->Column(0)->Width(), 210);
    EXPECT_FALSE(f->XKRQuery1->Locked() || f->XKRQuery2->Locked());
  });
  EXPECT_TRUE(seen);
  EXPECT_FALSE(Form->Visible());
  EXPECT_EQ(Form->VGAttachements->RowCount(), 0) << "the list is cleared on close";
  EXPECT_FALSE(Form->XKRQuery1->Active() || Form->XKRQuery2->Active());
}

TEST_P(LogEntryWindow, EachLineOpensItsOwnBytes) {
  std::vector<QPointer<QWidget>> viewers;
  std::vector<std::string> shown, tool;
  Show(kEvent, [&](TLogEntry* f) {
    for (int i = 0; i < f->VGAttachements->RowCount(); ++i) {
      TIVirtualGridLine* line = f->VGAttachements->Lines()->Lines(i);
      f->VGAttachements->SetSelectedLine(line);
      const int before = Screen->FormCount();
      f->VGAttachementsDblClick(f->VGAttachements);
      ASSERT_EQ(Screen->FormCount(), before + 1);
      auto* view = dynamic_cast<THexView*>(Screen->Forms(Screen->FormCount() - 1));
      ASSERT_NE(view, nullptr);
      EXPECT_TRUE(view->Visible()) << "shown without waiting";
      EXPECT_EQ(view->Owner(), Application);
      EXPECT_EQ(view->Options(), HexViewOptionBit(hvoFreeFormOnClose) | HexViewOptionBit(hvoOwnsPassedDataStream));
      TStream* s = view->DataStream();
      s->SetPosition(0);
      shown.push_back(test::ToHex(s->ReadRaw(s->Size())));
      tool.push_back(ToolHex(line->Tag()));
      viewers.emplace_back(view->Widget());
    }
    EXPECT_FALSE(f->XKRQuery3->Locked());
    // No line selected: nothing opens.
    f->VGAttachements->SetSelectedLine(nullptr);
    const int before = Screen->FormCount();
    f->VGAttachementsDblClick(f->VGAttachements);
    EXPECT_EQ(Screen->FormCount(), before);
  });
  ASSERT_EQ(shown.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string upper = shown[i];
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(upper, tool[i]) << "line " << i;
  }
  EXPECT_EQ(tool[0], std::string(3072, '0'));
  EXPECT_EQ(tool[2], "68C3A96C6C6F");
  // The viewers outlive the log-entry window and free themselves when closed.
  for (auto& w : viewers) {
    ASSERT_FALSE(w.isNull());
    EXPECT_TRUE(w->isVisible());
    TControl::FromWidget(w)->Perform(WM_CLOSE);
    dynamic_cast<TCustomForm*>(TControl::FromWidget(w))->Close();
  }
  EXPECT_TRUE(test::RunLoopUntil([&] {
    for (auto& w : viewers)
      if (!w.isNull()) return false;
    return true;
  }));
}

TEST_P(LogEntryWindow, AnAttachmentWhoseRowIsGoneOpensNothing) {
  Show(kEvent, [&](TLogEntry* f) {
    ASSERT_EQ(f->VGAttachements->RowCount(), 3);
    Exec(u"delete from LOG_ATTACH where NAME='dump.bin'");
    f->VGAttachements->SetSelectedIndex(0);
    const int before = Screen->FormCount();
    f->VGAttachementsDblClick(f->VGAttachements);
    EXPECT_EQ(Screen->FormCount(), before);
    EXPECT_FALSE(f->XKRQuery3->Locked() || f->XKRQuery3->Active());
  });
}

TEST_P(LogEntryWindow, AnEventWithoutAttachmentsAndAnUnknownRow) {
  Exec(u"delete from LOG_ATTACH where LOG_ROWID=1000");
  Show(kEvent, [](TLogEntry* f) { EXPECT_EQ(f->VGAttachements->RowCount(), 0); });
  bool shown = false;
  Form->OnShownModal = [&](TLogEntry* f) {
    shown = true;
    f->Close();
  };
  try {
    Form->Execute(987654);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(ToUTF8(e.Message).find("no active record"), std::string::npos) << ToUTF8(e.Message);
  }
  EXPECT_FALSE(shown) << "the window is not shown";
  EXPECT_FALSE(Form->XKRQuery1->Locked()) << "unlocked on the error path";
  EXPECT_FALSE(Form->XKRQuery1->Active());
}

// An event whose database fails under the window (each of the engine's calls failing in turn, as
// on a failing disk) is not shown: the query's error reaches the caller, the three queries are
// unlocked and closed, and the same event opens at the next try.
TEST_P(LogEntryWindow, AnEventThatCannotBeReadLeavesTheQueriesUsable) {
  bool shown = false;
  auto road = [&] {
    shown = false;
    Show(kEvent, [&](TLogEntry* f) { shown = f->VGAttachements->RowCount() == 3; });
  };
  test::TSweepOptions options;
  options.Errnos = {EIO};
  options.CheckSecondTry = [&] { EXPECT_TRUE(shown); };
  const auto summary = test::SweepFailurePoints(road, [&](const test::TSweepRun& run) {
    for (TXKRQuery* q : {Form->XKRQuery1, Form->XKRQuery2, Form->XKRQuery3}) {
      EXPECT_FALSE(q->Locked() || q->Active());
    }
    EXPECT_FALSE(Form->Visible());
    if (!run.Error) {
      EXPECT_TRUE(shown);
      return;
    }
    EXPECT_FALSE(shown);
    EXPECT_NE(run.ErrorAs<Exception>(), nullptr) << run.ErrorText();
  }, options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
}

// A double click on an attachment whose viewer cannot be made (its own allocation refused): the
// error travels, no viewer opens, the attachment's query is free and its stream, made before the
// viewer, is freed (the sanitizer build's leak check watches it); the next double click opens it.
TEST_P(LogEntryWindow, AnAttachmentWhoseViewerCannotBeMadeOpensNone) {
  Show(kEvent, [&](TLogEntry* f) {
    TIVirtualGridLine* line = f->VGAttachements->Lines()->Lines(0);
    f->VGAttachements->SetSelectedLine(line);
    // The allocations before the viewer's own: the attachment's read and its stream.
    auto before = [&] { delete new TReadOnlyStream(std::move(*ReadAttachmentData(f->XKRQuery3, line->Tag()))); };
    before();
    int viewer = 0;
    {
      test::TAllocationFaults counting;
      before();
      viewer = counting.Count() + 1;
    }
    const int forms = Screen->FormCount();
    bool raised = false;
    {
      test::TAllocationFaults faults(viewer);
      try {
        f->VGAttachementsDblClick(f->VGAttachements);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(Screen->FormCount(), forms);
    EXPECT_FALSE(f->XKRQuery3->Locked() || f->XKRQuery3->Active());
    f->VGAttachementsDblClick(f->VGAttachements);
    ASSERT_EQ(Screen->FormCount(), forms + 1);
    auto* view = dynamic_cast<THexView*>(Screen->Forms(Screen->FormCount() - 1));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->DataStream()->Size(), 1536);
    view->Close();
  });
}

// An attachment's double-click with its allocations refused in turn (a sample of them): the
// out-of-memory error reaches the caller and no viewer is left (one whose set-up failed goes at
// once, with its stream; the sanitizer build's leak check watches), the attachments' query is
// unlocked and closed, its connection out of every transaction (another process writes at once),
// and the next double-click opens the viewer. Every allocation was swept once in the sanitizer
// build; the suite keeps one in 23.
TEST_P(LogEntryWindow, AnAttachmentUnderARefusedAllocation) {
  Show(kEvent, [&](TLogEntry* f) {
    f->VGAttachements->SetSelectedLine(f->VGAttachements->Lines()->Lines(0));
    const int forms = Screen->FormCount();
    const auto closeViewer = [&] {
      if (Screen->FormCount() == forms) return;
      auto* view = dynamic_cast<THexView*>(Screen->Forms(Screen->FormCount() - 1));
      ASSERT_NE(view, nullptr);
      ASSERT_EQ(view->DataStream()->Size(), 1536);
      view->Close();
      ASSERT_TRUE(test::RunLoopUntil([&] { return Screen->FormCount() == forms; }));
    };
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    options.OwnAllocationsOnly = true;
    options.AllocationStride = 23;
    options.Prepare = closeViewer;
    options.CheckSecondTry = [&] {
      EXPECT_EQ(Screen->FormCount(), forms + 1);
      closeViewer();
    };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { f->VGAttachementsDblClick(f->VGAttachements); },
        [&](const test::TSweepRun& run) {
          if (run.Error) {
            EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
            EXPECT_EQ(Screen->FormCount(), forms);
          }
          closeViewer();
          EXPECT_FALSE(f->XKRQuery3->Locked() || f->XKRQuery3->Active());
          EXPECT_FALSE(Cx->InTransaction());
          EXPECT_EQ(Tool("update LOG_ATTACH set NAME=NAME where NAME='empty.bin';"), "");
        },
        options);
    EXPECT_GT(summary.Allocations, 10);
  });
}

TEST_P(LogEntryWindow, ViewButtonsOpenTheEditorHook) {
  EXPECT_FALSE(Form->BBViewSummary->Enabled()) << "no editor: the buttons wait for it";
  std::vector<std::pair<String, String>> opened;
  SetLogEntryTextEditor([&](const String& text, const String& title) { opened.emplace_back(title, text); });
  EXPECT_TRUE(Form->BBViewSummary->Enabled() && Form->BBViewDetails->Enabled());
  Show(kEvent, [](TLogEntry* f) {
    f->BBViewSummaryClick(f->BBViewSummary);
    f->BBViewDetailsClick(f->BBViewDetails);
  });
  SetLogEntryTextEditor(nullptr);
  EXPECT_FALSE(Form->BBViewDetails->Enabled());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(ToUTF8(opened[0].first), "Summary of 1000");
  EXPECT_EQ(ToUTF8(opened[0].second).rfind("line 1", 0), 0u);
  EXPECT_EQ(ToUTF8(opened[1].first), "Details of 1000");
  EXPECT_EQ(opened[1].second, u"");
  EXPECT_EQ(Form->BBViewSummary->GlyphStandard(), u"Sb_Std_Edit");
  EXPECT_EQ(Form->BBViewSummary->Caption(), u"View");
}

TEST_P(LogEntryWindow, TheMakersEventsOpen) {
  // Every event the log maker wrote opens; its attachments list their byte counts.
  for (int64_t rowid = 1; rowid <= 20; ++rowid) {
    SCOPED_TRACE(rowid);
    const std::string count = Tool( "select count(*) from LOG_ATTACH where LOG_ROWID=" + std::to_string(rowid) + ";");
    Show(rowid, [&](TLogEntry* f) {
      EXPECT_EQ(std::to_string(f->VGAttachements->RowCount()), count);
      EXPECT_FALSE(f->STEntryClass->Caption().empty());
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LogEntryWindow, ::testing::Values(TLogFormat::v1_0, TLogFormat::v1_2),
                         [](const auto& info) { return info.param == TLogFormat::v1_0 ? "v1_0" : "v1_2"; });

TEST(LogEntrySizes, OneDecimalOfKibibytes) {
  EXPECT_EQ(AttachmentSizeText(1536), u"1.5");
  EXPECT_EQ(AttachmentSizeText(0), u"0.0");
  EXPECT_EQ(AttachmentSizeText(1024 * 1024), u"1024.0");
  EXPECT_EQ(AttachmentSizeText(51), u"0.0");
  EXPECT_EQ(AttachmentSizeText(52), u"0.1");
}

}  // namespace
}  // namespace vt
