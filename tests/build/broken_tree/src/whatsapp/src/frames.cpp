#include "frames.hpp"
#include "vl/whatsapp/only_mine.hpp"
