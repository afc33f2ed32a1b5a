/*
 * Encrypts byte strings under a key kept in a private file of the user, and decrypts them again
 * after checking that nothing was changed. Protect makes the key file when it is missing;
 * Unprotect requires it, since a new key could not open an old blob. The shortcut functions go
 * through one process-wide slot guarded by a mutex, which holds either an installed protector or a
 * default one that looks up the data folder at each call. IsRefusedForThisUser sorts the resulting
 * errors into lasting and passing ones.
 */
#include "platform/rtl/DataProtection.h"

#include <openssl/evp.h>

#include <cerrno>
#include <mutex>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/UserFolders.h"

namespace vt {

namespace {

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes: the size of a blob made from empty data, and so the shortest one
// Unprotect accepts.
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
// Rounds of "no key file, a new one made, another landed first" before the key's load gives up.
constexpr int kMaxKeyRounds = 8;

// Wipes a key copy when it goes out of scope.
struct TKeyBytes {
  RawByteString Bytes;
  ~TKeyBytes() { SecureZero(Bytes); }
};

// Owns one cipher context, so that it is freed also when a Check in the middle of the work raises.
class TCipherCtx {
 public:
  TCipherCtx() : FCtx(EVP_CIPHER_CTX_new()) {
    if (!FCtx) throw ECryptoError(u"Cryptographic library failure: AES-256-GCM");
  }
  ~TCipherCtx() { EVP_CIPHER_CTX_free(FCtx); }
  TCipherCtx(const TCipherCtx&) = delete;
  TCipherCtx& operator=(const TCipherCtx&) = delete;
  EVP_CIPHER_CTX* Get() const { return FCtx; }

 private:
  EVP_CIPHER_CTX* FCtx;
};

const unsigned char* Bytes(const RawByteString& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(RawByteString& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void Check(int rc) {
  if (rc != 1) throw ECryptoError(u"Cryptographic library failure: AES-256-GCM");
}

class TUserKeyDataProtector : public IDataProtector {
 public:
  explicit TUserKeyDataProtector(String keyFileName) : FKeyFileName(std::move(keyFileName)) {}

  // The blob is laid out once at full size and filled in place. For 10 bytes of data it has 39:
  // the version at 0, the nonce at 1 to 12, the cipher text at 13 to 22 and the tag at 23 to 38.
  RawByteString Protect(const RawByteString& data, const RawByteString& entropy) override {
    TKeyBytes key{ReadKey(/*create*/ true)};
    RawByteString blob(kOverhead + data.size(), '\0');
    blob[0] = static_cast<char>(kBlobVersion);
    // A fresh nonce for each blob: under GCM, using one twice with the same key gives away
    // relations between the texts and weakens the tag.
    FillCryptoRandom(blob.data() + 1, kNonceSize);
    TCipherCtx ctx;
    int n = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and the key and nonce
    // are loaded last, when their sizes are settled.
    Check(EVP_EncryptInit_ex(ctx.Get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    Check(EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr));
    Check(EVP_EncryptInit_ex(ctx.Get(), nullptr, nullptr, Bytes(key.Bytes), Bytes(blob) + 1));
    // With a null output the bytes are authenticated but not encrypted. The version byte goes in
    // before the entropy, and Unprotect has to feed both in the same order or the tag will not
    // match.
    Check(EVP_EncryptUpdate(ctx.Get(), nullptr, &n, Bytes(blob), 1));
    if (!entropy.empty())
      Check(EVP_EncryptUpdate(ctx.Get(), nullptr, &n, Bytes(entropy), static_cast<int>(entropy.size())));
    unsigned char* out = Bytes(blob) + 1 + kNonceSize;
    if (!data.empty()) Check(EVP_EncryptUpdate(ctx.Get(), out, &n, Bytes(data), static_cast<int>(data.size())));
    // GCM is a stream mode, so the final call adds no bytes here; it completes the tag, which is
    // fetched next and placed right after the cipher text.
    Check(EVP_EncryptFinal_ex(ctx.Get(), out + data.size(), &n));
    Check(EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + data.size()));
    return blob;
  }

  RawByteString Unprotect(const RawByteString& blob, const RawByteString& entropy) override {
    // Tested before the key is read, so a malformed blob gives EBADMSG even when there is no key
    // file. It also keeps the subtraction below from wrapping.
    if (blob.size() < kOverhead || static_cast<uint8_t>(blob[0]) != kBlobVersion) RaiseLastOSError(EBADMSG);
    TKeyBytes key{ReadKey(/*create*/ false)};
    const size_t length = blob.size() - kOverhead;
    RawByteString data(length, '\0');
    // A copy, because the control call takes a pointer to writable memory and the blob is const.
    RawByteString tag = blob.substr(blob.size() - kTagSize);
    TCipherCtx ctx;
    int n = 0;
    Check(EVP_DecryptInit_ex(ctx.Get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    Check(EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr));
    Check(EVP_DecryptInit_ex(ctx.Get(), nullptr, nullptr, Bytes(key.Bytes), Bytes(blob) + 1));
    Check(EVP_DecryptUpdate(ctx.Get(), nullptr, &n, Bytes(blob), 1));
    if (!entropy.empty())
      Check(EVP_DecryptUpdate(ctx.Get(), nullptr, &n, Bytes(entropy), static_cast<int>(entropy.size())));
    if (length > 0)
      Check(EVP_DecryptUpdate(ctx.Get(), Bytes(data), &n, Bytes(blob) + 1 + kNonceSize, static_cast<int>(length)));
    Check(EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)));
    unsigned char last[16];
    // Until this call succeeds the decrypted bytes are unverified, so on a mismatch they are wiped
    // and not returned.
    if (EVP_DecryptFinal_ex(ctx.Get(), last, &n) != 1) {
      SecureZero(data);
      RaiseLastOSError(EBADMSG);
    }
    return data;
  }

 private:
  // The user's key; made (once, by whichever process gets there first) when missing and `create`.
  RawByteString ReadKey(bool create) {
    // Each round tries to load the key, then to create it. Losing the creation to another process
    // leads to another round, which loads the winner's key.
    for (int round = 1;; ++round) {
      RawByteString key;
      if (LoadPrivateFile(FKeyFileName, key)) {
        if (key.size() == kKeySize) return key;
        SecureZero(key);
        throw EOSError(EINVAL, Format(u"The data-protection key file \"%s\" is damaged: it does not hold %d bytes.",
                                      {FKeyFileName, static_cast<int>(kKeySize)}));
      }
      if (!create)
        throw EOSError(ENOENT, Format(u"The data-protection key file \"%s\" does not exist.", {FKeyFileName}));
      key = CryptoRandomBytes(kKeySize);
      // Without replacing, at most one creator wins; overwriting would strand blobs already made
      // under the other key.
      const bool made = SavePrivateFile(FKeyFileName, key, /*replace*/ false);
      if (made) return key;
      SecureZero(key);  // another process made it meanwhile: use that one
      // A file that lands at every round and is gone at the next means the folder is being
      // tampered with: the load ends rather than loop for ever.
      if (round >= kMaxKeyRounds)
        throw EOSError(EEXIST, Format(u"The data-protection key file \"%s\" keeps being replaced.", {FKeyFileName}));
    }
  }

  String FKeyFileName;
};

class TNullDataProtector : public IDataProtector {
 public:
  RawByteString Protect(const RawByteString& data, const RawByteString&) override { return data; }
  RawByteString Unprotect(const RawByteString& blob, const RawByteString&) override { return blob; }
};

// The program's protector: the user-key protector in the data folder of the moment.
class TDefaultDataProtector : public IDataProtector {
 public:
  RawByteString Protect(const RawByteString& data, const RawByteString& entropy) override {
    return Current().Protect(data, entropy);
  }
  RawByteString Unprotect(const RawByteString& blob, const RawByteString& entropy) override {
    return Current().Unprotect(blob, entropy);
  }

 private:
  // Built anew for each call, so a change of the data folder takes effect at once; it holds
  // nothing but the file name.
  static TUserKeyDataProtector Current() { return TUserKeyDataProtector(GetOrvandelDataDir() + u"user.key"); }
};

// The lock covers the pointer alone. Callers work on their own shared reference outside it, so a
// protector replaced during a call lives until that call ends.
struct TProtectorSlot {
  std::mutex Lock;
  std::shared_ptr<IDataProtector> Protector;
};

TProtectorSlot& Slot() {
  static TProtectorSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<IDataProtector> NewUserKeyDataProtector(const String& keyFileName) {
  return std::make_shared<TUserKeyDataProtector>(keyFileName);
}

std::shared_ptr<IDataProtector> NewNullDataProtector() { return std::make_shared<TNullDataProtector>(); }

std::shared_ptr<IDataProtector> CurrentUserDataProtector() {
  TProtectorSlot& slot = Slot();
  std::lock_guard guard(slot.Lock);
  if (!slot.Protector) slot.Protector = std::make_shared<TDefaultDataProtector>();
  return slot.Protector;
}

void SetCurrentUserDataProtector(std::shared_ptr<IDataProtector> protector) {
  TProtectorSlot& slot = Slot();
  std::lock_guard guard(slot.Lock);
  // Null empties the slot, and the next CurrentUserDataProtector call fills it with the default.
  slot.Protector = std::move(protector);
}

// Depends on the error codes raised by Unprotect and the key load: a new failure there needs a
// decision here whether it is lasting.
bool IsRefusedForThisUser(const EOSError& e) {
  switch (e.ErrorCode) {
    case EBADMSG:
    case ENOENT:
    case EINVAL:
    case ELOOP:
    case EPERM:
      return true;
    // The code alone cannot tell the two cases apart, so the message decides; the wording searched
    // for must stay in step with the text of the error raised.
    case EACCES:
      // A file open to others is refused as no private file; a folder or file that this user
      // may not open at the moment says nothing about the data.
      return e.Message.find(u"is not a private file") != String::npos;
    default:
      return false;
  }
}

RawByteString ProtectForCurrentUser(const RawByteString& data, const RawByteString& entropy) {
  return CurrentUserDataProtector()->Protect(data, entropy);
}

RawByteString UnprotectForCurrentUser(const RawByteString& blob, const RawByteString& entropy) {
  return CurrentUserDataProtector()->Unprotect(blob, entropy);
}

}  // namespace vt
