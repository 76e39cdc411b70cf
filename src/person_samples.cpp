#include "person_samples.hpp"
