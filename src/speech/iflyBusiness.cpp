#include "speech/iflyBusiness.h"
