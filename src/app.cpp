#include "app.h"

namespace haldrin {
int runMain(int, char**) { return 1; }
} // namespace haldrin
