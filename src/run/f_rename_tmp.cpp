#include "run/run.hpp"

namespace talven {

void F_RENAME_TMP() {}

}  // namespace talven
