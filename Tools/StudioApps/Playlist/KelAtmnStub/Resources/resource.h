// resource.h : identifiers of the module's resources.
#pragma once

#define IDS_PROJNAME 100
#define IDR_LOUTH    101
#define IDR_TARVO    102
