// The PostgreSQL client library, loaded when a server is first used (libpq_loader.cpp).
#pragma once
#include <string>

namespace platform::pg {

// Loads the library if not done yet: "" when it is there, else why it cannot be loaded
// ("the PostgreSQL client library cannot be loaded: ..."). Safe from any thread.
std::string client_library_failure();

}  // namespace platform::pg
