#include "db_methods.hpp"
