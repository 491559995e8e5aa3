// HTTP transports: libcurl requests and uploads, the shell-command
// transport, and the transport-neutral front functions.
#include "kelvorin.h"

#include "xmalloc.h"
