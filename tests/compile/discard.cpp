// Compiled twice by the test suite: as it stands it must compile (a deliberate
// drop, written as a cast to void); with DROP_SILENTLY defined it must not (a
// Result or Status that its caller ignores fails the build).
#include <string>

#include "common/error.hpp"

tarvo::Status work();
tarvo::Result<std::string> read();

void caller() {
#ifdef DROP_SILENTLY
  work();
  read();
#else
  (void)work();
  (void)read();
#endif
}
