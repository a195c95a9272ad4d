# Run by `cmake --install`: writes the browsers' host manifest for brevane beside it. A browser
# starts the helper from the manifest's absolute path, so the path is the one the helper runs from
# (the prefix installed to, whatever --prefix says, and never a DESTDIR staging folder).
# Set before this runs: BREVANE_HOST_NAME, BREVANE_BINDIR, BREVANE_MANIFEST_TEMPLATE, BREVANE_MANIFEST_SCRATCH.
cmake_path(APPEND CMAKE_INSTALL_PREFIX "${BREVANE_BINDIR}" OUTPUT_VARIABLE brevane_dir)
# A relative --prefix is taken from the folder the install runs in.
cmake_path(ABSOLUTE_PATH brevane_dir BASE_DIRECTORY "$ENV{PWD}" NORMALIZE)
cmake_path(APPEND brevane_dir brevane OUTPUT_VARIABLE BREVANE_PATH)
string(REPLACE "\\" "\\\\" BREVANE_PATH "${BREVANE_PATH}")
string(REPLACE "\"" "\\\"" BREVANE_PATH "${BREVANE_PATH}")
configure_file("${BREVANE_MANIFEST_TEMPLATE}" "${BREVANE_MANIFEST_SCRATCH}/${BREVANE_HOST_NAME}.json" @ONLY)
file(INSTALL DESTINATION "${brevane_dir}" TYPE FILE FILES "${BREVANE_MANIFEST_SCRATCH}/${BREVANE_HOST_NAME}.json")
