// The kernel's secure random source, for the keys and for temporary names.
#pragma once

#include <cstddef>

#include "error.h"

namespace haldrin {

// Fills `buffer` from the kernel's secure random source (getrandom),
// waiting for it to be seeded. Error: "getrandom: <reason>".
Status secureRandomBytes(void* buffer, std::size_t size);

} // namespace haldrin
