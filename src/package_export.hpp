// Package export folders with a footage-log workbook.
#pragma once

#include "rpc/call.hpp"

namespace orvix::package_export {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_export_package = rpc::not_available;  // "library.exportPackage"
inline constexpr rpc::Handler handle_status = rpc::not_available;  // "library.exportPackageStatus"
inline constexpr rpc::Handler handle_cancel = rpc::not_available;  // "library.exportPackageCancel"

}  // namespace orvix::package_export
