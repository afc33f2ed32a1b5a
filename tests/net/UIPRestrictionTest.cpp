// IP restriction: masks, rule order, reloading after the file changed, and the admin-security
// state built on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "Misc/USystemUtils.h"
#include "NetConstants.h"
#include "Networking/UAdminSecurity.h"
#include "Networking/UIPRestriction.h"
#include "net/NetTestSupport.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

TEST(TMask, WildcardsSetsAndMalformedMasks) {
  struct Case { String mask, text; bool matches; };
  const Case cases[] = {
      {u"192.168.*", u"192.168.0.7", true},   {u"192.168.*", u"10.0.0.1", false},
      {u"*", u"", true},                      {u"10.0.0.?", u"10.0.0.1", true},
      {u"10.0.0.?", u"10.0.0.12", false},     {u"10.0.0.[0-4]", u"10.0.0.3", true},
      {u"10.0.0.[0-4]", u"10.0.0.5", false},  {u"10.0.0.[!0-4]", u"10.0.0.5", true},
      {u"10.0.0.[137]", u"10.0.0.7", true},   {u"10.0.0.[137]", u"10.0.0.2", false},
      {u"FE80::*", u"fe80::1", true},         {u"*::[a-f]", u"FE80::C", true},
      {u"10.0.0.[0-4", u"10.0.0.1", false},   {u"[", u"[", false},
      {u"a*b*c", u"axxbyyc", true},           {u"a*b*c", u"axxbyy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TMask(c.mask).Matches(c.text), c.matches) << ToUTF8(c.mask) << " " << ToUTF8(c.text);
  EXPECT_FALSE(TMask(u"1.[2").Valid());
  // The set is closed here, unlike in "1.[2", so a "]" directly after the "[" does not make the
  // mask malformed.
  EXPECT_TRUE(TMask(u"1.[]]").Valid());
}

// The restriction under test gets its file name and its clock through callbacks, so a test moves
// time by adding to FTick instead of waiting. The callbacks hold the fixture's address, so no
// restriction may outlive the test that made it.
class IPRestriction : public ::testing::Test {
 protected:
  void Write(const std::string& section) {
    // Written aside and renamed, so a reader never sees half a file; a distinct time stamp for
    // every version.
    const std::string aside = FDir.File("settings.new");
    // The rule in [Other] is bait: if sections were ignored, "allow=nothing" would count as a rule
    // that matches no address, and the case without rules would be refused instead of allowed.
    test::WriteFileBytes(aside, "[Other]\r\nallow=nothing\r\n[Rules]\r\n" + section);
    // The modification time is counted, not taken from the clock, because quick rewrites could
    // otherwise share a stamp: the first file gets 1700000000, the next 1700000001. It is set
    // before the rename, so the file never appears under its final name with another stamp.
    struct timespec times[2] = {{0, UTIME_NOW}, {FStamp++, 0}};
    utimensat(AT_FDCWD, aside.c_str(), times, 0);
    std::rename(aside.c_str(), FDir.File("settings.ini").c_str());
  }
  // The constructor already reads the file, so a test puts the file into the wanted state before
  // calling this.
  std::shared_ptr<TIPRestriction> Make(const std::string& name = "settings.ini") {
    return std::make_shared<TIPRestriction>(
        u"Rules", TIPRestrictionSources{[this, name] { return FDir.FileW(name); }, [this] { return FTick.load(); }});
  }
  test::TTempDir FDir;
  // Atomic because the threads of the concurrent test read it through the callback while the
  // test's own thread advances it.
  std::atomic<uint64_t> FTick{100000};
  time_t FStamp = 1700000000;
};

TEST_F(IPRestriction, FirstMatchingRuleDecides) {
  struct Case { const char* what; std::string rules; const char* ip; bool allowed; };
  const Case cases[] = {
      {"no rule: the default", "x=1\r\n", "10.0.0.1", true},
      {"allow then forbid: allowed", "allow=192.168.*\r\nforbid=*\r\n", "192.168.0.7", true},
      {"allow then forbid: refused", "allow=192.168.*\r\nforbid=*\r\n", "10.0.0.1", false},
      {"forbid first refuses all", "forbid=*\r\nallow=192.168.*\r\n", "192.168.0.7", false},
      {"only allow rules, no match", "allow=10.*\r\nALLOW=11.*\r\n", "12.0.0.1", false},
      {"keys in any case", "Allow=12.*\r\n", "12.0.0.1", true},
      {"IPv6 letters in any case", "allow=FE80::ABCD\r\n", "fe80::abCD", true},
      {"a malformed mask matches nothing", "allow=10.[0-9\r\nallow=*\r\n", "10.1", true},
  };
  for (const Case& c : cases) {
    Write(c.rules);
    test::TLogRecorder log;
    EXPECT_EQ(Make()->Allowed(UTF8Decode(c.ip)), c.allowed) << c.what;
  }
}

// A missing file or folder is not an error: the default answers and nothing is logged. A changed
// default holds from the next call, without the clock moving.
TEST_F(IPRestriction, NoFileAllowsByDefault) {
  for (const char* name : {"settings.ini", "no-folder/settings.ini"}) {
    test::TLogRecorder log;
    auto r = Make(name);
    EXPECT_TRUE(r->Allowed(u"1.2.3.4")) << name;
    r->SetAllowByDefault(false);
    EXPECT_FALSE(r->Allowed(u"1.2.3.4")) << name;
    EXPECT_TRUE(log.Lines().empty()) << name;
  }
}

// A settings file that is there but cannot be read (a folder in its place, a damaged protected
// form) refuses every address, at the first read as after good rules, with one "ERR" line, and
// is read again at each check until it reads: a repair that keeps the time stamp is seen too.
TEST_F(IPRestriction, AnUnreadableFileRefusesEveryAddressUntilItReads) {
  const std::string path = FDir.File("settings.ini");
  struct Spoil { const char* what; std::function<void()> make; };
  const Spoil spoils[] = {
      {"a folder", [&] { mkdir(path.c_str(), 0700); }},
      {"a damaged protected form", [&] { test::WriteFileBytes(path, "!CP someone on somewhere\r\nnot-base64-at-all%%\r\n"); }},
  };
  for (const Spoil& spoil : spoils) {
    for (const bool goodFirst : {false, true}) {
      const std::string what = std::string(spoil.what) + (goodFirst ? ", after good rules" : ", at the first read");
      // Clears what the previous pass left under this name, since mkdir would fail on an existing
      // entry.
      std::remove(path.c_str());
      test::TLogRecorder log;
      std::shared_ptr<TIPRestriction> r;
      if (goodFirst) {
        Write("allow=10.*\r\nforbid=*\r\n");
        r = Make();
        EXPECT_TRUE(r->Allowed(u"10.0.0.1")) << what;
        std::remove(path.c_str());
        spoil.make();
        // More than the 2000 ticks between checks, so the next call looks at the spoiled file
        // instead of answering from the good rules.
        FTick += 2001;
      } else {
        spoil.make();
        r = Make();
      }
      // Each round is due for a new read, yet the log must end up with one line: a lasting failure
      // is reported once, not per read.
      for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(r->Allowed(u"10.0.0.1")) << what;
        EXPECT_FALSE(r->Allowed(u"192.168.1.1")) << what;
        FTick += 2001;
      }
      const std::vector<std::string> lines = log.Summaries();
      ASSERT_EQ(lines.size(), 1u) << what;
      // rfind with position 0 tests for a prefix, so the reason that follows in the line stays
      // free.
      EXPECT_EQ(lines[0].rfind("ERR: IP restriction [Rules]: the settings file \"" + path + "\" cannot be read", 0), 0u)
          << lines[0];

      // Repaired in place with the time stamp it had when it could not be read.
      struct stat spoiled {};
      stat(path.c_str(), &spoiled);
      // Removes the folder of the first case; on the damaged file it fails harmlessly and the
      // write below replaces the contents.
      rmdir(path.c_str());
      test::WriteFileBytes(path, "[Rules]\r\nallow=10.*\r\nforbid=*\r\n");
      struct timespec keep[2] = {{0, UTIME_NOW}, spoiled.st_mtim};
      utimensat(AT_FDCWD, path.c_str(), keep, 0);
      EXPECT_TRUE(r->Allowed(u"10.0.0.1")) << what;
      EXPECT_FALSE(r->Allowed(u"192.168.1.1")) << what;
    }
  }
}

TEST_F(IPRestriction, MalformedMaskIsLoggedOncePerReload) {
  Write("allow=10.[0-9\r\n");
  test::TLogRecorder log;
  auto r = Make();
  // The clock stands still, so only the first of the five calls reads the file. All are refused
  // because the section has a rule, though one that matches nothing.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r->Allowed(u"10.1"));
  // The construction's read, then the first check's (the stamp was unknown): one line each.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Summaries()[0].find("\"10.[0-9\" is malformed"), std::string::npos);
}

// A changed file is read by the first call at least 2 seconds after the previous check.
TEST_F(IPRestriction, ReloadAfterTwoSecondsOfTicks) {
  Write("forbid=*\r\n");
  auto r = Make();
  EXPECT_FALSE(r->Allowed(u"10.0.0.1"));  // first check: FNextCheck = tick + 2000
  Write("allow=*\r\n");
  // The first check at 100000 set the next one to 102000. At 101999 the old rules still answer;
  // two ticks later, at 102001, the new file is read.
  FTick += 1999;
  EXPECT_FALSE(r->Allowed(u"10.0.0.1"));
  FTick += 2;
  EXPECT_TRUE(r->Allowed(u"10.0.0.1"));
  // An unchanged time stamp reads nothing: a rewrite that keeps the stamp is not seen.
  const std::string path = FDir.File("settings.ini");
  struct stat st {};
  stat(path.c_str(), &st);
  test::WriteFileBytes(path, "[Rules]\r\nforbid=*\r\n");
  struct timespec keep[2] = {{0, UTIME_NOW}, st.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), keep, 0);
  // Well past the interval, so only the unchanged stamp can keep the old "allow=*" in force.
  FTick += 5000;
  EXPECT_TRUE(r->Allowed(u"10.0.0.1"));
}

TEST_F(IPRestriction, ManyThreadsWhileTheFileChanges) {
  Write("allow=10.*\r\nforbid=*\r\n");
  auto r = Make();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        if (!r->Allowed(u"10.1.1.1")) ++wrong;
        if (r->Allowed(u"11.1.1.1")) ++wrong;
      }
    });
  for (int i = 0; i < 20; ++i) {
    Write(i % 2 ? "allow=10.*\r\nforbid=*\r\n" : "allow=10.1.*\r\nforbid=*\r\n");
    FTick += 2001;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  // The threads use r, stop and wrong by reference, so they must end before these go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// The code is placed between single quotes for the shell, so it must not contain one itself. If
// python3 cannot be run, the result is empty.
std::string Python(const std::string& code) {
  const std::string command = "python3 -c '" + code + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Both derivations against python3's hashlib.
TEST(AdminSecurity, DerivationsMatchHashlib) {
  const String guid = u"3f2a6c1e-0b7d-4e55-9a1c-2d4b6e8f0a11";
  const std::string expected = Python("import hashlib; print(hashlib.sha256(b\"" + ToUTF8(guid) + "\" + b\"" +
                                      VT_ADMIN_SECURITY_SUFFIX + "\").hexdigest())");
  // Also stops the test when python3 gave no output, before an empty string is compared as if it
  // were a digest.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(AdminDisableCode(guid), expected);
  EXPECT_TRUE(AdminSecurityDisabledBy(UTF8Decode(expected), guid));
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The code is compared case-sensitively, in lower case only, and an empty setting never disables
  // the security.
  EXPECT_FALSE(AdminSecurityDisabledBy(UTF8Decode(upper), guid));
  EXPECT_FALSE(AdminSecurityDisabledBy(u"", guid));

  const std::string path = "/opt/orvandel/bin/vantrel";
  // Each of the first ten digest bytes picks one character: 200 gives 6200 >> 7 = 48, which is
  // "w".
  const std::string token = Python(
      "import hashlib; d = hashlib.sha3_256(b\"" + path + "AdminSessionCookie\").digest(); "
      "a = \"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_\"; "
      "print(\"\".join(a[((b * 31) >> 7) % 64] for b in d[:10]))");
  EXPECT_EQ(ToUTF8(AdminSessionCookieNameFor(UTF8Decode(path))), token);
  // The whole path enters the name, so two programs with the same file name in different folders
  // get different cookies.
  EXPECT_NE(AdminSessionCookieNameFor(u"/other/folder/vantrel"), AdminSessionCookieNameFor(UTF8Decode(path)));
}

// The state the unit built at start-up: this test program has no settings for it.
TEST(AdminSecurity, StateAfterStartUp) {
  EXPECT_FALSE(AdminSecurityDisabled);
  ASSERT_TRUE(AdminSessionIPRestriction);
  EXPECT_TRUE(AdminSessionIPRestriction->Allowed(u"203.0.113.9"));
  ASSERT_NE(AdminSessions, nullptr);
  // EXPECT and not ASSERT, because leaving the test here would skip the unlock below.
  EXPECT_EQ(AdminSessions->LockList()->Count(), 0);
  AdminSessions->UnLockList();
  EXPECT_EQ(AdminSessionCookieName, AdminSessionCookieNameFor(GetExecutableFileName()));
  EXPECT_EQ(AdminSessionCookieName.size(), 10u);
  for (const Char c : AdminSessionCookieName)
    EXPECT_TRUE((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_');
}

}  // namespace
}  // namespace vt
