#pragma once
// A sub-folder without a row of its own belongs to platform/.
#include "platform/linux/webkit_view.h"
