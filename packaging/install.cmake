# Included last by the top-level CMakeLists.txt, once every target exists.
# Installation layout (under /opt/tavrik, units and configuration where the
# system looks for them), man pages from each program's --help, and the
# Debian package (cpack -G DEB).
set(QV_PREFIX opt/tavrik)

set(qv_programs promptsvc promptsvc95 relaysvc promptagent passprobe passprobe95 qvsubauth qvcert_tool
  keladmin qvpolicy_tool regtool mbtool qvselfcheck dialhost authpanel webgated crumbtool propload gatesnap
  logonhost logongate-admin)
set(qv_libraries authcore authclient tokenpad32 promptui eventtext qvpaths qvregistry qvkobj qvhost
  qvmetabase qvaccounts qvdesktop qvui qvui_gtk qvpolicy dialgate dcfilter webgate logongate msgina
  pam_dcfilter pam_logongate authpanel_gtk)

set(qv_man_pages)
foreach(t ${qv_programs})
  if(NOT TARGET ${t})
    continue()
  endif()
  install(TARGETS ${t} RUNTIME DESTINATION ${QV_PREFIX}/bin)
  get_target_property(out ${t} OUTPUT_NAME)
  if(NOT out)
    set(out ${t})
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${out}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/man/help2roff.py $<TARGET_FILE:${t}> ${out} 1 ${page}
    DEPENDS ${t} ${CMAKE_CURRENT_LIST_DIR}/man/help2roff.py
    COMMENT "Man page of ${out}")
  list(APPEND qv_man_pages ${page})
endforeach()
add_custom_target(manpages ALL DEPENDS ${qv_man_pages})
install(FILES ${qv_man_pages} DESTINATION usr/share/man/man1)

foreach(t ${qv_libraries})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} LIBRARY DESTINATION ${QV_PREFIX}/lib)
  endif()
endforeach()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/promptsvc.service ${CMAKE_CURRENT_LIST_DIR}/systemd/promptsvc95.service ${CMAKE_CURRENT_LIST_DIR}/systemd/relaysvc.service
  ${CMAKE_CURRENT_LIST_DIR}/systemd/dialhost.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/user/promptagent.service DESTINATION usr/lib/systemd/user)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/systemd/promptsvc95-logout.sh DESTINATION ${QV_PREFIX}/lib)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/xdg/autostart/promptagent.desktop DESTINATION etc/xdg/autostart)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/dialhost.conf ${CMAKE_CURRENT_LIST_DIR}/radius.conf.sample DESTINATION etc/tavrik)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/nginx/tavrik-auth.conf DESTINATION etc/nginx/snippets)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/pam/ DESTINATION usr/share/tavrik/pam)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/pam/logongate.pam-config)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/pam/logongate.pam-config DESTINATION usr/share/pam-configs RENAME logongate)
endif()
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/web/ DESTINATION usr/share/tavrik/web)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sample-settings.reg ${CMAKE_SOURCE_DIR}/README.md DESTINATION usr/share/doc/tavrik-auth)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrik-auth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tavrik administrators <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Token passcode authentication for logons, network logons, web and dial-in")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, liboath0, libsystemd0, libpam0g, libgtk-3-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx, pamtester")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(QV_TESTS)
  add_test(NAME package_contents
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_contents PROPERTIES TIMEOUT 600)
endif()
