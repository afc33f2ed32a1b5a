#include "Libraries/UCodeSigning.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>

#include "Libraries/UFileUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr size_t kSecurityDirectory = 4;

bool ReadU16(std::string_view b, uint64_t at, uint32_t& v) {
  if (at > b.size() || b.size() - at < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  v = uint32_t(p[0]) | (uint32_t(p[1]) << 8);
  return true;
}

bool ReadU32(std::string_view b, uint64_t at, uint32_t& v) {
  if (at > b.size() || b.size() - at < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  return true;
}

// The certificate table of a PE image (offset and size within the file); false when the bytes
// are no PE image or the table lies outside them.
bool FindCertificateTable(std::string_view b, uint64_t& offset, uint64_t& size) {
  uint32_t mz = 0, peOffset = 0, signature = 0;
  if (!ReadU16(b, 0, mz) || mz != 0x5A4D || !ReadU32(b, 0x3C, peOffset)) return false;
  if (!ReadU32(b, peOffset, signature) || signature != 0x00004550) return false;
  const uint64_t coff = uint64_t(peOffset) + 4;
  uint32_t optionalSize = 0, magic = 0;
  if (!ReadU16(b, coff + 16, optionalSize)) return false;
  const uint64_t optional = coff + 20;
  if (!ReadU16(b, optional, magic)) return false;
  uint64_t countAt = 0;
  if (magic == 0x10B)
    countAt = 92;
  else if (magic == 0x20B)
    countAt = 108;
  else
    return false;
  uint32_t directories = 0;
  if (!ReadU32(b, optional + countAt, directories) || directories <= kSecurityDirectory) return false;
  const uint64_t entry = optional + countAt + 4 + kSecurityDirectory * 8;
  if (entry + 8 > optional + optionalSize) return false;  // the directory must lie in the header
  uint32_t tableOffset = 0, tableSize = 0;
  if (!ReadU32(b, entry, tableOffset) || !ReadU32(b, entry + 4, tableSize)) return false;
  if (tableOffset == 0 || tableSize == 0 || tableOffset > b.size() || b.size() - tableOffset < tableSize) return false;
  offset = tableOffset;
  size = tableSize;
  return true;
}

String NameEntry(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  String text = UTF8Decode(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
  OPENSSL_free(utf8);
  return text;
}

// What a signed message's digest covers. Plain data (an OCTET STRING) the library finds by itself
// (kLibrary). An Authenticode signature carries an SpcIndirectDataContent SEQUENCE (the file's
// hash) there and digests the content octets of its DER value, without its tag and length
// (kOctets, in `octets`). kBroken: a SEQUENCE whose encoding does not hold together.
enum TSignedContent { kLibrary, kOctets, kBroken };

TSignedContent SignedContent(PKCS7* p7, std::string_view& octets) {
  PKCS7* inner = p7->d.sign ? p7->d.sign->contents : nullptr;
  if (!inner || !PKCS7_type_is_other(inner) || !inner->d.other) return kLibrary;
  const ASN1_TYPE* value = inner->d.other;
  if (value->type != V_ASN1_SEQUENCE) return kLibrary;
  const ASN1_STRING* der = value->value.sequence;
  if (!der) return kBroken;
  const unsigned char* p = der->data;
  long length = 0;
  int tag = 0, cls = 0;
  const int rc = ASN1_get_object(&p, &length, &tag, &cls, der->length);
  if (rc != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) return kBroken;
  const long header = static_cast<long>(p - der->data);
  if (length < 0 || length > der->length - header) return kBroken;
  octets = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
  return kOctets;
}

// The signer of a DER PKCS #7 signed message whose signature verifies (no chain check).
String SignerOfSignedMessage(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (!p7) return {};
  String result;
  if (PKCS7_type_is_signed(p7)) {
    BIO* out = BIO_new(BIO_s_null());
    std::string_view octets;
    const TSignedContent kind = SignedContent(p7, octets);
    BIO* content = kind == kOctets ? BIO_new_mem_buf(octets.data(), static_cast<int>(octets.size())) : nullptr;
    const bool contentReady = kind == kLibrary || content;
    if (out && contentReady && PKCS7_verify(p7, nullptr, nullptr, content, out, PKCS7_NOVERIFY) == 1) {
      STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
      if (signers && sk_X509_num(signers) > 0) {
        X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers, 0));
        result = NameEntry(subject, NID_commonName);
        if (result.empty()) result = NameEntry(subject, NID_organizationName);
      }
      sk_X509_free(signers);
    }
    BIO_free(content);
    BIO_free(out);
  }
  PKCS7_free(p7);
  return result;
}

}  // namespace

String GetAuthenticodeSignerOfBytes(std::string_view bytes) {
  try {
    uint64_t offset = 0, size = 0;
    if (!FindCertificateTable(bytes, offset, size)) return {};
    const std::string_view table = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
    // Entries: length (header included), revision, type, then the data; each next one 8-aligned.
    std::string_view only;
    int count = 0;
    for (uint64_t at = 0; at + 8 <= table.size();) {
      uint32_t length = 0;
      ReadU32(table, at, length);
      if (length < 8 || length > table.size() - at) return {};
      only = table.substr(static_cast<size_t>(at + 8), length - 8);
      ++count;
      at += (uint64_t(length) + 7) & ~uint64_t(7);
    }
    if (count != 1) return {};
    return SignerOfSignedMessage(only);
  } catch (...) {
    return {};
  }
}

String GetAuthenticodeSigner(const String& fileName) {
  try {
    return GetAuthenticodeSignerOfBytes(LoadStringFromFile(fileName));
  } catch (...) {
    return {};
  }
}

}  // namespace vt
