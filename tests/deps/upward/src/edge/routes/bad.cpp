// A route group that reaches up to the handler and to the factory.
#include "edge/group.h"
#include "edge/groups.h"
#include "edge/handler.h"
