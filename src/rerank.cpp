#include "rerank.hpp"
