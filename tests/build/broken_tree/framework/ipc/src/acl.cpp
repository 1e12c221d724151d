#include "vl/fw/ipc/acl.hpp"
#include "vl/fw/invoke.hpp"
