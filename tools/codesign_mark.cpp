// codesign_mark: appends the maker's signature mark (Libraries/UQVNCodeSign.h) to a file, signed
// with a P-256 private key read from a PEM file named on the command line. With a signer name the
// name goes into the signed content, a footer follows the signature and the signature covers the
// footer too; without one the mark is the bare signature, re-signed until its last four bytes
// cannot be taken for a footer (and refused for a file that already ends in a named footer, which
// the reader would refuse).
//
// usage: codesign_mark <private-key.pem> <file> [<signer name>]
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "Libraries/UFileUtils.h"
#include "Libraries/UQVNCodeSign.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "codesign_mark: %s\n", message.c_str());
  return 1;
}

// r || s of ECDSA over the digest (not hashed again); empty when the library fails.
std::string Sign(EVP_PKEY* key, const std::string& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string out;
  size_t derSize = 0;
  if (ctx && EVP_PKEY_sign_init(ctx) > 0 &&
      EVP_PKEY_sign(ctx, nullptr, &derSize, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0) {
    std::string der(derSize, '\0');
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &derSize,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      if (ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize))) {
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(sig, &r, &s);
        out.assign(64, '\0');
        auto* o = reinterpret_cast<unsigned char*>(out.data());
        if (BN_bn2binpad(r, o, 32) < 0 || BN_bn2binpad(s, o + 32, 32) < 0) out.clear();
        ECDSA_SIG_free(sig);
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

uint32_t LastWord(const std::string& s) {
  const auto* e = reinterpret_cast<const unsigned char*>(s.data() + s.size());
  return uint32_t(e[-4]) | (uint32_t(e[-3]) << 8) | (uint32_t(e[-2]) << 16) | (uint32_t(e[-1]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Fail("usage: codesign_mark <private-key.pem> <file> [<signer name>]");
  const std::string name = argc == 4 ? argv[3] : "";
  if (name.size() > 255) return Fail("the signer name is longer than 255 bytes");

  const std::string pem = vt::ReadWholeFile(argv[1]);
  if (pem.empty()) return Fail(std::string("cannot read the key file ") + argv[1]);
  BIO* pemBio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = pemBio ? PEM_read_bio_PrivateKey(pemBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(pemBio);
  if (!key) return Fail("the key file holds no readable private key");
  char group[32] = {};
  size_t groupLength = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) != 1 || std::string(group) != "prime256v1") {
    EVP_PKEY_free(key);
    return Fail("the key is not a P-256 (prime256v1) key");
  }

  std::string content;
  {
    vt::TFileDescriptor in(vt::sys::open(argv[2], O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
      EVP_PKEY_free(key);
      return Fail(std::string("cannot read ") + argv[2]);
    }
    try {
      content = vt::ReadAllFromDescriptor(in.Get(), argv[2]);
    } catch (const std::exception& e) {
      EVP_PKEY_free(key);
      return Fail(e.what());
    }
  }
  if (name.empty() && vt::EndsInNamedFooter(content)) {
    EVP_PKEY_free(key);
    return Fail(std::string(argv[2]) + " ends in a signer's footer: give a signer name");
  }
  content += name;
  const std::string digest = vt::SignatureMarkDigest(content, name.empty() ? -1 : static_cast<int>(name.size()));

  std::string signature;
  for (int attempt = 0; attempt < 64; ++attempt) {
    signature = Sign(key, digest);
    if (signature.empty()) break;
    uint32_t n = 0;
    // Without a footer, a signature ending like one would be read as a named mark.
    if (!name.empty() || !vt::IsSignatureMarkFooter(LastWord(signature), n)) break;
    signature.clear();
  }
  EVP_PKEY_free(key);
  if (signature.empty()) return Fail("signing failed");

  std::string mark = name + signature;
  if (!name.empty()) mark += vt::SignatureMarkFooterBytes(static_cast<uint32_t>(name.size()));
  try {
    vt::AppendStringToFile(vt::UTF8Decode(argv[2]), mark);
  } catch (const std::exception& e) {
    return Fail(std::string("cannot append the mark to ") + argv[2] + ": " + e.what());
  }
  return 0;
}
