#include "speech/Recognizer.h"

#include "device/Controller.h"
