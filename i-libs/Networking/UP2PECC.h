// UP2PECC: the process's key material on the secp256r1 curve for the peer connections: a static
// key pair kept per executable, a fresh ephemeral pair per process signed by the static one, the
// check of a peer's signed key set, the hash text that names a public key and the ECDH secret with
// a peer's ephemeral key. The arithmetic is OpenSSL 3's (P-256): public keys are compressed points
// (33 bytes), private keys 32 bytes big-endian, secrets the raw 32-byte x coordinate, signatures
// r || s (64 bytes) of ECDSA over a raw SHA3-256 digest. Imported points are validated.
//
// The static pair's store (the executable's path is injectable for tests):
// - the executable's name with ".ecc.ini" in place of its extension, when that file exists: the
//   protected settings form (TCryptedIniFile), section "ECC", "public" and "private" in base64 and
//   "pubkeyhash" (informative);
// - otherwise the per-user registry key "\Software\Orvandel\ECC\" + characters 12.. of
//   DigestToToken(SHA3-256(UTF-8 executable path), 32): the default value (the path),
//   "pubkeyhash", "public" and "private" = base64(AESCryptWithTag(ProtectForCurrentUser(private
//   key), the 3-character key text of the build)).
// A store that exists but gives no valid pair is not replaced silently (peers pin its hash): the
// file is moved aside (KeepFileAside), registry values are copied to "<name>.bak", a "MSG" line
// says so, and a new pair is stored. When the new pair cannot be stored (its private key cannot
// be protected because the user's protection key is damaged, or the new file cannot be written)
// the load raises and the store stays as it was: nothing is written to the registry, and the file
// goes back in place.
//
// Thread-safe: `ECCKeysLock` is exclusive while the keys load and while a cache takes an entry,
// shared for lookups. Nothing here logs or shows a private key.
#pragma once

#include <shared_mutex>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace vt {

constexpr size_t kECCPublicKeySize = 33;
constexpr size_t kECCPrivateKeySize = 32;
constexpr size_t kECCSignatureSize = 64;
constexpr size_t kStaticAndEphemeralSize = 130;
// Entries a cache holds before an insertion clears it.
constexpr int kECCCacheLimit = 64;

// The 130-byte signed key set, as it travels.
struct TStaticAndEphemeralData {
  uint8_t StaticKey[kECCPublicKeySize];
  uint8_t EphemeralKey[kECCPublicKeySize];
  uint8_t Signature[kECCSignatureSize];
};
static_assert(sizeof(TStaticAndEphemeralData) == kStaticAndEphemeralSize);

std::shared_mutex& ECCKeysLock();

// Loads or makes the key material once per process (see the header); later calls do nothing.
void GetStaticECCKeys();
// The local key set (130 bytes), loading the keys first when needed.
RawByteString GetLocalPubKeyData();
// DigestToToken of the first 22 bytes of SHA3-256 of a 33-byte key (22 letters or digits); empty
// for any other length.
String ECCPubKeyHash(const RawByteString& key);
// Whether a 130-byte set is known or its signature verifies; on success the hash text of its
// static key and its ephemeral key.
bool VerifyStaticAndEphemeral(const RawByteString& data, String& pubKeyHash, RawByteString& ephemeral);
// The ECDH secret of the local ephemeral key with a peer's 33-byte key. Raises Exception "Invalid
// pubkey length" or "ECDH failed".
RawByteString ECDHSharedSecret(const RawByteString& remoteKey);

// ---- primitives (also for tests and the cross-check probe)

struct TECCKeyPair {
  RawByteString PublicKey;   // 33 bytes
  RawByteString PrivateKey;  // 32 bytes
};
// A new pair. Raises ECryptoError when the library fails.
TECCKeyPair ECCMakeKeyPair();
// r || s over a 32-byte digest with a private key (the public key completes the import).
RawByteString ECCSign(const TECCKeyPair& pair, const RawByteString& digest);
// False for a malformed key or signature, or one that does not verify.
bool ECCVerify(const RawByteString& publicKey, const RawByteString& digest, const RawByteString& signature);
// Raw x of the shared point; empty when the peer key is not a valid point.
RawByteString ECCSharedSecret(const TECCKeyPair& pair, const RawByteString& remoteKey);
// Base64 as the store reads it: codes 1 to 32 skipped anywhere, "-" and "_" taken for "+" and "/",
// "=" ends the text. Empty for any other character.
RawByteString ECCBase64Decode(const RawByteString& text);

// ---- configuration and state (start-up, tests)

// The executable whose store is used (empty: the running one); takes effect at the next load.
void SetECCExecutableFileName(const String& fileName);
// The ".ecc.ini" name and the registry key of the current executable.
String ECCStoreFileName();
String ECCRegistryKey();
// The local static public key (loading the keys first).
RawByteString LocalStaticPublicKey();
// Counts of the two caches' entries (tests).
int ECCSharedSecretCacheCount();
int ECCStaticAndEphemeralCacheCount();

// Unit start and end: end clears the key material and both caches (the next use loads again).
void InitP2PECC();
void FiniP2PECC();

}  // namespace vt
