#include "visual.hpp"
