# Backend of disk image files: images stand in for physical disks, their
# partitions and file systems seen through libblkid.
add_library(qm_image STATIC ${CMAKE_CURRENT_LIST_DIR}/ImagePlatform.cpp)
target_link_libraries(qm_image PUBLIC qm_platform PRIVATE PkgConfig::BLKID)
