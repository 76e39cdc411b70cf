#include "deep.hpp"
