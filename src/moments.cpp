#include "moments.hpp"
