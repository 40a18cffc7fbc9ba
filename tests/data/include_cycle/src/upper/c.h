#pragma once
#include "middle/b.h"
#include "c_detail.h"
