#include "guard.h"

#include "platform/log.h"
