#include "package_export.hpp"
