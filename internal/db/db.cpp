#include "internal/db/db.h"

namespace db {

Queries New(DBTX& db) { return Queries(db); }

}  // namespace db
