#include "usage.hpp"
