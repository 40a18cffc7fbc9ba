#pragma once
#include "upper/c.h"
