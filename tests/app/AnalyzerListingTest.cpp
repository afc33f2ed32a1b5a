// The main window's event list (offscreen): counts and the 50,000-line cap, the filters against the
// sqlite3 tool, the cells, the refresh timer and a failing listing. The logs are made by
// tests/app/make_count_log.py with python's own sqlite3 module.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "Libraries/Strings.h"
#include "Libraries/UCrashTools.h"
#include "app/AnalyzerTestSupport.h"
#include "app/FAnalyzerMain.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

class AnalyzerListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallAppLogSink();
    Dir = new test::TTempDir();
    test::MakePythonLog("--rows 50001", Dir->File("count.sql3"));
    test::MakePythonLog("--rows 30", Dir->File("small.sql3"));
    test::MakePythonLog("--rows 30 --no-summary", Dir->File("nosummary.sql3"));
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override { Form = std::make_unique<TAnalyzerMain>(Application); }
  void TearDown() override { Form.reset(); }

  void Open(const std::string& name) {
    Form->OpenLogFile(UTF8Decode(Dir->File(name)));
    ASSERT_TRUE(Form->FLoaded);
    WaitForListing();
  }
  void WaitForListing() {
    ASSERT_TRUE(test::AppPumpUntil([&] { return !Form->TIRefresh->Enabled(); }));
  }
  // Selects the box's item with that text (item 0, "*all*", for an empty text).
  static void Choose(TComboBox97* box, const String& text) {
    box->SetItemIndex(text.empty() ? 0 : box->Items()->IndexOf(text));
    ASSERT_TRUE(text.empty() || box->ItemIndex() > 0) << ToUTF8(text);
  }
  void ResetFilters() {
    for (TComboBox97* box : {Form->CBClientIP, Form->CBClientName, Form->CBTSEClientName, Form->CBProgName,
                             Form->CBProgVersion, Form->CBClientUser, Form->CBProgUser, Form->CBClass})
      box->SetItemIndex(0);
    Form->EDSummary->SetText(String());
  }
  // The listed lines' ROWIDs grouped by their time, newest first: ties may come in any order.
  std::vector<std::pair<int64_t, std::set<int64_t>>> Listed() const {
    std::vector<std::pair<int64_t, std::set<int64_t>>> groups;
    for (int i = 0; i < Form->VGData->RowCount(); ++i) {
      TIVirtualGridLine* line = Form->VGData->Lines()->Lines(i);
      if (groups.empty() || groups.back().first != line->CellData(0)) groups.push_back({line->CellData(0), {}});
      groups.back().second.insert(line->Tag());
    }
    return groups;
  }
  // The same from the sqlite3 tool for a where clause.
  std::vector<std::pair<int64_t, std::set<int64_t>>> ToolListed(const std::string& where, int limit = 50000) const {
    std::vector<std::pair<int64_t, std::set<int64_t>>> groups;
    for (const std::string& row : test::Sqlite3Lines(
             Dir->File(CurrentLog), "select cast(round(log_time * 86400000) as integer), rowid from log where " + where +
                                        " order by log_time desc limit " + std::to_string(limit))) {
      const size_t bar = row.find('|');
      const int64_t ms = std::stoll(row.substr(0, bar)), id = std::stoll(row.substr(bar + 1));
      if (groups.empty() || groups.back().first != ms) groups.push_back({ms, {}});
      groups.back().second.insert(id);
    }
    return groups;
  }

  static test::TTempDir* Dir;
  std::string CurrentLog = "small.sql3";
  std::unique_ptr<TAnalyzerMain> Form;
};

test::TTempDir* AnalyzerListing::Dir = nullptr;

// 50,001 events: the counts of the status text around the cap, and the cap keeps the newest.
TEST_F(AnalyzerListing, CountsAndKeepsTheNewestUnderTheCap) {
  CurrentLog = "count.sql3";
  Open(CurrentLog);
  struct Case {
    const char* What;
    TComboBox97* Box;
    const char16_t* Item;
    const char16_t* Summary;
    const char16_t* Status;
    int Rows;
  };
  const Case cases[] = {
      {"everything (50,001)", nullptr, u"", u"", u"  More than 50000 entries", 50000},
      {"program P (50,000)", Form->CBProgName, u"P", u"", u"  More than 50000 entries", 50000},
      {"class B (49,999)", Form->CBClass, u"B", u"", u"  49999 entries", 49999},
      {"class A (1)", Form->CBClass, u"A", u"", u"  1 entry", 1},
      {"no summary matches", nullptr, u"", u"no such text", u"  No matching entries", 0},
  };
  for (const Case& c : cases) {
    ResetFilters();
    if (c.Box) Choose(c.Box, c.Item);
    Form->EDSummary->SetText(c.Summary);
    Form->CBClientIPChange(nullptr);
    WaitForListing();
    EXPECT_EQ(Form->StatusText(), c.Status) << c.What;
    EXPECT_EQ(Form->VGData->RowCount(), c.Rows) << c.What;
  }
  ResetFilters();
  Form->ApplyFilters();
  // Newest first: the oldest event (ROWID 1) is the one the cap leaves out.
  EXPECT_EQ(Form->VGData->Lines()->First()->Tag(), 50001);
  EXPECT_EQ(Form->VGData->Lines()->Last()->Tag(), 2);
}

// Each filter lists what the tool lists for the same condition, ties as sets.
TEST_F(AnalyzerListing, FiltersListWhatTheToolLists) {
  Open(CurrentLog);
  EXPECT_EQ(Listed(), ToolListed("1=1"));
  struct Case {
    const char* What;
    TComboBox97* Box;
    const char16_t* Item;
    const char16_t* Summary;
    const char* Where;
  };
  const Case cases[] = {
      {"a quote", Form->CBClientName, u"O'Brien", u"", "client_name = 'O''Brien'"},
      {"client ip", Form->CBClientIP, u"10.0.0.3", u"", "client_ip = '10.0.0.3'"},
      {"tse", Form->CBTSEClientName, u"TSE-1", u"", "tse_client_name = 'TSE-1'"},
      {"version", Form->CBProgVersion, u"1.2", u"", "prog_version = '1.2'"},
      {"client user", Form->CBClientUser, u"user2", u"", "machine_user = 'user2'"},
      {"prog user", Form->CBProgUser, u"prog1", u"", "user_name = 'prog1'"},
      {"percent matches itself only", nullptr, u"", u"50%", "summary = '50% done'"},
      {"underscore matches itself only", nullptr, u"", u"a_b", "summary = 'a_b'"},
      {"ASCII case is ignored", nullptr, u"", u"A_B", "summary = 'a_b'"},
      {"slash matches itself", nullptr, u"", u"A/B", "summary = 'A/B'"},
      {"part of a text", nullptr, u"", u"ent 2", "summary like '%ent 2%'"},
  };
  for (const Case& c : cases) {
    ResetFilters();
    if (c.Box) Choose(c.Box, c.Item);
    Form->EDSummary->SetText(c.Summary);
    Form->ApplyFilters();
    EXPECT_FALSE(Listed().empty()) << c.What;
    EXPECT_EQ(Listed(), ToolListed(c.Where)) << c.What;
  }
  // A NUL ends the summary text, as it ends a quoted value: the search is for what comes before it.
  ResetFilters();
  Form->EDSummary->SetText(String(u"ent 2\0zz", 8));
  Form->ApplyFilters();
  EXPECT_EQ(Listed(), ToolListed("summary like '%ent 2%'"));
  // Two conditions together.
  ResetFilters();
  Choose(Form->CBClientIP, u"10.0.0.1");
  Choose(Form->CBClass, u"B");
  Form->EDSummary->SetText(u"event");
  Form->ApplyFilters();
  EXPECT_EQ(Listed(), ToolListed("client_ip = '10.0.0.1' and entry_class = 'B' and summary like 'event%'"));
}

// The cells of a line hold what the tool reads for its event; the time and id columns make their
// text from the cell data.
TEST_F(AnalyzerListing, CellsHoldTheEvent) {
  Open(CurrentLog);
  TIVirtualGrid* grid = Form->VGData;
  ASSERT_EQ(grid->RowCount(), 30);
  for (int i : {0, 5, 23, 29}) {
    TIVirtualGridLine* line = grid->Lines()->Lines(i);
    const std::string id = std::to_string(line->Tag());
    const std::vector<std::string> row = test::Sqlite3Lines(
        Dir->File(CurrentLog),
        "select ifnull(client_ip, ''), client_name, machine_user, tse_client_name, prog_pid, thread_id, prog_name, "
        "prog_version, user_name, entry_class, summary from log where rowid = " + id);
    ASSERT_EQ(row.size(), 1u);
    std::string cells;
    for (int c = 1; c <= 11; ++c) {
      String text = line->CellCaption(c);
      if (c == 5 || c == 6) Form->VGDataColumn5CellNeedText(grid, line->Cells(c), text);
      cells += (c > 1 ? "|" : "") + ToUTF8(text);
    }
    EXPECT_EQ(cells, row[0]) << id;
  }
  // The oldest event lies at midnight: the date alone; the next one a minute later.
  String text;
  Form->VGDataColumn0CellNeedText(grid, grid->Lines()->Last()->Cells(0), text);
  EXPECT_EQ(text, u"15/03/2023");
  Form->VGDataColumn0CellNeedText(grid, grid->Lines()->Lines(28)->Cells(0), text);
  EXPECT_EQ(text, u"15/03/2023 00:01:00");
  // A null text is an empty caption.
  bool sawNullIP = false;
  for (int i = 0; i < grid->RowCount(); ++i)
    if (grid->Lines()->Lines(i)->Tag() == 7) sawNullIP = grid->Lines()->Lines(i)->CellCaption(1).empty();
  EXPECT_TRUE(sawNullIP);
}

// Changes made within one interval give one query; nothing lists before a load.
TEST_F(AnalyzerListing, TheTimerFoldsChangesIntoOneQuery) {
  Form->TIRefreshTimer(nullptr);
  Form->CBClientIPChange(nullptr);
  test::PumpFor(120);
  EXPECT_EQ(Form->ListingCount(), 0);
  EXPECT_FALSE(Form->TIRefresh->Enabled());

  Open(CurrentLog);
  EXPECT_EQ(Form->ListingCount(), 1);
  Choose(Form->CBClientIP, u"10.0.0.1");
  Choose(Form->CBClass, u"B");
  Form->EDSummary->SetText(u"e");
  Form->EDSummary->SetText(u"ev");
  test::PumpFor(10);
  Form->EDSummary->SetText(u"eve");
  WaitForListing();
  test::PumpFor(150);
  EXPECT_EQ(Form->ListingCount(), 2);
  EXPECT_EQ(Listed(), ToolListed("client_ip = '10.0.0.1' and entry_class = 'B' and summary like '%eve%'"));
}

// A listing that fails (the log lacks SUMMARY) reaches the application's handler once: the timer
// is off, the query unlocked, the grid out of its update; the next change tries again.
TEST_F(AnalyzerListing, AFailingTickReportsOnce) {
  int reports = 0;
  String message;
  Application->OnException = [&](TObject*, std::exception_ptr e) {
    ++reports;
    try {
      std::rethrow_exception(e);
    } catch (const Exception& x) {
      message = x.Message;
    } catch (...) {
    }
  };
  Form->OpenLogFile(UTF8Decode(Dir->File("nosummary.sql3")));
  EXPECT_TRUE(Form->FLoaded);
  test::PumpFor(400);
  EXPECT_EQ(reports, 1);
  EXPECT_NE(message.find(u"SUMMARY"), String::npos) << ToUTF8(message);
  EXPECT_FALSE(Form->TIRefresh->Enabled());
  EXPECT_FALSE(Form->Query->Locked());
  EXPECT_FALSE(Form->VGData->Lines()->Updating());
  Form->CBClientIPChange(nullptr);
  test::PumpFor(200);
  EXPECT_EQ(reports, 2);
  Application->OnException = nullptr;
}

// A listing that fails after one that worked shows no count: the earlier one's would pass for it.
TEST_F(AnalyzerListing, AFailedListingShowsNoCount) {
  CurrentLog = "renamed.sql3";
  test::Shell("cp '" + Dir->File("small.sql3") + "' '" + Dir->File(CurrentLog) + "'");
  Open(CurrentLog);
  EXPECT_EQ(Form->StatusText(), u"  30 entries");
  int reports = 0;
  Application->OnException = [&](TObject*, std::exception_ptr) { ++reports; };
  ASSERT_EQ(test::Shell("sqlite3 '" + Dir->File(CurrentLog) + "' 'alter table LOG rename to LOG2'"), 0);
  Form->CBClientIPChange(nullptr);
  WaitForListing();
  test::PumpFor(100);
  Application->OnException = nullptr;
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(Form->VGData->RowCount(), 0);
  EXPECT_EQ(Form->StatusText(), u"");
}

// A double click hands the selected event's ROWID to the log-entry window's hook.
TEST_F(AnalyzerListing, DoubleClickShowsTheSelectedEvent) {
  std::vector<int64_t> shown;
  SetShowLogEntryProc([&](int64_t id) { shown.push_back(id); });
  Open(CurrentLog);
  Form->VGDataDblClick(nullptr);
  EXPECT_TRUE(shown.empty());
  Form->VGData->SetSelectedIndex(3);
  Form->VGDataDblClick(nullptr);
  EXPECT_EQ(shown, (std::vector<int64_t>{Form->VGData->Lines()->Lines(3)->Tag()}));
  SetShowLogEntryProc(nullptr);
}

// A sort the user chose stays after a filter change: the refilled rows come in that sort (equal
// values newest first, as the listing gave them), with the sorted column's arrow still shown.
TEST_F(AnalyzerListing, ARefillKeepsTheChosenSort) {
  struct Case {
    const char* what;
    int32_t column;
    TITVSortDirection direction;
    TComboBox97* TAnalyzerMain::*box;
    String value;
    std::string where, order;
  };
  const Case cases[] = {
      {"client name up, one program", lcClientName, sdAscending, &TAnalyzerMain::CBProgName, u"P", "prog_name = 'P'",
       "client_name collate nocase asc, log_time desc, rowid desc"},
      {"process id down, one class", lcProgPID, sdDescending, &TAnalyzerMain::CBClass, u"B", "entry_class = 'B'",
       "prog_pid desc"},
  };
  Open(CurrentLog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFilters();
    Form->ApplyFilters();
    Form->VGData->SortOnColumn(c.column, c.direction);
    Choose((*Form).*c.box, c.value);
    Form->ApplyFilters();
    EXPECT_EQ(Form->VGData->LastSortColumn(), Form->VGData->Columns()->GetItems(c.column));
    EXPECT_EQ(Form->VGData->LastSortDirection(), c.direction);
    std::vector<std::string> listed;
    for (int i = 0; i < Form->VGData->RowCount(); ++i) listed.push_back(std::to_string(Form->VGData->Lines()->Lines(i)->Tag()));
    EXPECT_EQ(listed, test::Sqlite3Lines(Dir->File(CurrentLog), "select rowid from log where " + c.where + " order by " + c.order));
  }
}

// Every column sorts into order with equal values side by side: the caption columns by their text
// (case-insensitive), the data columns by their data. Version texts mix numbers, dotted versions
// and words, which a date/number/text fallback orders in no consistent way.
TEST_F(AnalyzerListing, SortedColumnsAreOrderedWithEqualValuesTogether) {
  const String versions[] = {u"1.0", u"2.5", u"5.0-beta", u"9", u"10", u"10.1", u"12", u"7.0.1", u"v1.9", u"v1.10",
                             u"beta", u"01/02/2023", u"", u"3.2.1", u"1e3"};
  TIVirtualGrid* grid = Form->VGData;
  uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  grid->BeginUpdate();
  for (int i = 0; i < 3000; ++i) {
    TIVirtualGridLine* line = grid->Lines()->Add();
    line->SetTag(i + 1);
    line->SetCellData(lcTime, int64_t(next() % 50) * 86400000);
    line->SetCellData(lcProgPID, int64_t(next() % 40) - 20);
    line->SetCellCaption(lcProgVersion, versions[next() % std::size(versions)]);
    line->SetCellCaption(lcClientName, versions[next() % std::size(versions)] + u" host");
  }
  grid->EndUpdate();
  struct Case {
    int32_t column;
    TITVSortDirection direction;
  };
  for (const Case c : {Case{lcProgVersion, sdAscending}, Case{lcProgVersion, sdDescending}, Case{lcClientName, sdAscending},
                       Case{lcProgPID, sdAscending}, Case{lcTime, sdDescending}}) {
    grid->SortOnColumn(c.column, c.direction);
    const bool data = IsDataColumn(kLogColumns[c.column]);
    std::vector<String> keys;
    for (int i = 0; i < grid->RowCount(); ++i) {
      TIVirtualGridLine* line = grid->Lines()->Lines(i);
      keys.push_back(data ? IntToStr(line->CellData(c.column)) : line->CellCaption(c.column));
    }
    const std::string what = ToUTF8(kLogColumns[c.column].Caption) + (c.direction == sdAscending ? " up" : " down");
    std::set<String> done;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0 && keys[i] != keys[i - 1]) {
        EXPECT_TRUE(done.insert(keys[i - 1]).second) << what << ": \"" << ToUTF8(keys[i - 1]) << "\" in two runs";
        const int order = data ? (StrToInt64(keys[i - 1]) < StrToInt64(keys[i]) ? -1 : 1) : CompareTextFast(keys[i - 1], keys[i]);
        EXPECT_EQ((order > 0) - (order < 0), c.direction == sdAscending ? -1 : 1)
            << what << ": \"" << ToUTF8(keys[i - 1]) << "\" then \"" << ToUTF8(keys[i]) << "\" at " << i;
      }
    }
    EXPECT_EQ(done.count(keys.back()), 0u) << what;
  }
}

}  // namespace
}  // namespace vt
