// SHA-256 over bytes fed in pieces, for digests of files read block by block.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace orvix::util {

class Sha256 {
 public:
  Sha256();  // throws when the digest is unavailable
  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hex digits; nothing may be fed after it.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace orvix::util
