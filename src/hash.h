/* Internals of the hash unit shared with the other units. */
#ifndef KELVORIN_HASH_H
#define KELVORIN_HASH_H

#include "kelvorin.h"

#endif
