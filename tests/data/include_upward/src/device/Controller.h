#pragma once
#include "platform/main_loop.h"

class Controller {};
