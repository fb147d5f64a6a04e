#include "tests/sim/SimTestUtil.h"
