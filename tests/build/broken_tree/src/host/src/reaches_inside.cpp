// A header from beside another module's code.
#include "frames.hpp"
