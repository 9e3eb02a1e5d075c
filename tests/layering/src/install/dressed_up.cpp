// Reaches up into the run by a path dressed up, from the include folder and from beside.
#include "install/../app/run.h"
#include "../app/run.h"
// Fine once resolved.
#include "install/./../format/settings.h"
#include "./fine.cpp"
