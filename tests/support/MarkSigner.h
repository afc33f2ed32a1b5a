// A P-256 key made for a test and signature marks signed with it (the updater's tests).
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "Libraries/UQVNCodeSign.h"

namespace vt::test {

// A P-256 key made for the test: its compressed public point and marks signed with it.
class TTestSigner {
 public:
  TTestSigner() : FKey(EVP_EC_gen("P-256")) {
    EVP_PKEY_set_utf8_string_param(FKey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
    unsigned char point[65];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(FKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    PublicKey.assign(reinterpret_cast<char*>(point), length);
  }
  ~TTestSigner() { EVP_PKEY_free(FKey); }
  TTestSigner(const TTestSigner&) = delete;
  TTestSigner& operator=(const TTestSigner&) = delete;

  // program + name + signature + footer (no footer without a name), the footer covered as the
  // signing tool does.
  std::string Mark(const std::string& program, const std::string& name) const {
    const std::string content = program + name;
    const RawByteString digest = SignatureMarkDigest(content, name.empty() ? -1 : static_cast<int>(name.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(FKey, nullptr);
    size_t derSize = 80;
    std::string der(derSize, '\0');
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &derSize,
                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize));
    std::string rs(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(rs.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    std::string out = content + rs;
    if (!name.empty()) out += SignatureMarkFooterBytes(static_cast<uint32_t>(name.size()));
    return out;
  }
  std::string PublicKey;

 private:
  EVP_PKEY* FKey;
};

}  // namespace vt::test
