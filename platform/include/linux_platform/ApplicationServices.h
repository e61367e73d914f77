// Everything the monitor takes from the platform, in one include, as on macOS.
#pragma once

#include "Accessibility.h"
#include "CoreFoundation.h"
#include "CoreGraphics.h"
