# Install rules and the Debian package of the server.
#
#   cmake --install build [--prefix DIR]   the program, its systemd unit and man page
#   cpack --config build/CPackConfig.cmake -G DEB
#
# A server package is built with -DVELMORA_WINDOW=OFF, so that it needs no Qt;
# its dependencies are the runtime libraries the program links, found by
# dpkg-shlibdeps.
include(GNUInstallDirs)
# Installing (and so packaging) takes the program as built; it never starts a
# build of everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
option(VELMORA_WINDOW "Build the desktop window" ON)

install(TARGETS velmora-update-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-update-server.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The unit names the program by its installed path, which is known only at
# install time (cmake --install --prefix, or /usr inside the package).
install(CODE "
  set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/velmora-update-server.service.in\" unit)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${unit_dir}/velmora-update-server.service\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${unit_dir}\")
  file(WRITE \"\$ENV{DESTDIR}\${unit_dir}/velmora-update-server.service\" \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-update-server)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora update server maintainers <maintainers@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Automatic update server for software publishers (headless)")
set(CPACK_PACKAGE_DESCRIPTION "Answers update queries of client programs over HTTP (GET /gx/<project>/<key>) \
from a small project table, serves update files by range requests, and changes projects with \
'velmora-update-server project ...'. Runs as a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries dpkg-shlibdeps finds: the window loads Qt's Chinese
# texts (standard buttons and menus) from Debian's translations package.
if(VELMORA_WINDOW)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The installed tree and the package, checked from the program already built.
add_test(NAME install_tree_test
         COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/install_tree_test.sh ${CMAKE_BINARY_DIR})
add_test(NAME debian_package_test
         COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/debian_package_test.sh ${CMAKE_BINARY_DIR}
                 $<IF:$<BOOL:${VELMORA_WINDOW}>,window,headless>)
# The unit's hardening as systemd rates it.
add_test(NAME unit_security_test
         COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/unit_security_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(install_tree_test debian_package_test unit_security_test PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
                     ENVIRONMENT "VELMORA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
