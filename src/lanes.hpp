// Thread budgets of the model lanes.
#pragma once

namespace orvix::lanes {

// Limits max(requested, 1) to the share of the cores one lane may use, unless the
// switch ORVIX_LANES is off (then the request is returned unchanged).
unsigned cap_threads(unsigned requested);

}  // namespace orvix::lanes
