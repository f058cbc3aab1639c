// The factory includes its own header and the groups: neither runs upward.
#include "edge/groups.h"

#include "edge/routes/routes.h"
