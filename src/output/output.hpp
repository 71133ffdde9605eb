// Output: the choice between viewing and printing, viewing, and printing a query's output.
#pragma once

namespace talven {

void PRINTVW();    // asks V(iew), P(rint) or A(bort) for the query in the QUERY buffer
void BROWSEQRY();  // views the query's output file with BROWSE
void PRINTQRY();   // asks for the printer (looked up in PRINTERS) and prints
void PRINTFRM();   // prints the query's output file with NPRINT on the printer in the PRINTERS buffer

}  // namespace talven
