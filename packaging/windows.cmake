# SPDX-License-Identifier: Apache-2.0
# The Windows installer and zip (cpack in build-win/, scripts/build-windows):
# brixmond-cli in Program Files\Brixmond\bin, optionally on the PATH, a
# Start-menu entry for the README, and an uninstaller. 64-bit: wine64 and
# 64-bit Windows run it, and it installs into the 64-bit Program Files.
install(TARGETS brixmond-cli RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${CMAKE_SOURCE_DIR}/docs/cli-json.md DESTINATION .)

set(CPACK_PACKAGE_NAME brixmond)
set(CPACK_PACKAGE_VENDOR "Brixmond")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance tool for Vantorell programmable controllers")
set(CPACK_PACKAGE_FILE_NAME brixmond-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Brixmond)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Brixmond)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Brixmond ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Brixmond ${PROJECT_VERSION}")
# The installer's page offers bin\ on the PATH, for this user or all.
set(CPACK_NSIS_MODIFY_PATH ON)
set(CPACK_NSIS_MENU_LINKS "README.txt" "Brixmond README")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_ZIP_COMPONENT_INSTALL OFF)
include(CPack)
