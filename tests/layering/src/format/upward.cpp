// Reaches up into a worker.
#include "fetch/descriptor.h"
