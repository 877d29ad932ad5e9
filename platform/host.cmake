# The search-pattern parser shared by the listings below.
add_library(qm_findpattern STATIC FindPattern.cpp)
target_link_libraries(qm_findpattern PUBLIC qm_platform)

# qm_ntfs: NTFS volumes inside images, listed read-only through libntfs-3g;
# it plugs into the image backend's lister interface.
add_library(qm_ntfs STATIC NtfsLister.cpp)
target_link_libraries(qm_ntfs PUBLIC qm_platform PRIVATE qm_findpattern PkgConfig::NTFS3G)

# qm_host: the machine's own disks and mounted drives.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/HostPlatform.cpp)
  add_library(qm_host STATIC HostPlatform.cpp)
  target_link_libraries(qm_host PUBLIC qm_platform PRIVATE qm_findpattern PkgConfig::BLKID)
endif()
