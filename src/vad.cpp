#include "vad.hpp"
