// A route group that reaches up to the handler and to the factory.
#include "edge/group.h"
#include "edge/handler.h"
#include "edge/groups.h"
