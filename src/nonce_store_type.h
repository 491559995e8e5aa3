/* SPDX-License-Identifier: MIT */
/* The layout behind the opaque OAuthNonceStore: every store starts with a
 * pointer to the table of its implementation's functions, so that
 * oauth_nonce_store_check() and oauth_nonce_store_free() of libkelvorin
 * serve stores that another library made (libkelvorin-redis). Private to
 * the kelvorin libraries, never installed; plain C, so that any of them can
 * include it. Callers only ever see the opaque type. */
#ifndef KELVORIN_NONCE_STORE_TYPE_H
#define KELVORIN_NONCE_STORE_TYPE_H

#include <stddef.h>

#include "kelvorin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One per implementation, static and never changed. size is
 * sizeof(struct OAuthNonceStoreType) as the implementation was built: a
 * later libkelvorin that appends a function reads it only from tables whose
 * size covers it, so a store library built against an older layout keeps
 * working. */
struct OAuthNonceStoreType {
  size_t size;
  /* The answer of oauth_nonce_store_check(): 1 new (now recorded), 0 seen,
     -1 cannot answer. consumer_key and nonce are never null here. */
  int (*check)(OAuthNonceStore *store, const char *consumer_key, const char *token,
               const char *nonce, long long timestamp);
  /* Releases the store and everything it holds. */
  void (*destroy)(OAuthNonceStore *store);
};

/* The first member of every implementation's store. */
struct OAuthNonceStore {
  const struct OAuthNonceStoreType *type;
};

#ifdef __cplusplus
}
#endif

#endif
