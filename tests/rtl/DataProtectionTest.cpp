// Data protection for the current user: round trips, refusal of anything changed or made under
// another key, and the key file's own rules (made once, never replaced, refused when exposed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/UserFolders.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::TScopedEnv;
using vt::test::TTempDir;

namespace {

int ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EOSError& e) {
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace

TEST(DataProtection, RoundTrips) {
  TTempDir dir;
  const auto protector = NewUserKeyDataProtector(dir.FileW("user.key"));
  for (const size_t size : {0u, 1u, 1000u}) {
    const RawByteString data = vt::test::RandomBytes(size, 5);
    for (const RawByteString& entropy : {RawByteString(), RawByteString("entropy")}) {
      const RawByteString blob = protector->Protect(data, entropy);
      EXPECT_EQ(blob.size(), size + 29);
      EXPECT_NE(blob, protector->Protect(data, entropy)) << "a fresh nonce each time";
      EXPECT_EQ(protector->Unprotect(blob, entropy), data) << size;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

// Every change, another entropy or another user's key gives EBADMSG, never data.
TEST(DataProtection, RefusesChangedOrForeignBlobs) {
  TTempDir dir;
  const auto protector = NewUserKeyDataProtector(dir.FileW("user.key"));
  const RawByteString blob = protector->Protect("secret value", "e");
  const auto flipped = [&](size_t at) {
    RawByteString b = blob;
    b[at] ^= 1;
    return b;
  };
  struct Case { const char* what; RawByteString blob; RawByteString entropy; };
  const Case cases[] = {
      {"other entropy", blob, "f"},
      {"no entropy", blob, ""},
      {"version byte", flipped(0), "e"},
      {"nonce", flipped(5), "e"},
      {"cipher text", flipped(14), "e"},
      {"tag", flipped(blob.size() - 1), "e"},
      {"truncated", blob.substr(0, 28), "e"},
      {"empty", "", "e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf([&] { protector->Unprotect(c.blob, c.entropy); }), EBADMSG) << c.what;
  const auto other = NewUserKeyDataProtector(dir.FileW("other.key"));
  other->Protect("", "");  // makes the other key
  EXPECT_EQ(ErrorOf([&] { other->Unprotect(blob, "e"); }), EBADMSG) << "another user's key";
}

// A key file that cannot be trusted is refused and left as it is: replacing it would lose
// everything protected under it.
TEST(DataProtection, NeverReplacesTheKeyFile) {
  struct Case { const char* what; std::function<void(const std::string&)> spoil; int error; };
  const Case cases[] = {
      {"readable by others", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, EACCES},
      {"damaged", [](const std::string& p) { vt::test::WriteFileBytes(p, RawByteString(31, 'k')); }, EINVAL},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    const auto protector = NewUserKeyDataProtector(dir.FileW("user.key"));
    const RawByteString blob = protector->Protect("value", "");
    c.spoil(dir.File("user.key"));
    const RawByteString spoiled = vt::test::ReadFileBytes(dir.File("user.key"));
    EXPECT_EQ(ErrorOf([&] { protector->Protect("value", ""); }), c.error) << c.what;
    EXPECT_EQ(ErrorOf([&] { protector->Unprotect(blob, ""); }), c.error) << c.what;
    EXPECT_EQ(vt::test::ReadFileBytes(dir.File("user.key")), spoiled) << c.what;
  }
  // Unprotecting never makes a key.
  TTempDir dir;
  EXPECT_EQ(ErrorOf([&] { NewUserKeyDataProtector(dir.FileW("user.key"))->Unprotect(RawByteString(40, 1), ""); }),
            ENOENT);
  EXPECT_FALSE(vt::test::FileExistsAt(dir.File("user.key")));
}

// Threads that all find no key agree on one.
TEST(DataProtection, ConcurrentFirstUseMakesOneKey) {
  TTempDir dir;
  const auto protector = NewUserKeyDataProtector(dir.FileW("user.key"));
  std::vector<RawByteString> blobs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] { blobs[i] = protector->Protect("same", ""); });
  for (auto& t : threads) t.join();
  for (const auto& blob : blobs) EXPECT_EQ(protector->Unprotect(blob, ""), "same");
}

// The process-wide protector lives in the data folder of the moment and can be replaced.
TEST(DataProtection, ProcessWideProtector) {
  TTempDir dir;
  TScopedEnv env("XDG_DATA_HOME", dir.Path().c_str());
  const RawByteString blob = ProtectForCurrentUser("value");
  EXPECT_TRUE(vt::test::FileExistsAt(dir.File("Orvandel/user.key")));
  EXPECT_EQ(UnprotectForCurrentUser(blob), "value");
  SetCurrentUserDataProtector(NewNullDataProtector());
  EXPECT_EQ(ProtectForCurrentUser("value"), "value");
  SetCurrentUserDataProtector(nullptr);
  EXPECT_EQ(UnprotectForCurrentUser(blob), "value");
}
