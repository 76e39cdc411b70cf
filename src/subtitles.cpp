#include "subtitles.hpp"
