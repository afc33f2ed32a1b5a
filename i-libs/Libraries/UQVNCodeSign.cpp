/*
 * Reads the signature mark at the end of a byte string and names its signer. The last four bytes
 * decide whether there is a footer, and that fixes where the signature and the signed content lie.
 * The content, with the footer if present, is digested and checked against the public key, and
 * only then is the name taken from the content's end. The functions share no state, but the digest
 * and footer helpers must keep the exact byte order that signing uses.
 */
#include "Libraries/UQVNCodeSign.h"

#include "Libraries/UFileUtils.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Unicode.h"

#ifndef VT_CODESIGN_PUBKEY
#define VT_CODESIGN_PUBKEY ""
#endif

namespace vt {

namespace {

// Digested in pieces so that a large program is not walked in one call.
constexpr size_t kDigestPiece = 1 << 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The little-endian word of the last four bytes (at least four).
uint32_t LastWord(std::string_view bytes) {
  // Read as unsigned char so that bytes above 0x7F are not sign-extended into the word: 37 9E 00
  // 01 gives 0x01009E37, the footer for n = 1.
  const auto* end = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size());
  return uint32_t(end[-4]) | (uint32_t(end[-3]) << 8) | (uint32_t(end[-2]) << 16) | (uint32_t(end[-1]) << 24);
}

}  // namespace

RawByteString SignatureMarkPublicKey() {
  const std::string_view hex = VT_CODESIGN_PUBKEY;
  if (hex.size() != 66) return {};
  RawByteString key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    key.push_back(static_cast<char>(hi * 16 + lo));
  }
  return key;
}

RawByteString SignatureMarkFooterBytes(uint32_t n) {
  const uint32_t word = SignatureMarkFooter(n);
  RawByteString bytes(kSignatureMarkFooterSize, '\0');
  // Low byte first whatever the host's byte order: n = 2 gives the word 0x02013C6E and the bytes
  // 6E 3C 01 02.
  for (size_t i = 0; i < kSignatureMarkFooterSize; ++i) bytes[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
  return bytes;
}

RawByteString SignatureMarkDigest(std::string_view content, int footerNameLength) {
  TSHA3_256 digest;
  for (size_t at = 0; at < content.size(); at += kDigestPiece) digest.Update(content.substr(at, kDigestPiece));
  // A length of 0 still adds four zero bytes, so its digest input differs from that of -1.
  if (footerNameLength >= 0) digest.Update(SignatureMarkFooterBytes(static_cast<uint32_t>(footerNameLength)));
  return digest.Final();
}

bool EndsInNamedFooter(std::string_view content) {
  uint32_t n = 0;
  // The size test must come first, since LastWord reads four bytes back from the end.
  return content.size() >= kSignatureMarkFooterSize && IsSignatureMarkFooter(LastWord(content), n) && n > 0;
}

String GetSignatureMarkSignerOfBytes(std::string_view bytes, std::string_view publicKey) {
  if (bytes.size() < kSignatureMarkSignatureSize || publicKey.empty()) return {};
  uint32_t n = 0;
  const bool footer = IsSignatureMarkFooter(LastWord(bytes), n);
  // IsSignatureMarkFooter sets n even when it returns false; a stray top byte would otherwise pass
  // for a name length below.
  if (!footer) n = 0;
  // Signed arithmetic, because 66 bytes with a footer give 66 - 4 - 64 = -2, which an unsigned
  // size would wrap.
  const int64_t signedLength = static_cast<int64_t>(bytes.size()) - (footer ? int64_t(kSignatureMarkFooterSize) : 0) -
                               int64_t(kSignatureMarkSignatureSize);
  if (signedLength < 0 || int64_t(n) > signedLength) return {};
  const std::string_view content = bytes.substr(0, static_cast<size_t>(signedLength));
  if (!footer && EndsInNamedFooter(content)) return {};
  const std::string_view signature = bytes.substr(static_cast<size_t>(signedLength), kSignatureMarkSignatureSize);
  if (!P256Verify(publicKey, SignatureMarkDigest(content, footer ? static_cast<int>(n) : -1), signature)) return {};
  if (n == 0) return kSignatureMarkMakerName;
  return UTF8Decode(content.substr(content.size() - n));
}

String GetSignatureMarkSignerOfBytes(std::string_view bytes) {
  return GetSignatureMarkSignerOfBytes(bytes, SignatureMarkPublicKey());
}

String GetSignatureMarkSigner(const String& fileName, std::string_view publicKey) {
  try {
    return GetSignatureMarkSignerOfBytes(LoadStringFromFile(fileName), publicKey);
  } catch (...) {
    return {};  // a file too large to hold, or the library failing: no valid mark
  }
}

String GetSignatureMarkSigner(const String& fileName) { return GetSignatureMarkSigner(fileName, SignatureMarkPublicKey()); }

}  // namespace vt
