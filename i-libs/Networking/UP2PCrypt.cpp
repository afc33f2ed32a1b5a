#include "Networking/UP2PCrypt.h"

#include <mutex>

#include "Misc/USystemUtils.h"
#include "Networking/UP2PAES.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"

namespace vt {

namespace {

constexpr size_t kKeySize = 64;
// Two processes that find no key at the same moment: the one whose file lands first wins and the
// other reads that file again; more rounds than this mean the folder is being tampered with.
constexpr int kMaxLoadRounds = 8;

struct TCryptKeyState {
  std::shared_mutex Lock;
  RawByteString Key;  // empty while no key is loaded
  TCryptKeySources Sources = DefaultCryptKeySources();
};

TCryptKeyState& State() {
  static TCryptKeyState state;
  return state;
}

RawByteString UTF16LEBytes(const String& text) {
  RawByteString bytes;
  bytes.reserve(text.size() * 2);
  for (const Char c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

String KeyFileNameFor(const TCryptKeySources& sources) {
  const RawByteString digest = SHA3_256(UTF16LEBytes(sources.ExecutableFileName() + u",P2PCryptKey"));
  return GetOrvandelDataDir() + BytesToToken(digest, 16) + u".tmp";
}

RawByteString PasswordFor(const TCryptKeySources& sources) {
  return UTF8Encode(sources.ExecutableFileName() + sources.MachineGuid() +
                    sources.ReadSetting(u"P2P", u"CryptKey", u""));
}

// The key held in the file's content, or empty (with `reason` set) when it gives none.
RawByteString KeyFromContent(const RawByteString& content, const RawByteString& password, String& reason) {
  RawByteString blob = AESCryptWithTag(content, password, /*encrypt*/ false);
  if (blob.empty()) {
    reason = u"it does not decipher with this installation's password";
    return {};
  }
  RawByteString key;
  try {
    key = UnprotectForCurrentUser(blob);
  } catch (const Exception& e) {
    reason = u"its key is not protected for this user: " + e.Message;
  }
  SecureZero(blob);
  if (!key.empty() && key.size() != kKeySize) {
    SecureZero(key);
    reason = u"it does not hold a key of 64 bytes";
  }
  return key;
}

// Runs with the lock held exclusively and no key loaded.
RawByteString LoadOrMakeKey(const TCryptKeySources& sources) {
  const String fileName = KeyFileNameFor(sources);
  RawByteString password = PasswordFor(sources);
  struct TWipe {
    RawByteString& Bytes;
    ~TWipe() { SecureZero(Bytes); }
  } wipePassword{password};

  for (int round = 1;; ++round) {
    RawByteString content;
    bool present = false;
    String reason;
    try {
      present = LoadPrivateFile(fileName, content);
    } catch (const EOSError& e) {
      present = true;
      reason = e.Message;
    }
    if (present && reason.empty()) {
      RawByteString key = KeyFromContent(content, password, reason);
      if (!key.empty()) return key;
    }

    // A new key. Its file content is made first, so a failing protector raises before the old
    // file is touched.
    RawByteString key = CryptoRandomBytes(kKeySize);
    RawByteString protectedKey = ProtectForCurrentUser(key);
    const RawByteString fileContent = AESCryptWithTag(protectedKey, password, /*encrypt*/ true);
    SecureZero(protectedKey);
    if (present) {
      const String aside = KeepFileAside(fileName);
      CallCrashLogHook(u"MSG",
                       Format(u"The local crypt key file \"%s\" could not be read; it was kept as \"%s\" "
                              u"and a new key was made.",
                              {fileName, aside}),
                       reason);
    }
    if (SavePrivateFile(fileName, fileContent, /*replace*/ false)) return key;
    SecureZero(key);
    if (round >= kMaxLoadRounds)
      throw EOSError(EEXIST, Format(u"The local crypt key file \"%s\" keeps being replaced.", {fileName}));
  }
}

}  // namespace

TCryptKeySources DefaultCryptKeySources() { return {&GetExecutableFileName, &GetMachineGuid, &ReadSetting}; }

void SetCryptKeySources(const TCryptKeySources& sources) {
  TCryptKeyState& state = State();
  std::unique_lock guard(state.Lock);
  state.Sources = sources;
}

std::shared_mutex& CryptKeyLock() { return State().Lock; }

String CryptKeyFileName() {
  TCryptKeyState& state = State();
  TCryptKeySources sources;
  {
    std::shared_lock guard(state.Lock);
    sources = state.Sources;
  }
  return KeyFileNameFor(sources);
}

void LoadCryptKey() {
  TCryptKeyState& state = State();
  std::unique_lock guard(state.Lock);
  if (!state.Key.empty()) return;
  state.Key = LoadOrMakeKey(state.Sources);
}

RawByteString GetCryptKey() {
  TCryptKeyState& state = State();
  for (;;) {
    {
      std::shared_lock guard(state.Lock);
      if (!state.Key.empty()) return state.Key;
    }
    LoadCryptKey();
  }
}

RawByteString CryptWithLocalKey(const RawByteString& data, bool encrypt) {
  TCryptKeyState& state = State();
  for (;;) {
    {
      // The key is used in place, under the shared lock, rather than copied out.
      std::shared_lock guard(state.Lock);
      if (!state.Key.empty()) return AESCryptWithTag(data, state.Key, encrypt);
    }
    LoadCryptKey();
  }
}

void InitP2PCrypt() { LoadCryptKey(); }

void FiniP2PCrypt() {
  TCryptKeyState& state = State();
  std::unique_lock guard(state.Lock);
  SecureZero(state.Key);
  state.Key.clear();
}

}  // namespace vt
