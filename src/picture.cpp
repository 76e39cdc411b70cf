#include "picture.hpp"

namespace orvix::picture {

SearchResult search(db::Connection& /*conn*/, const std::string& /*data_dir*/, std::string_view /*query*/,
                    std::int64_t /*limit*/) {
  return {};
}

}  // namespace orvix::picture
