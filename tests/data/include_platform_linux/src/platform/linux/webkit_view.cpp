#include "platform/linux/webkit_view.h"
