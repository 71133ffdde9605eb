#include "output/output.hpp"

namespace talven {

void PRINTVW() {}

}  // namespace talven
