// The PostgreSQL back end of the token store.
#include "authclient/store_backend.h"

namespace kel {

StoreResult OpenPostgresStore(const std::string& credentials, bool, std::unique_ptr<StoreBackend>*,
                              std::string* error) {
  if (error) *error = credentials + ": PostgreSQL token stores are not supported by this build";
  return StoreResult::kIoError;
}

}  // namespace kel
