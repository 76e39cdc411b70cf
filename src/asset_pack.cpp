#include "asset_pack.hpp"
