#include "Networking/UP2PECC.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "Libraries/UBase64.h"
#include "platform/rtl/CrashLogHook.h"
#include "Libraries/UCryptedIniFile.h"
#include "Misc/USystemUtils.h"
#include "NetConstants.h"
#include "Networking/UP2PAES.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"

namespace vt {

namespace {

// ---- OpenSSL handles

struct TPKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TPKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct TBNFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct TParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct TParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct TSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;
using TPKeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPKeyCtxFree>;
using TBN = std::unique_ptr<BIGNUM, TBNFree>;

const unsigned char* U8(const RawByteString& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A key from its 33-byte point (and its 32-byte scalar when given); null when the library refuses
// it (a point off the curve, a bad length).
TPKey ImportKey(const RawByteString& publicKey, const RawByteString& privateKey) {
  if (publicKey.size() != kECCPublicKeySize) return nullptr;
  if (!privateKey.empty() && privateKey.size() != kECCPrivateKeySize) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, TParamBldFree> bld(OSSL_PARAM_BLD_new());
  TBN priv;
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size());
  if (!privateKey.empty()) {
    priv.reset(BN_secure_new());
    if (!priv || !BN_bin2bn(U8(privateKey), static_cast<int>(privateKey.size()), priv.get())) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  }
  std::unique_ptr<OSSL_PARAM, TParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  TPKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, privateKey.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return nullptr;
  return TPKey(key);
}

// ---- process-wide key material and caches

struct TSharedSecretEntry {
  RawByteString PubKey, SharedSecret;
};
struct TStaticAndEphemeralEntry {
  RawByteString Data;
  String PubKeyHash;
  RawByteString Ephemeral;
};
struct TXXHash {
  size_t operator()(const RawByteString& s) const { return XXH32(s.data(), s.size(), 0); }
};
// Keyed by PubKey / by the 130 bytes of Data; equality is that of the bytes.
using TSharedSecretCache = std::unordered_map<RawByteString, TSharedSecretEntry, TXXHash>;
using TStaticAndEphemeralCache = std::unordered_map<RawByteString, TStaticAndEphemeralEntry, TXXHash>;

struct TECCState {
  std::shared_mutex Lock;
  std::atomic<bool> Loaded{false};
  TECCKeyPair Static, Ephemeral;
  RawByteString LocalKeyData;
  TSharedSecretCache SharedSecrets;
  TStaticAndEphemeralCache KeySets;
  String ExecutableFileName;
};

TECCState& State() {
  static TECCState* state = new TECCState;  // lives to process end: connection threads may outlast unit end
  return *state;
}

void Wipe(TECCKeyPair& pair) {
  SecureZero(pair.PrivateKey);
  pair = {};
}

void ClearState(TECCState& s) {
  Wipe(s.Static);
  Wipe(s.Ephemeral);
  s.LocalKeyData.clear();
  for (auto& [key, entry] : s.SharedSecrets) SecureZero(entry.SharedSecret);
  s.SharedSecrets.clear();
  s.KeySets.clear();
  s.Loaded = false;
}

String CurrentExecutable(const TECCState& s) { return s.ExecutableFileName.empty() ? GetExecutableFileName() : s.ExecutableFileName; }

// The file store is chosen by its presence: a look that failed (other than "no such file") fails
// the load, rather than pick the registry's pair, another identity.
bool FileExists(const String& name) {
  struct stat st {};
  if (sys::stat(ToUTF8(name).c_str(), &st) == 0) return S_ISREG(st.st_mode);
  const int code = errno;
  if (code == ENOENT || code == ENOTDIR) return false;
  throw EOSError(code, Format(u"Couldn't read the file \"%s\".\r\n%s", {name, SysErrorMessage(code)}));
}

// A pair whose parts have their sizes and belong together (a signature made with the scalar
// verifies with the point).
bool ValidPair(const TECCKeyPair& pair) {
  if (pair.PublicKey.size() != kECCPublicKeySize || pair.PrivateKey.size() != kECCPrivateKeySize) return false;
  try {
    const RawByteString probe = SHA3_256("ECC key store pair check");
    return ECCVerify(pair.PublicKey, probe, ECCSign(pair, probe));
  } catch (const Exception&) {
    return false;
  }
}

String B64(const RawByteString& bytes) { return AnsiToString(Base64Encode(bytes)); }
RawByteString UnB64(const String& text) { return ECCBase64Decode(StringToAnsi(text)); }

const String kECCSection = u"ECC";

// The static pair from the ".ecc.ini" file; a new one stored when it gives none.
void LoadFromFile(TECCState& s, const String& fileName) {
  TECCKeyPair pair;
  bool readable = true;
  try {
    TCryptedIniFile ini(fileName);
    pair.PublicKey = UnB64(ini.ReadString(kECCSection, u"public", u""));
    pair.PrivateKey = UnB64(ini.ReadString(kECCSection, u"private", u""));
  } catch (const EOSError& e) {
    // The file could not be read at the moment (a failed read, no access): it may well hold the
    // pair, so the load fails and leaves it as it is, rather than give this machine a new
    // identity. One this user can never read (its protection key gone) holds no pair for him.
    Wipe(pair);
    if (!IsRefusedForThisUser(e)) throw;
    readable = false;
    CallCrashLogHook(u"MSG", u"ECC key store " + fileName + u" cannot be read: " + e.Message, u"UP2PECC");
  } catch (const EOutOfMemory&) {
    Wipe(pair);
    throw;
  } catch (const Exception& e) {
    // Read, but its protected form does not decode: no pair can come out of it.
    readable = false;
    CallCrashLogHook(u"MSG", u"ECC key store " + fileName + u" cannot be read: " + e.Message, u"UP2PECC");
  }
  if (readable && ValidPair(pair)) {
    s.Static = std::move(pair);
    return;
  }
  Wipe(pair);
  pair = ECCMakeKeyPair();
  const String aside = KeepFileAside(fileName);
  try {
    TCryptedIniFile ini(fileName);
    ini.SetCrypted(true);
    ini.WriteString(kECCSection, u"pubkeyhash", ECCPubKeyHash(pair.PublicKey));
    ini.WriteString(kECCSection, u"public", B64(pair.PublicKey));
    ini.WriteString(kECCSection, u"private", B64(pair.PrivateKey));
    ini.UpdateFile();
    // The private key is protected for the user; the file is the user's alone as well.
    if (sys::chmod(ToUTF8(fileName).c_str(), 0600) != 0) {
      const int code = errno;
      throw EOSError(code, Format(u"Couldn't make the file \"%s\" private.\r\n%s", {fileName, SysErrorMessage(code)}));
    }
  } catch (...) {
    // The new pair cannot be stored (the user's protection key damaged, no room): the old file
    // goes back where it was (writing replaces in one step, so no part of a new one is there).
    // Left aside, its absence would select the registry store, and with it another identity,
    // at the next load.
    Wipe(pair);
    sys::rename(ToUTF8(aside).c_str(), ToUTF8(fileName).c_str());
    throw;
  }
  // The new pair is stored: a line that cannot be made (no memory) does not undo that.
  try {
    CallCrashLogHook(u"MSG", u"ECC key store " + fileName + u" holds no valid key pair; kept as " + aside + u", a new pair is made",
                     u"UP2PECC");
  } catch (...) {
  }
  s.Static = std::move(pair);
}

// The static pair from the registry key; a new one stored when it gives none.
void LoadFromRegistry(TECCState& s, const String& executable) {
  const String key = ECCRegistryKey();
  const RawByteString keyText = VT_ECC_REGISTRY_KEY_TEXT;
  // Read from the store's file directly: RegReadString answers its default when the file cannot
  // be read, and a failed read taken for an empty key would replace the stored pair with a new
  // one. A store that cannot be read fails the load and stays as it is; one whose content does
  // not decode holds no pair.
  String storedPublic, storedPrivate;
  const String storeFile = RegistryStoreFileName(HKEY_CURRENT_USER);
  if (!storeFile.empty()) {
    try {
      TCryptedIniFile store(storeFile);
      const String section = key.substr(1);  // the key without its leading backslash
      storedPublic = store.ReadString(section, u"public", u"");
      storedPrivate = store.ReadString(section, u"private", u"");
    } catch (const EOSError& e) {
      if (e.ErrorCode != ENOENT) throw;  // no store yet (its folder neither): no pair
    } catch (const EOutOfMemory&) {
      throw;
    } catch (const Exception&) {
      storedPublic.clear();
      storedPrivate.clear();
    }
  }
  TECCKeyPair pair;
  try {
    pair.PublicKey = UnB64(storedPublic);
    const RawByteString wrapped = UnB64(storedPrivate);
    if (!wrapped.empty()) {
      RawByteString protectedKey = AESCryptWithTag(wrapped, keyText, false);
      pair.PrivateKey = UnprotectForCurrentUser(protectedKey);
    }
  } catch (const EOSError& e) {
    Wipe(pair);
    // The user's protection key could not be read this time: the stored pair may be fine.
    if (!IsRefusedForThisUser(e)) throw;
  } catch (const EOutOfMemory&) {
    Wipe(pair);
    throw;  // no memory to decode the stored pair is no damaged store
  } catch (const Exception&) {
    Wipe(pair);
  }
  if (ValidPair(pair)) {
    s.Static = std::move(pair);
    return;
  }
  Wipe(pair);
  // Everything that can fail comes before the first value is written: a store whose protection
  // cannot be had (a damaged user key) is left as it is, rather than given a new public key (and
  // its backup overwritten) at every attempt while its private key is never stored.
  pair = ECCMakeKeyPair();
  String wrappedPrivate;
  try {
    RawByteString protectedKey = ProtectForCurrentUser(pair.PrivateKey);
    wrappedPrivate = B64(AESCryptWithTag(protectedKey, keyText, true));
    SecureZero(protectedKey);
  } catch (...) {
    Wipe(pair);
    throw;
  }
  if (!storedPublic.empty() || !storedPrivate.empty()) {
    // Keep what was there: clients that pinned the old key's hash can still be served once it
    // is restored by hand.
    for (const char16_t* name : {u"pubkeyhash", u"public", u"private"}) {
      const String old = RegReadString(HKEY_CURRENT_USER, key, name, u"");
      if (!old.empty()) RegWriteString(HKEY_CURRENT_USER, key, String(name) + u".bak", old);
    }
    CallCrashLogHook(u"MSG", u"ECC key store in the registry key " + key +
                   u" holds no valid key pair; its values are kept under \".bak\" names, a new pair is made",
               u"UP2PECC");
  }
  bool stored = RegWriteString(HKEY_CURRENT_USER, key, u"", executable);
  stored = RegWriteString(HKEY_CURRENT_USER, key, u"pubkeyhash", ECCPubKeyHash(pair.PublicKey)) && stored;
  stored = RegWriteString(HKEY_CURRENT_USER, key, u"public", B64(pair.PublicKey)) && stored;
  stored = RegWriteString(HKEY_CURRENT_USER, key, u"private", wrappedPrivate) && stored;
  if (!stored) {
    // A pair that is not stored would give this process an identity that the next one does not
    // have: the load fails, and the next one makes a pair again.
    Wipe(pair);
    throw EOSError(EIO, Format(u"Couldn't store the ECC key pair in \"%s\" (registry key %s).", {storeFile, key}));
  }
  s.Static = std::move(pair);
}

template <class Map, class Entry>
void CacheInsert(Map& map, const RawByteString& key, Entry entry) {
  if (map.size() >= static_cast<size_t>(kECCCacheLimit)) map.clear();
  map[key] = std::move(entry);
}

}  // namespace

std::shared_mutex& ECCKeysLock() { return State().Lock; }

// ---- primitives

TECCKeyPair ECCMakeKeyPair() {
  TPKey key(EVP_EC_gen("P-256"));
  if (!key) throw ECryptoError(u"ECC: key generation failed");
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) <= 0)
    throw ECryptoError(u"ECC: point format");
  unsigned char point[65];
  size_t pointSize = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointSize) <= 0 ||
      pointSize != kECCPublicKeySize)
    throw ECryptoError(u"ECC: public key export");
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0) throw ECryptoError(u"ECC: private key export");
  TBN priv(d);
  TECCKeyPair pair;
  pair.PublicKey.assign(reinterpret_cast<const char*>(point), pointSize);
  pair.PrivateKey.assign(kECCPrivateKeySize, '\0');
  if (BN_bn2binpad(priv.get(), reinterpret_cast<unsigned char*>(pair.PrivateKey.data()), kECCPrivateKeySize) < 0)
    throw ECryptoError(u"ECC: private key export");  // a scalar below the group order always fits
  return pair;
}

RawByteString ECCSign(const TECCKeyPair& pair, const RawByteString& digest) {
  TPKey key = ImportKey(pair.PublicKey, pair.PrivateKey);
  if (!key) throw ECryptoError(u"ECC: invalid key pair");
  TPKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t derSize = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), nullptr, &derSize, U8(digest), digest.size()) <= 0)
    throw ECryptoError(u"ECC: signing failed");
  RawByteString der(derSize, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize, U8(digest), digest.size()) <= 0)
    throw ECryptoError(u"ECC: signing failed");
  const unsigned char* p = U8(der);
  std::unique_ptr<ECDSA_SIG, TSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)));
  if (!sig) throw ECryptoError(u"ECC: signing failed");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  RawByteString out(kECCSignatureSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, 32) < 0 || BN_bn2binpad(s, o + 32, 32) < 0) throw ECryptoError(u"ECC: signing failed");
  return out;
}

bool ECCVerify(const RawByteString& publicKey, const RawByteString& digest, const RawByteString& signature) {
  return P256Verify(publicKey, digest, signature);
}

RawByteString ECCSharedSecret(const TECCKeyPair& pair, const RawByteString& remoteKey) {
  TPKey key = ImportKey(pair.PublicKey, pair.PrivateKey);
  TPKey peer = ImportKey(remoteKey, {});
  if (!key || !peer) return {};
  TPKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0)
    return {};
  RawByteString secret(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &size) <= 0 || size != 32) return {};
  secret.resize(size);
  return secret;
}

RawByteString ECCBase64Decode(const RawByteString& text) {
  RawByteString out;
  uint32_t bits = 0;
  int count = 0;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    int v;
    if (c >= 1 && c <= 32) continue;
    if (c == '=') break;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return {};
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

// ---- the store

void SetECCExecutableFileName(const String& fileName) {
  std::unique_lock guard(State().Lock);
  State().ExecutableFileName = fileName;
}

String ECCStoreFileName() { return ChangeFileExt(CurrentExecutable(State()), u".ecc.ini"); }

String ECCRegistryKey() {
  const String token = DigestToToken(SHA3_256(UTF8Encode(CurrentExecutable(State()))), 32);
  return u"\\Software\\Orvandel\\ECC\\" + token.substr(11);
}

void GetStaticECCKeys() {
  TECCState& s = State();
  if (s.Loaded) return;
  std::unique_lock guard(s.Lock);
  if (s.Loaded) return;
  for (auto& [key, entry] : s.SharedSecrets) SecureZero(entry.SharedSecret);
  s.SharedSecrets.clear();
  const String executable = CurrentExecutable(s);
  const String fileName = ChangeFileExt(executable, u".ecc.ini");
  if (FileExists(fileName))
    LoadFromFile(s, fileName);
  else
    LoadFromRegistry(s, executable);
  s.Ephemeral = ECCMakeKeyPair();
  const RawByteString signature = ECCSign(s.Static, SHA3_256(s.Ephemeral.PublicKey));
  s.LocalKeyData = s.Static.PublicKey + s.Ephemeral.PublicKey + signature;
  s.Loaded = true;
}

RawByteString GetLocalPubKeyData() {
  GetStaticECCKeys();
  std::shared_lock guard(State().Lock);
  return State().LocalKeyData;
}

RawByteString LocalStaticPublicKey() {
  GetStaticECCKeys();
  std::shared_lock guard(State().Lock);
  return State().Static.PublicKey;
}

String ECCPubKeyHash(const RawByteString& key) {
  if (key.size() != kECCPublicKeySize) return {};
  return DigestToToken(SHA3_256(key).substr(0, 22), 22);
}

bool VerifyStaticAndEphemeral(const RawByteString& data, String& pubKeyHash, RawByteString& ephemeral) {
  if (data.size() != kStaticAndEphemeralSize) return false;
  TECCState& s = State();
  {
    std::shared_lock guard(s.Lock);
    const auto it = s.KeySets.find(data);
    if (it != s.KeySets.end()) {
      pubKeyHash = it->second.PubKeyHash;
      ephemeral = it->second.Ephemeral;
      return true;
    }
  }
  const RawByteString staticKey = data.substr(0, kECCPublicKeySize);
  const RawByteString ephemeralKey = data.substr(kECCPublicKeySize, kECCPublicKeySize);
  const RawByteString signature = data.substr(2 * kECCPublicKeySize);
  // The ephemeral key must be a valid point too: the secret is computed with it.
  if (!ImportKey(ephemeralKey, {}) || !ECCVerify(staticKey, SHA3_256(ephemeralKey), signature)) return false;
  TStaticAndEphemeralEntry entry{data, ECCPubKeyHash(staticKey), ephemeralKey};
  pubKeyHash = entry.PubKeyHash;
  ephemeral = ephemeralKey;
  std::unique_lock guard(s.Lock);
  CacheInsert(s.KeySets, data, std::move(entry));
  return true;
}

RawByteString ECDHSharedSecret(const RawByteString& remoteKey) {
  if (remoteKey.size() != kECCPublicKeySize) throw Exception(u"Invalid pubkey length");
  TECCState& s = State();
  {
    std::shared_lock guard(s.Lock);
    const auto it = s.SharedSecrets.find(remoteKey);
    if (it != s.SharedSecrets.end()) return it->second.SharedSecret;
  }
  GetStaticECCKeys();
  TECCKeyPair ephemeral;
  {
    std::shared_lock guard(s.Lock);
    ephemeral = s.Ephemeral;
  }
  RawByteString secret = ECCSharedSecret(ephemeral, remoteKey);
  Wipe(ephemeral);
  if (secret.empty()) throw Exception(u"ECDH failed");
  std::unique_lock guard(s.Lock);
  CacheInsert(s.SharedSecrets, remoteKey, TSharedSecretEntry{remoteKey, secret});
  return secret;
}

int ECCSharedSecretCacheCount() {
  std::shared_lock guard(State().Lock);
  return static_cast<int>(State().SharedSecrets.size());
}

int ECCStaticAndEphemeralCacheCount() {
  std::shared_lock guard(State().Lock);
  return static_cast<int>(State().KeySets.size());
}

void InitP2PECC() {
  std::unique_lock guard(State().Lock);
  ClearState(State());
}

void FiniP2PECC() {
  std::unique_lock guard(State().Lock);
  ClearState(State());
}

}  // namespace vt
