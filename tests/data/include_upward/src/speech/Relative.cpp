// Climbs out of its folder by a relative path.
#include "../device/Controller.h"
