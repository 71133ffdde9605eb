/*
 * A stand-alone factory that ignores its arguments and yields a null pointer, so callers must test
 * the result before using it.
 */
#include "platform/keyed_store.hpp"

namespace platform {

std::unique_ptr<KeyedStore> make_postgres_store(const KeyedLayout&, const std::string&,
                                                const std::string&, const std::string&,
                                                holds::LockWait*) {
  return nullptr;
}

}  // namespace platform
