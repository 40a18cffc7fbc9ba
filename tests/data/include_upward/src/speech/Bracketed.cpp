// Names the header in angle brackets.
#include <device/Controller.h>
