// The code-signature tool on Linux. ELF executables carry no code signature and there is no
// signature tool to ask, so every executable reads as unsigned: no team identifier is found and
// nothing is run.
#pragma once

#include "trust/executable_identity.h"

namespace quarn::platform {

using trust::UnsignedExecutables;

}  // namespace quarn::platform
