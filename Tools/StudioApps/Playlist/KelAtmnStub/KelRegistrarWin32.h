// KelRegistrarWin32.h : running a module's REGISTRY resource against the registry.
#pragma once

#include <windows.h>
#include "KelRegistrar.h"

// Registration stops at the first failure and returns it; removal returns S_OK
// unless the script itself cannot be found or read.
HRESULT KelRegRunResource(HINSTANCE module, UINT id, const KelRegReplacements& replacements, bool registering);
