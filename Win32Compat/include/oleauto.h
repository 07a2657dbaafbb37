/* oleauto.h : part of the native Win32 subset; everything lives in windows.h. */
#pragma once
#include "windows.h"
