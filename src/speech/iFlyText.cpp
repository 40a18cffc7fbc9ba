#include "speech/iFlyText.h"
