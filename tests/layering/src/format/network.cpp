// The format does no I/O, so no HTTP either.
#include "common/http_client.h"
#include "common/strings.h"
