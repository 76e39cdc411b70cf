#include "folders_methods.hpp"
