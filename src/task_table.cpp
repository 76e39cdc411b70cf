#include "task_table.hpp"
