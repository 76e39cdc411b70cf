#include "asr.hpp"
