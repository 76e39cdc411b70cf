#include "model_catalog.hpp"
