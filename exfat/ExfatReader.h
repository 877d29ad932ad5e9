// The whole raw exFAT reader, for its users (the panels, tests, tools).
#pragma once

#include "exfat/Bitmap.h"
#include "exfat/BootSector.h"
#include "exfat/Chain.h"
#include "exfat/Deleted.h"
#include "exfat/EntrySet.h"
#include "exfat/ExfatVolume.h"
#include "exfat/FatTable.h"
#include "exfat/FileRuns.h"
#include "exfat/Name.h"
#include "exfat/PathLookup.h"
#include "exfat/UpCase.h"
#include "exfat/VolumeAccess.h"
