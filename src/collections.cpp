#include "collections.hpp"
