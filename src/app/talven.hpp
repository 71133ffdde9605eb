// The program procedure: the interactive program from start to end.
#pragma once

namespace talven {

// The program: colour override light grey on black, blank screen, G_OPENFILES, override
// removed, MAIN, then the data files are closed. A stop while opening ends it before MAIN.
void TALVEN();

}  // namespace talven
