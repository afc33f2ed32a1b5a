// UQVNCodeSign: the maker's signature mark, a trailer appended to an executable, and its reader.
//
// Layout, all at the end of the file:
//   [signed content: the program's bytes, then n name bytes][64-byte signature][optional footer]
// The signature is ECDSA on P-256 as r || s (big-endian). The footer is a little-endian 32-bit
// word whose top byte is n and whose low 24 bits equal n * kSignatureMarkMultiplier; when the last
// four bytes do not read so, the file has no footer (and no name) and the signature is its last
// 64 bytes.
//
// What is signed: without a footer, the SHA3-256 digest of the signed content; with one, the
// digest of the signed content followed by the footer's four bytes. The footer is covered so that
// a mark made for a named signer cannot be turned into the maker's own: cut off, or zeroed, the
// footer changes the digest. A mark without footer whose content ends in a footer with a name
// (n > 0) is refused, since that is a named mark whose footer was moved in front of the signature.
// The signing tool (tools/codesign_mark) shares this header.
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
// The footer word as the four bytes that follow the signature (and enter the digest).
RawByteString SignatureMarkFooterBytes(uint32_t n);
// The digest a mark signs: over `content`, then the footer's bytes when the mark has a footer
// for a name of n bytes (footerNameLength >= 0), else over `content` alone (-1).
RawByteString SignatureMarkDigest(std::string_view content, int footerNameLength);
// Whether the bytes end in a footer that names a signer (n > 0); an unnamed mark cannot sign such
// content.
bool EndsInNamedFooter(std::string_view content);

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
