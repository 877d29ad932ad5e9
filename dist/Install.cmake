# What `cmake --install` puts beside the programs (their rules are in
# manager/), and the Debian package that scripts/package makes of it all.
include(GNUInstallDirs)

# The manual page, compressed as Debian installs manual pages.
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmoor.1.in ${CMAKE_BINARY_DIR}/dist/quillmoor.1 @ONLY)
file(ARCHIVE_CREATE OUTPUT ${CMAKE_BINARY_DIR}/dist/quillmoor.1.gz PATHS ${CMAKE_BINARY_DIR}/dist/quillmoor.1
     FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
install(FILES ${CMAKE_BINARY_DIR}/dist/quillmoor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quillmoor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quillmoor.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The licence in Debian's machine-readable copyright format, and the AppStream
# metainfo that software centres show (its release is the project's version).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmoor.metainfo.xml ${CMAKE_BINARY_DIR}/dist/org.quillmoor.quillmoor.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/org.quillmoor.quillmoor.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
set(CPACK_PACKAGE_CONTACT "quillmoor maintainers <maintainers@users.noreply.c-seed-25d07a1b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two-panel disk browser that reads disks below the file system")
# The long description, below the summary line.
set(CPACK_PACKAGE_DESCRIPTION "quillmoor opens whole disks or disk images read-only, parses their MBR and
EBR partition tables into a drive table and lists the directories of FAT12,
FAT16 and FAT32 partitions with its own raw FAT reader, and of NTFS
partitions through libntfs-3g. A window shows two panels side by side with
the characteristics of the first panel's partition; --list prints the drive
table or a directory as text. It never writes to a disk.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Depends is computed by dpkg-shlibdeps from the programs' shared libraries
# (Qt 6 Widgets, libblkid, libntfs-3g, ...), and holds the font the viewer
# draws its pages in (every glyph it uses is in DejaVu Sans Mono), and the
# libraries loaded when first needed rather than linked (the libyal
# libraries of the container images, libsystemd for udisks2). The window
# substitutes metric-compatible fonts for the fonts of its layout; Qt's own
# dialogs speak Russian with the Qt translations.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, libewf2, libqcow1, libvmdk1, libvhdi1, libsystemd0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, qt6-translations-l10n")
include(CPack)
