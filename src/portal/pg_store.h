// The portal's store on PostgreSQL, for several portal instances sharing one database.
//
// libpq's C API with a small pool of connections, each used by one caller at a time; every value travels
// as a parameter of a prepared statement. A lost connection, a server shutting down or a transaction that
// lost a serialization or deadlock race answer kErrStoreUnavailable ("try again"); the broken connection
// is dropped and the next call opens a new one.
#pragma once

#include <memory>
#include <string>

#include "portal/store.h"

namespace tw::portal {

// True for a postgresql:// or postgres:// URL.
bool IsPostgresURL(const std::string& db);

// url is a libpq connection URI without a password; the password, when the server wants one, comes from
// `password` (read from a file by the caller), PGPASSWORD or PGPASSFILE. Creates or upgrades the schema.
base::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& url, const std::string& password = "",
                                                       int connections = 4);

}  // namespace tw::portal
