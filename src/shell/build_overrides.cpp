// Kept alone in its file: a test build links its own definition instead of this one.
#include "shell/build_overrides.hpp"

namespace shell {

const BuildOverrides& build_overrides() {
  static const BuildOverrides none;
  return none;
}

}  // namespace shell
