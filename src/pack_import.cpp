#include "pack_import.hpp"
