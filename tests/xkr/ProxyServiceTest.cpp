// Stand-alone pieces of the proxy service: the slowest-queries list (its cap, order, ties and age
// limit, on an injected clock, and under concurrent suggestions) and component names from hosts.
#include <gtest/gtest.h>

#include <thread>

#include "XKR/UQueryLogXKRHelper.h"
#include "XKR/XKRP2PProxyService.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

TDateTime gNow = 46000.0;
TDateTime FixedNow() { return gNow; }

struct ClockGuard {
  ClockGuard() { SetClock(&FixedNow); }
  ~ClockGuard() { SetClock(nullptr); }
};

std::vector<std::string> Durations(TXKRP2PTopQueries& list) {
  std::vector<std::string> out;
  for (const TXKRP2PTopQuery& q : list.Snapshot()) out.push_back(UTF8Encode(q.SQLText) + "=" + std::to_string(static_cast<int>(q.DurationSeconds)));
  return out;
}

TEST(ProxyTopQueries, KeepsTheTwentySlowestOfTheLastThreeDays) {
  ClockGuard clock;
  gNow = 46000.0;
  TXKRP2PTopQueries list;
  list.Suggest(u"h", u"SQLite3", u"a", 5);
  list.Suggest(u"h", u"SQLite3", u"b", 7);
  list.Suggest(u"h", u"SQLite3", u"c", 5);  // equal: after the older one
  list.Suggest(u"h", u"SQLite3", u"d", 1);
  EXPECT_EQ(Durations(list), (std::vector<std::string>{"b=7", "a=5", "c=5", "d=1"}));
  for (int i = 0; i < 16; ++i) list.Suggest(u"h", u"SQLite3", u"f", 3);
  ASSERT_EQ(list.Count(), 20);
  list.Suggest(u"h", u"SQLite3", u"late", 1);  // would be 21st: not added
  EXPECT_EQ(list.Count(), 20);
  EXPECT_EQ(Durations(list).back(), "d=1");
  list.Suggest(u"h", u"SQLite3", u"top", 9);  // the last one goes
  EXPECT_EQ(Durations(list).front(), "top=9");
  EXPECT_EQ(Durations(list).back(), "f=3");
  EXPECT_EQ(list.Snapshot().front().TimeStamp, 46000.0);

  // Older than 3 days at the next suggestion: removed.
  gNow = 46003.0;
  list.Suggest(u"h", u"SQLite3", u"new", 2);  // exactly 3 days old stays: full, and "new" would be last
  EXPECT_EQ(list.Count(), 20);
  EXPECT_EQ(Durations(list).back(), "f=3");
  gNow = 46003.001;
  list.Suggest(u"h", u"SQLite3", u"newer", 1);
  EXPECT_EQ(Durations(list), (std::vector<std::string>{"newer=1"}));
}

// A suggestion to a full list whose allocation is refused leaves the list as it was: its last
// entry is not dropped for an entry that never comes.
TEST(ProxyTopQueries, ARefusedSuggestionKeepsTheFullList) {
  TXKRP2PTopQueries list;
  for (int i = 0; i < TXKRP2PTopQueries::kMaxEntries; ++i) list.Suggest(u"h", u"m", u"q" + IntToStr(i), 40 - i);
  const std::vector<std::string> before = Durations(list);
  for (int k = 1;; ++k) {
    bool refused = false;
    {
      test::TAllocationFaults faults(k);
      try {
        list.Suggest(u"h", u"m", u"slow", 99);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    if (!refused) break;
    EXPECT_EQ(Durations(list), before) << "allocation " << k;
  }
  EXPECT_EQ(Durations(list).front(), "slow=99");
  EXPECT_EQ(list.Count(), TXKRP2PTopQueries::kMaxEntries);
}

TEST(ProxyTopQueries, ConcurrentSuggestions) {
  TXKRP2PTopQueries list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 500; ++i) list.Suggest(u"h", u"m", u"q", (i * 7 + t) % 101);
    });
  for (auto& th : threads) th.join();
  const auto items = list.Snapshot();
  ASSERT_EQ(items.size(), 20u);
  for (size_t i = 1; i < items.size(); ++i) EXPECT_GE(items[i - 1].DurationSeconds, items[i].DurationSeconds);
  EXPECT_EQ(items.front().DurationSeconds, 100);
}

TEST(ProxyService, ComponentNameFromHost) {
  struct Case { const char16_t* host; const char16_t* name; };
  const Case cases[] = {{u"db-server.local", u"db_server_local"}, {u"9host", u"_9host"}, {u"Host_1", u"Host_1"},
                        {u"", u""}, {u"été 1", u"_t__1"}};
  for (const Case& c : cases) EXPECT_EQ(UTF8Encode(ComponentNameFromHost(c.host)), UTF8Encode(c.name));
}

// Without a writer requests are freed and reported once; with one, transaction numbers go on
// after those of the log, so a restarted service never reuses a logged transaction's number.
TEST(ProxyService, QueryLogWriterSeedsTransactionNumbers) {
  test::TLogCapture capture;
  SetQueryLogWriter(nullptr);
  PostQueryLog(std::make_unique<TDataBaseLogFallback>(u"db", 0, u"x"));
  PostQueryLog(std::make_unique<TDataBaseLogFallback>(u"db", 0, u"y"));
  EXPECT_LE(capture.Lines().size(), 1u);

  test::TTempDir dir;
  const std::string file = dir.File("ql.db");
  TQueryLogXKRHelper helper;
  helper.QueryLogDB = u"main";
  helper.OnPostLogRequest = &PostQueryLog;
  TXKRP2PParamList params;
  int64_t first = 0;
  for (int run = 0; run < 2; ++run) {
    SetBaseTransactionID(0);  // a new process
    TDataBaseLoggerThread writer(file, false);
    SetQueryLogWriter(&writer);
    helper.LogStartTransaction();
    if (run == 0) first = helper.QueryLogTransactionID;
    else EXPECT_EQ(helper.QueryLogTransactionID, first + 1);
    helper.PostChain(helper.LogExecSQL(u"delete from T where id=" + IntToStr(run + 1), params));
    helper.LogCommit();
    SetQueryLogWriter(nullptr);
  }
  EXPECT_EQ(test::RunSqlite3(file, "select ID, NB_QUERIES from TRANSACTIONS order by ID"),
            std::to_string(first) + "|1\n" + std::to_string(first + 1) + "|1\n");
  EXPECT_EQ(test::RunSqlite3(file, "select TRANS_ID, OP_ID from QUERIES order by ROWID"),
            std::to_string(first) + "|1\n" + std::to_string(first + 1) + "|2\n");
}

}  // namespace
}  // namespace vt
