// A test may sign what it reads and use the test helpers.
#include "fetch/descriptor.h"
#include "publishing/signer.h"
#include "support/scratch_dir.h"
