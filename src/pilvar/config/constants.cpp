/*
 * Reads the build number; a variable set to empty text stays empty.
 */
#include "pilvar/config/constants.h"

#include <cstdlib>

namespace pilvar {

std::string read_build_number() {
  const char* v = std::getenv("PILVAR_BUILD_NUMBER");
  return v != nullptr ? std::string(v) : std::string("1");
}

}  // namespace pilvar
