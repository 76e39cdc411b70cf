#include "intent.hpp"
