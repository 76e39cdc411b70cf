/*
 * Wraps OpenSSL's digest context: the constructor starts a run, updates feed it bytes in order,
 * and one final call ends the run and returns the digest as text.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "error.hpp"
#include "util.hpp"

namespace orvix::util {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
}

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Sha256::hex() {
  // SHA-256 yields exactly 32 bytes, so finalising fills the array.
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
  std::string out;
  hex_lower_array(digest, out);
  return out;
}

}  // namespace orvix::util
