// Every include points down.
#include "common/zip_reader.h"
#include "format/settings.h"
