#pragma once
#include <string>
#include "platform/main_loop.h"

class Recognizer {};
