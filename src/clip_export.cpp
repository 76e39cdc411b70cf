#include "clip_export.hpp"
