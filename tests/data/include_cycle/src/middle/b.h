#pragma once
#include "lower/a.h"
#include <vector>
