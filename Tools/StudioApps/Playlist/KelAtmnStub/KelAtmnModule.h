// KelAtmnModule.h : the module state: instance handle and object map.
#pragma once

#include <cstddef>
#include "KelClassFactory.h"

// The module's own map, in registration order.
KelObjectMapEntry* KelObjectMap(size_t* count);

extern HINSTANCE g_kelModuleInstance;
