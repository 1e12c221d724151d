#include "vl/os/fd.hpp"
#include "vl/store/store.hpp"
