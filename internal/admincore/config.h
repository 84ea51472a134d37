// The admin client's settings (admincore::Config): their own target in
// internal/admincore/config, so that the desktop configuration can build
// them without the rest of admincore; admincore's users include them here.
#pragma once

#include "internal/admincore/config/config.h"
