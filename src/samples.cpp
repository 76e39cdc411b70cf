#include "samples.hpp"
