#include "entities.hpp"
