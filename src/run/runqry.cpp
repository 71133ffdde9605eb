#include "run/run.hpp"

namespace talven {

void RUNQRY() {}

}  // namespace talven
