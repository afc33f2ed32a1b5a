#include "Networking/UP2PCrypt.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "Misc/USystemUtils.h"
#include "Networking/UP2PAES.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysCalls.h"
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

// The key held in the file's content, or empty (with `reason` set) when it gives none. Raises
// what fails on the way without saying that of the file.
RawByteString KeyFromContent(const RawByteString& content, const RawByteString& password, String& reason) {
  RawByteString blob = AESCryptWithTag(content, password, /*encrypt*/ false);
  if (blob.empty()) {
    reason = u"it does not decipher with this installation's password";
    return {};
  }
  struct TWipe {
    RawByteString& Bytes;
    ~TWipe() { SecureZero(Bytes); }
  } wipeBlob{blob};
  RawByteString key;
  try {
    key = UnprotectForCurrentUser(blob);
  } catch (const EOSError& e) {
    if (!IsRefusedForThisUser(e)) throw;
    reason = u"its key is not protected for this user: " + e.Message;
  }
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
      // A read that failed is the load's error: the file stays, and the next load reads it.
      if (!IsRefusedForThisUser(e)) throw;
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
    String aside;
    if (present) aside = KeepFileAside(fileName);
    bool saved;
    try {
      saved = SavePrivateFile(fileName, fileContent, /*replace*/ false);
    } catch (...) {
      // The old file goes back under its name (unless another one stands there now): kept aside
      // with no new key in its place, the next load would make a key without a word.
      if (!aside.empty())
        sys::renameat2(AT_FDCWD, ToUTF8(aside).c_str(), AT_FDCWD, ToUTF8(fileName).c_str(), RENAME_NOREPLACE);
      SecureZero(key);
      throw;
    }
    if (present) {
      CallCrashLogHook(u"MSG",
                       Format(u"The local crypt key file \"%s\" could not be read; it was kept as \"%s\" "
                              u"and a new key was made.",
                              {fileName, aside}),
                       reason);
    }
    if (saved) return key;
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

// ---- the peer crypt service

namespace {

// Guarded by CryptKeyLock.
std::vector<CryptRequestWaiter*>& Waiters() {
  static auto* waiters = new std::vector<CryptRequestWaiter*>;
  return *waiters;
}

}  // namespace

VT_IMPLEMENT_CLASS_CREATE(TPOCrypt, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOCryptRequest, TPOCrypt)
VT_IMPLEMENT_CLASS_CREATE(TPOCryptResponse, TPOCrypt)

TPOCrypt::TPOCrypt() { FSynchronizeExecution = false; }

void TPOCrypt::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(0);
  writer->WriteInt64(u"Tag", FDataTag);
  writer->WriteDataString(u"Data", FData);
  writer->WriteBoolean(u"Encrypt", FEncrypt);
}

void TPOCrypt::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FDataTag = static_cast<int>(reader->ReadInt64(u"Tag"));
  FData = reader->ReadDataString(u"Data");
  FEncrypt = reader->ReadBoolean(u"Encrypt");
}

void TPOCryptRequest::Execute() {
  std::unique_ptr<TPOCryptRequest> self(this);
  auto* response = new TPOCryptResponse;
  response->SetDataTag(FDataTag);
  response->SetEncrypt(FEncrypt);
  TP2PConnectionThread* c = FConnection;
  if (c && c->EncryptionMode() == emECC_AES && !c->ConnectionKey().empty() && c->HasStatus(csIdentificationReceived)) {
    try {
      response->SetData(CryptWithLocalKey(FData, FEncrypt));
    } catch (const std::exception&) {
      response->SetData({});
    }
  } else if (c) {
    CallCrashLogHook(u"MSG", u"Crypt request refused on " + c->RemoteIPPort() +
                                 u": the connection is not ECC_AES with a connection key", String());
  }
  SendBack(response, true);
}

void TPOCryptResponse::Execute() {
  std::unique_ptr<TPOCryptResponse> self(this);
  // The waiter's Data is written, so the lock is taken exclusively.
  std::unique_lock guard(CryptKeyLock());
  for (CryptRequestWaiter* waiter : Waiters())
    if (waiter->Tag == FDataTag) {
      waiter->Data = FData;
      waiter->Signal();
      return;
    }
}

bool CryptRequestWaiter::Wait(int milliSeconds) {
  std::unique_lock guard(FLock);
  return FCond.wait_for(guard, std::chrono::milliseconds(milliSeconds), [this] { return FSignalled; });
}

void CryptRequestWaiter::Signal() {
  {
    std::lock_guard guard(FLock);
    FSignalled = true;
  }
  FCond.notify_all();
}

void AddCryptRequestWaiter(CryptRequestWaiter* waiter) {
  std::unique_lock guard(CryptKeyLock());
  Waiters().push_back(waiter);
}

void RemoveCryptRequestWaiter(CryptRequestWaiter* waiter) {
  std::unique_lock guard(CryptKeyLock());
  std::erase(Waiters(), waiter);
}

void InitP2PCrypt() {
  RegisterClasses({TPOCryptRequest::StaticClass(), TPOCryptResponse::StaticClass()});
  LoadCryptKey();
}

void FiniP2PCrypt() {
  TCryptKeyState& state = State();
  std::unique_lock guard(state.Lock);
  Waiters().clear();
  SecureZero(state.Key);
  state.Key.clear();
}

}  // namespace vt
