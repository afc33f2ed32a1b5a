// UQVNCodeSign: the maker's signature mark, a trailer appended to an executable, and its reader.
//
// Layout, all at the end of the file:
//   [signed content: the program's bytes, then n name bytes][64-byte signature][optional footer]
// The signature is ECDSA on P-256 over the SHA3-256 digest of the signed content, as r || s
// (big-endian). The footer is a little-endian 32-bit word whose top byte is n and whose low 24
// bits equal n * kSignatureMarkMultiplier; when the last four bytes do not read so, the file has
// no footer (and no name) and the signature is its last 64 bytes. The signing tool
// (tools/codesign_mark) shares this header.
//
// The public key that marks are checked against is build configuration (VT_CODESIGN_PUBKEY, a
// 33-byte compressed point in hexadecimal); without one nothing verifies. Reentrant; no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rtl/Types.h"

namespace vt {

inline constexpr uint32_t kSignatureMarkMultiplier = 0x9E37;
inline constexpr size_t kSignatureMarkSignatureSize = 64;
inline constexpr size_t kSignatureMarkFooterSize = 4;
// The signer named by a valid mark that carries no name.
inline constexpr const char16_t* kSignatureMarkMakerName = u"Orvandel";

// The footer word for a name of n bytes (n <= 255).
constexpr uint32_t SignatureMarkFooter(uint32_t n) { return (n << 24) | (n * kSignatureMarkMultiplier); }
// Whether a word read from the last four bytes is a footer; n receives its name length.
constexpr bool IsSignatureMarkFooter(uint32_t word, uint32_t& n) {
  n = word >> 24;
  return (word & 0xFFFFFFu) == n * kSignatureMarkMultiplier;
}

// The built-in (configured) public key, 33 bytes; empty when the build has none.
RawByteString SignatureMarkPublicKey();

// The signer of the file's valid mark: its name (UTF-8), the maker's name for a mark without one,
// empty when the file cannot be read, is shorter than 64 bytes or carries no valid mark.
String GetSignatureMarkSigner(const String& fileName);
// The same on bytes already read, and with an explicit public key.
String GetSignatureMarkSigner(const String& fileName, std::string_view publicKey);
String GetSignatureMarkSignerOfBytes(std::string_view bytes, std::string_view publicKey);
String GetSignatureMarkSignerOfBytes(std::string_view bytes);

}  // namespace vt
