/*
 * Copies the database setting into a StoreChoice, with server either derived from conninfo or
 * given by the caller.
 */
#include "store/store_choice.hpp"

#include "platform/settings.hpp"

namespace platform {

StoreChoice chosen_store() {
  const DatabaseSetting db = database_setting();
  return StoreChoice{!db.conninfo.empty(), db.conninfo, db.schema};
}

StoreChoice store_side(bool server) {
  const DatabaseSetting db = database_setting();
  // Here server can be true while conninfo is empty.
  return StoreChoice{server, db.conninfo, db.schema};
}

}  // namespace platform
