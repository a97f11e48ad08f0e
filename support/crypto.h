// SPDX-License-Identifier: Apache-2.0
// The one cryptographic library (libgcrypt), started once before any use.
#pragma once

// Safe to call from anywhere and more than once; the first call starts it.
void StartCrypto();
