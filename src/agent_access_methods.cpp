#include "agent_access_methods.hpp"
