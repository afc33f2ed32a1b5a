// The key files of the networking layer at every failure point: the local crypt key's making and
// its load, and the ECC key store's load and its making in each of its two stores (the ".ecc.ini"
// file, the registry), each run again and again with its 1st, 2nd, ... N-th system call failing
// (each errno class), each read or write cut short and each allocation refused. After every run:
// an EOSError naming the file (or an out-of-memory error), the files that were there byte for
// byte as they were (a loaded key is never replaced because a read failed), no temporary file
// left, and a second try that gives the key the files hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/UCryptedIniFile.h"
#include "Misc/USystemUtils.h"
#include "Networking/UP2PCrypt.h"
#include "Networking/UP2PECC.h"
#include "net/OpenSSLAllocationFaults.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};

void ExpectShortCountsGoThrough(const test::TSweepRun& run) {
  if (run.Kind == test::TFaultKind::ShortCount) {
    EXPECT_FALSE(run.Error) << run.ErrorText();
  }
}

// Puts a snapshot's files back (folders 0700, files with their modes), after removing `root`.
void Restore(const std::string& root, const test::TFolderSnapshot& snapshot) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0700);
  for (const auto& [name, entry] : snapshot) {
    const std::string path = root + "/" + name;
    if (entry.Kind == 'd') {
      std::filesystem::create_directories(path);
    } else {
      test::WriteFileBytes(path, entry.Content);
    }
    ::chmod(path.c_str(), entry.Mode);
  }
}

std::string gExecutable;

// The crypt key's inputs fixed; a data folder of the test's own.
class KeyFilesSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    gExecutable = FRoot.File("bin/prog");
    FiniP2PCrypt();
    FiniP2PECC();
    SetCryptKeySources({[] { return UTF8Decode(gExecutable); }, [] { return String(u"3f2a6c1e-0b7d-4e55-9a1c-2d4b6e8f0a11"); },
                        [](const String&, const String&, const String& def) { return def; }});
    SetECCExecutableFileName(UTF8Decode(gExecutable));
    SetCurrentUserDataProtector(nullptr);
    SetCrashLogHook([](const String&, const String&, const String&) {});
  }
  void TearDown() override {
    SetCrashLogHook(nullptr);
    FiniP2PCrypt();
    FiniP2PECC();
    SetCryptKeySources(DefaultCryptKeySources());
    SetECCExecutableFileName(u"");
  }
  // The two ECC stores, made unarmed: a file store, and a registry store (with the user's
  // protection key); the folder holds the registry store, the file store's bytes are kept.
  struct TECCStores {
    std::string FileStore, FileStoreBytes;
    RawByteString FileKey, RegistryKey;
    test::TFolderSnapshot WithRegistry;
  };
  TECCStores MakeECCStores() {
    TECCStores s;
    s.FileStore = gExecutable.substr(0, gExecutable.rfind('/')) + "/prog.ecc.ini";
    std::filesystem::create_directories(FRoot.File("bin"));
    std::ofstream(s.FileStore).close();
    s.FileKey = LocalStaticPublicKey();
    s.FileStoreBytes = test::ReadFileBytes(s.FileStore);
    std::filesystem::remove(s.FileStore);
    FiniP2PECC();
    s.RegistryKey = LocalStaticPublicKey();
    EXPECT_NE(s.FileKey, s.RegistryKey);
    s.WithRegistry = test::SnapshotFolder(FRoot.Path());
    return s;
  }

  test::TTempDir FRoot;
  const std::string FData = FRoot.File("data"), FConfig = FRoot.File("config");
  test::TScopedEnv FDataEnv{"XDG_DATA_HOME", FData.c_str()};
  test::TScopedEnv FConfigEnv{"XDG_CONFIG_HOME", FConfig.c_str()};
};

// The crypt key made (no file: the user's protection key and the key file are made) and loaded:
// after a failure the folder holds whole files only, a loaded key is the one its file holds, and
// the second try gives the key that the next run loads.
TEST_F(KeyFilesSweep, TheLocalCryptKeyIsMadeOrLoadedWhole) {
  const std::string folder = FData + "/Orvandel";
  InitP2PCrypt();
  const std::string keyFile = ToUTF8(CryptKeyFileName());
  const std::string keyName = keyFile.substr(folder.size() + 1);
  const RawByteString sealed = CryptWithLocalKey("value", true);
  const test::TFolderSnapshot made = test::SnapshotFolder(folder);
  ASSERT_EQ(made.size(), 2u);

  auto nextRunDeciphers = [](const RawByteString& value) {
    FiniP2PCrypt();
    LoadCryptKey();
    return CryptWithLocalKey(value, false) == "value";
  };
  struct TRoad {
    const char* What;
    bool Making;
  };
  for (const TRoad road : {TRoad{"its making", true}, TRoad{"its load", false}}) {
    SCOPED_TRACE(road.What);
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.Prepare = [&] {
      FiniP2PCrypt();
      if (road.Making)
        std::filesystem::remove_all(folder);
      else
        Restore(folder, made);
    };
    options.CheckSecondTry = [&] {
      const RawByteString value = CryptWithLocalKey("value", true);
      EXPECT_TRUE(nextRunDeciphers(value)) << "the key file does not give the key in use";
      if (!road.Making) {
        EXPECT_TRUE(nextRunDeciphers(sealed)) << "the stored key was replaced";
      }
    };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [] { LoadCryptKey(); },
        [&](const test::TSweepRun& run) {
          ExpectShortCountsGoThrough(run);
          if (run.Error) test::ExpectOSErrorOnPath(run, folder, /*orBelow*/ true);
          const test::TFolderSnapshot now = test::SnapshotFolder(folder);
          if (!road.Making) {
            EXPECT_EQ(test::CompareFolders(made, now), "");
            if (!run.Error) {
              EXPECT_EQ(CryptWithLocalKey(sealed, false), "value") << "a new key replaced the stored one";
            }
            return;
          }
          // Whole files only: the user's protection key (32 bytes) and the key file, both 0600.
          for (const auto& [name, entry] : now) {
            EXPECT_TRUE(name == "user.key" || name == keyName) << "left behind: " << name;
            EXPECT_EQ(entry.Mode, 0600u) << name;
            if (name == "user.key") {
              EXPECT_EQ(entry.Content.size(), 32u);
            }
          }
          if (!run.Error) {
            EXPECT_TRUE(now.count(keyName));
          }
        },
        options);
    std::printf("local crypt key, %s: %s\n", road.What, summary.ToString().c_str());
  }
}

// A key file that lands at every round and is gone at the next (here: every move into place
// finds a file already there) ends the load with an error naming the file, instead of a loop, and
// leaves no temporary file.
TEST_F(KeyFilesSweep, AKeyFileThatKeepsBeingReplacedEndsTheLoad) {
  const std::string folder = FData + "/Orvandel";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const String dataKey = UTF8Decode(FData + "/Orvandel/user.key");
  struct TCase {
    const char* What;
    std::function<void()> Load;
    std::function<std::string()> File;
    std::vector<std::string> Before;  // files made unarmed first
  };
  const TCase cases[] = {
      {"the local crypt key", [] { LoadCryptKey(); }, [] { return ToUTF8(CryptKeyFileName()); }, {"user.key"}},
      {"the data-protection key", [&] { NewUserKeyDataProtector(dataKey)->Protect("secret", {}); },
       [&] { return ToUTF8(dataKey); }, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    if (!c.Before.empty()) NewUserKeyDataProtector(dataKey)->Protect("secret", {});
    FiniP2PCrypt();
    const test::TFolderSnapshot before = test::SnapshotFolder(folder);
    const std::string file = c.File();
    {
      test::TSysCallPlan plan;
      plan.Refused = {scRenameAt2};
      plan.RefusedErrno = EEXIST;
      test::TSysCallFaults faults(plan);
      try {
        c.Load();
        ADD_FAILURE() << "loaded";
      } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode, EEXIST);
        EXPECT_NE(e.Message.find(UTF8Decode(file)), String::npos) << ToUTF8(e.Message);
        EXPECT_NE(e.Message.find(u"keeps being replaced"), String::npos) << ToUTF8(e.Message);
      }
    }
    EXPECT_EQ(test::CompareFolders(before, test::SnapshotFolder(folder)), "");
    c.Load();
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// The ECC key store: its load (a valid pair stored) and its making (a store without a valid pair,
// which is kept: the file aside, the registry values under ".bak" names), from the file store and
// from the registry. After a failure the store is as it was; a load gives the stored pair.
TEST_F(KeyFilesSweep, TheECCKeyStoreLoadsOrKeepsItsPair) {
  const TECCStores stores = MakeECCStores();
  const std::string& store = stores.FileStore;
  const RawByteString &fileKey = stores.FileKey, &registryKey = stores.RegistryKey;
  const std::string& fileStore = stores.FileStoreBytes;
  const test::TFolderSnapshot& withRegistry = stores.WithRegistry;
  const std::string bad = "[ECC]\r\npublic=AAAA\r\n";

  struct TRoad {
    const char* What;
    std::function<void()> Prepare;
    bool Making;
    std::string Named;  // what the error names
    // Some 400 calls (every value is a save of the registry's file): two classes, and every
    // 29th allocation, keep it to a few seconds.
    bool Long = false;
  };
  const TRoad roads[] = {
      {"the file store's load",
       [&] {
         Restore(FRoot.Path(), withRegistry);
         test::WriteFileBytes(store, fileStore);
       },
       false, store},
      {"the file store's new pair",
       [&] {
         Restore(FRoot.Path(), withRegistry);
         test::WriteFileBytes(store, bad);
       },
       true, FRoot.Path()},
      {"the registry's load", [&] { Restore(FRoot.Path(), withRegistry); }, false, FRoot.Path()},
      {"the registry's new pair",
       [&] {
         Restore(FRoot.Path(), withRegistry);
         RegWriteString(HKEY_CURRENT_USER, ECCRegistryKey(), u"private", u"AAAA");
       },
       true, FRoot.Path(), true},
  };
  for (const TRoad& road : roads) {
    SCOPED_TRACE(road.What);
    const bool fromFile = road.Named == store || std::string(road.What).find("file") != std::string::npos;
    const RawByteString storedKey = fromFile ? fileKey : registryKey;
    test::TFolderSnapshot before;
    test::TSweepOptions options;
    options.Errnos = road.Long ? std::vector<int>{EIO, EINTR} : kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.AllocationStride = road.Long ? 29 : 7;
    options.Prepare = [&] {
      FiniP2PECC();
      road.Prepare();
      before = test::SnapshotFolder(FRoot.Path());
    };
    RawByteString loaded;
    options.CheckSecondTry = [&] {
      // The next run loads the pair this one took.
      FiniP2PECC();
      EXPECT_EQ(LocalStaticPublicKey(), loaded);
    };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { loaded = LocalStaticPublicKey(); },
        [&](const test::TSweepRun& run) {
          ExpectShortCountsGoThrough(run);
          const test::TFolderSnapshot now = test::SnapshotFolder(FRoot.Path());
          if (run.Error) {
            test::ExpectOSErrorOnPath(run, road.Named, /*orBelow*/ true);
            if (road.Making && !fromFile) return;  // the registry's values are written one by one
            // As it was, or (a failure after the new pair was stored) the new pair's state.
            if (!road.Making || test::CompareFolders(before, now).empty()) {
              EXPECT_EQ(test::CompareFolders(before, now), "");
              return;
            }
          } else if (!road.Making) {
            EXPECT_EQ(loaded, storedKey) << "a new pair replaced the stored one";
            EXPECT_EQ(test::CompareFolders(before, now), "");
            return;
          }
          if (fromFile) {
            // The old file kept aside whole, the new one private.
            bool kept = false;
            for (const auto& [name, entry] : now) kept |= name.ends_with(".bak") && entry.Content == bad;
            EXPECT_TRUE(kept) << test::CompareFolders(before, now);
            EXPECT_EQ(now.at("bin/prog.ecc.ini").Mode, 0600u);
          }
        },
        options);
    std::printf("ECC key store, %s: %s\n", road.What, summary.ToString().c_str());
  }
}

// Both stores' loads with each allocation refused in turn: the refusal reaches the caller as an
// out-of-memory error and the stored pair stays, file for file. A store whose decode ran out of
// memory is not a damaged one: taken for one, it was put aside and the machine given a new pair.
TEST_F(KeyFilesSweep, TheECCKeyStoreKeepsItsPairWhenMemoryIsRefused) {
  const TECCStores stores = MakeECCStores();
  // The registry's store in its protected form, which its reader takes as well.
  {
    TCryptedIniFile store(RegistryStoreFileName(HKEY_CURRENT_USER));
    store.SetCrypted(true);
    store.UpdateFile();
  }
  const test::TFolderSnapshot withProtectedRegistry = test::SnapshotFolder(FRoot.Path());
  struct TRoad {
    const char* What;
    bool FromFile;
    const test::TFolderSnapshot& Folder;
  };
  const TRoad roads[] = {
      {"the file store", true, stores.WithRegistry},
      {"the registry", false, stores.WithRegistry},
      {"the registry in its protected form", false, withProtectedRegistry},
  };
  for (const TRoad& road : roads) {
    SCOPED_TRACE(road.What);
    const RawByteString storedKey = road.FromFile ? stores.FileKey : stores.RegistryKey;
    test::TFolderSnapshot before;
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    options.Prepare = [&] {
      FiniP2PECC();
      Restore(FRoot.Path(), road.Folder);
      if (road.FromFile) test::WriteFileBytes(stores.FileStore, stores.FileStoreBytes);
      before = test::SnapshotFolder(FRoot.Path());
    };
    options.CheckSecondTry = [&] {
      FiniP2PECC();
      EXPECT_EQ(LocalStaticPublicKey(), storedKey);
    };
    RawByteString loaded;
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { loaded = LocalStaticPublicKey(); },
        [&](const test::TSweepRun& run) {
          if (run.Error) {
            EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
          } else {
            EXPECT_EQ(loaded, storedKey) << "a new pair replaced the stored one";
          }
          EXPECT_EQ(test::CompareFolders(before, test::SnapshotFolder(FRoot.Path())), "");
        },
        options);
    EXPECT_GT(summary.Raised, 0) << summary.ToString();
  }
}

// The data-protection key's cipher when the crypto library runs out of memory at any of its
// allocations: a named ECryptoError (or the result, where the library copes), never a blob that
// does not give the data back; the key file is never touched, and the next call works.
TEST_F(KeyFilesSweep, TheDataProtectionCipherNamesARefusedLibraryAllocation) {
  if (!test::OpenSSLAllocationHooksInstalled()) GTEST_SKIP() << "the crypto library allocated before main";
  const std::string key = FRoot.File("user.key");
  const std::shared_ptr<IDataProtector> protector = NewUserKeyDataProtector(UTF8Decode(key));
  const RawByteString secret = "a secret of the user", entropy = "entropy";
  const RawByteString blob = protector->Protect(secret, entropy);
  ASSERT_EQ(protector->Unprotect(blob, entropy), secret);  // the library's start-up, unarmed
  const std::string keyBytes = test::ReadFileBytes(key);
  struct TCase {
    const char* What;
    std::function<bool()> Road;  // true when its result is right
  };
  const TCase cases[] = {
      {"protect", [&] { return protector->Unprotect(protector->Protect(secret, entropy), entropy) == secret; }},
      {"unprotect", [&] { return protector->Unprotect(blob, entropy) == secret; }},
  };
  for (const TCase& c : cases) {
    int named = 0;
    for (int k = 1;; ++k) {
      bool fired, right = false, raised = false;
      {
        test::TOpenSSLAllocationFaults faults(k);
        try {
          right = c.Road();
        } catch (const ECryptoError& e) {
          raised = true;
          EXPECT_EQ(e.Message, u"Cryptographic library failure: AES-256-GCM") << c.What << ", allocation " << k;
          ++named;
        }
        fired = faults.Fired();
      }
      if (!raised) {
        EXPECT_TRUE(right) << c.What << ", allocation " << k;
      }
      EXPECT_EQ(test::ReadFileBytes(key), keyBytes);
      EXPECT_TRUE(c.Road()) << c.What << ": the second try";
      if (!fired) break;
      ASSERT_LT(k, 10000) << c.What;
    }
    EXPECT_GT(named, 0) << c.What << ": no allocation of the library was refused";
  }
}

}  // namespace
