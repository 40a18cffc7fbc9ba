#include "speech/WebIATWS.h"
