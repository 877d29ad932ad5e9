// The whole raw FAT reader, for its users (the panels, tests, tools).
#pragma once

#include "fat/BootSector.h"
#include "fat/Chain.h"
#include "fat/Deleted.h"
#include "fat/DirEntry.h"
#include "fat/FatTable.h"
#include "fat/FatVolume.h"
#include "volume/FileItem.h"
#include "fat/FileRuns.h"
#include "fat/PathLookup.h"
#include "fat/VolumeAccess.h"
