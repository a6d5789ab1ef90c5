#include "database/db.hpp"

namespace tarvo::database {

// The store itself arrives with the account subsystem; until then there is
// nothing to open or close.
void InitDb() {}
void CloseDb() {}

}  // namespace tarvo::database
