/* What the units of the library share beyond the public header. */
#ifndef KELVORIN_OAUTH_H
#define KELVORIN_OAUTH_H

#include "kelvorin.h"

#endif
