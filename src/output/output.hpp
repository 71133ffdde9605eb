// Output: the choice between viewing and printing, viewing, and printing a query's output.
#pragma once
#include <string>
#include <vector>

namespace talven {

void PRINTVW();    // asks V(iew), P(rint) or A(bort) for the query in the QUERY buffer
void BROWSEQRY();  // views the query's output file with BROWSE
void PRINTQRY();   // asks for the printer (looked up in PRINTERS) and prints
void PRINTFRM();   // prints the query's output file with NPRINT on the printer in the PRINTERS buffer

// PRINTFRM's command as its words: {"NPRINT", "<name>.QRY", "Q=<printer>"}, the printer of the
// PRINTERS buffer without its padding.
std::vector<std::string> nprint_command();

}  // namespace talven
