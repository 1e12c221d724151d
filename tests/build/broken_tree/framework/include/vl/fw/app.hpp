#include "vl/fw/ipc/acl.hpp"
#include <string>
