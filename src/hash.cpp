// HMAC-SHA1, RSA-SHA1 signing and verification, and body-hash digests, all
// computed by libcrypto.
#include "hash.h"

#include "oauth.h"
#include "xmalloc.h"
