// What the libgcrypt back end's files share.
#pragma once

// Initialises libgcrypt once per process (no secure memory pool: secrets are wiped by hand);
// false when the library is older than the one built against.
bool sign_GcryptReady();
