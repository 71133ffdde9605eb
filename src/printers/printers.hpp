// Printers: the printer list (a lookup that also maintains printers) and the printer form.
#pragma once

namespace talven {

void PRINTERLIST();  // REQUEST_CODE 4: pick a printer; 0 on a choice, the record in the PRINTERS buffer
void UPPRTLST();     // the printer form: add (1), change (2), delete (3)

}  // namespace talven
