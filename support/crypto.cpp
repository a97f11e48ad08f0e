// SPDX-License-Identifier: Apache-2.0
#include "support/crypto.h"

#include <gcrypt.h>

void StartCrypto() {
  // Static initialisation runs it once even if two callers meet.
  static const bool started = [] {
    gcry_check_version(nullptr);
    // No secret key is ever held: no secure memory is needed.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)started;
}
