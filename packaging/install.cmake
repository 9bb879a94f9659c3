# Included last by the top-level CMakeLists.txt, once every target exists.
# Installation layout (under /opt/tavrik, units and configuration where the
# system looks for them), man pages from each program's --help, and the
# Debian packages (cpack -G DEB): tavrik-auth (services, PAM modules, web
# door, dial-in, command-line tools; no GTK), tavrik-auth-desktop (the GTK
# back end of the prompts, the prompt agent, the panel's window), and
# libnginx-mod-http-webgate for the nginx module, which depends on the exact
# nginx ABI it was built for.
set(QV_PREFIX opt/tavrik)
# Everything installed below belongs to the main package unless it names the
# nginx component; install rules of subdirectories (component "Unspecified")
# go into no package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME main)

set(qv_programs promptsvc promptsvc95 relaysvc passprobe passprobe95 qvsubauth qvcert_tool
  keladmin qvpolicy_tool regtool mbtool qvselfcheck dialhost authpanel webgated crumbtool propload_tool gatesnap_tool
  logonhost logongate-admin)
set(qv_libraries authcore authclient tokenpad32 promptui eventtext qvpaths qvregistry qvkobj qvhost
  qvmetabase qvaccounts qvdesktop qvui qvui_gtk qvpolicy dialgate dcfilter webgate gatecheck crumblib propload gatesnap
  logongate msgina
  pam_dcfilter pam_logongate)
# The desktop package: what maps GTK or serves a graphical session. The
# programs above load the GTK modules only to show a window, and say so
# when they are missing.
set(qv_desktop_programs promptagent)
set(qv_desktop_libraries qvui_gtk authpanel_gtk)

set(qv_man_pages)
set(qv_desktop_man_pages)
foreach(t ${qv_programs} ${qv_desktop_programs})
  if(NOT TARGET ${t})
    continue()
  endif()
  if(t IN_LIST qv_desktop_programs)
    set(component desktop)
  else()
    set(component main)
  endif()
  install(TARGETS ${t} RUNTIME DESTINATION ${QV_PREFIX}/bin COMPONENT ${component})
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
  if(component STREQUAL desktop)
    list(APPEND qv_desktop_man_pages ${page})
  else()
    list(APPEND qv_man_pages ${page})
  endif()
endforeach()
# The installed system's self-test and set-up (scripts), also on the
# administrator's PATH.
foreach(script selftest/tavrik-selftest setup/tavrik-setup)
  get_filename_component(name ${script} NAME)
  set(file ${CMAKE_CURRENT_LIST_DIR}/${script})
  install(PROGRAMS ${file} DESTINATION ${QV_PREFIX}/bin)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${name}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/man/help2roff.py ${file} ${name} 1 ${CMAKE_BINARY_DIR}/man/${name}.1
    DEPENDS ${file} ${CMAKE_CURRENT_LIST_DIR}/man/help2roff.py
    COMMENT "Man page of ${name}")
  list(APPEND qv_man_pages ${CMAKE_BINARY_DIR}/man/${name}.1)
endforeach()

# The administrator's commands on root's PATH (/usr/sbin), and the passcode
# try-out on everyone's; they stay under /opt/tavrik/bin too.
foreach(link usr/sbin/tavrik-setup usr/sbin/tavrik-selftest usr/sbin/authpanel usr/sbin/keladmin usr/bin/passprobe)
  get_filename_component(name ${link} NAME)
  get_filename_component(dir ${link} DIRECTORY)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    file(CREATE_LINK /${QV_PREFIX}/bin/${name} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\" SYMBOLIC)")
endforeach()

# The logon module's root helper, set-user-ID root where pam_logongate.so
# looks for it; it finds the libraries by an absolute path ($ORIGIN is not
# honoured for set-user-ID programs).
set(QV_HELPER_INSTALLED /usr/libexec/tavrik/logongate-helper)
if(TARGET pam_logongate)
  get_target_property(defs pam_logongate COMPILE_DEFINITIONS)
  list(FILTER defs EXCLUDE REGEX "^QV_HELPER_PATH=")
  list(APPEND defs "QV_HELPER_PATH=\"${QV_HELPER_INSTALLED}\"")
  set_target_properties(pam_logongate PROPERTIES COMPILE_DEFINITIONS "${defs}")
endif()
if(TARGET logongate-helper)
  set_target_properties(logongate-helper PROPERTIES INSTALL_RPATH /${QV_PREFIX}/lib)
  install(TARGETS logongate-helper RUNTIME DESTINATION usr/libexec/tavrik
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE SETUID)
endif()
add_custom_target(manpages ALL DEPENDS ${qv_man_pages} ${qv_desktop_man_pages})
install(FILES ${qv_man_pages} DESTINATION usr/share/man/man1)
install(FILES ${qv_desktop_man_pages} DESTINATION usr/share/man/man1 COMPONENT desktop)

foreach(t ${qv_libraries} ${qv_desktop_libraries})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    if(t IN_LIST qv_desktop_libraries)
      install(TARGETS ${t} LIBRARY DESTINATION ${QV_PREFIX}/lib COMPONENT desktop)
    else()
      install(TARGETS ${t} LIBRARY DESTINATION ${QV_PREFIX}/lib)
    endif()
  endif()
endforeach()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/promptsvc.service ${CMAKE_CURRENT_LIST_DIR}/systemd/relaysvc.service
  ${CMAKE_CURRENT_LIST_DIR}/systemd/dialhost.service ${CMAKE_CURRENT_LIST_DIR}/systemd/webgated.service
  DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tmpfiles/tavrik.conf DESTINATION usr/lib/tmpfiles.d)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/promptsvc95.service DESTINATION usr/lib/systemd/user)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/user/promptagent.service DESTINATION usr/lib/systemd/user
  COMPONENT desktop)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/systemd/promptsvc95-logout.sh DESTINATION ${QV_PREFIX}/lib)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/xdg/autostart/promptagent.desktop DESTINATION etc/xdg/autostart
  COMPONENT desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/dialhost.conf ${CMAKE_CURRENT_LIST_DIR}/radius.conf.sample DESTINATION etc/tavrik)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/webgated.conf DESTINATION usr/share/doc/tavrik-auth/examples)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/nginx/webgated-auth.conf DESTINATION usr/share/doc/tavrik-auth/examples/nginx)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/pam/ DESTINATION usr/share/tavrik/pam)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ssh/10-tavrik-auth.conf DESTINATION usr/share/tavrik/ssh)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/pam/logongate.pam-config)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/pam/logongate.pam-config DESTINATION usr/share/pam-configs RENAME logongate)
endif()
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/web/ DESTINATION usr/share/tavrik/web)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/registrations.reg DESTINATION usr/share/tavrik)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sample-settings.reg ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/GUIDE.md
  DESTINATION usr/share/doc/tavrik-auth)

# The nginx module in its own package, tied to the nginx it was built against:
# the ABI name Debian's nginx provides, as its nginx-dev records it.
set(qv_nginx_abi)
set(qv_abi_file /usr/share/nginx/src/debian/libnginx-mod.abisubstvars)
if(TARGET ngx_http_webgate_module AND EXISTS ${qv_abi_file})
  file(STRINGS ${qv_abi_file} qv_nginx_abi REGEX "^nginx:abi=nginx-abi-[0-9]")
  string(REGEX REPLACE "^nginx:abi=" "" qv_nginx_abi "${qv_nginx_abi}")
endif()
if(TARGET ngx_http_webgate_module AND NOT qv_nginx_abi)
  message(WARNING "nginx-dev names no nginx ABI (${qv_abi_file}): the nginx module is not packaged")
endif()
if(qv_nginx_abi)
  # The module finds the system's libraries under /opt/tavrik (tavrik-auth).
  set_target_properties(ngx_http_webgate_module PROPERTIES INSTALL_RPATH /${QV_PREFIX}/lib)
  install(TARGETS ngx_http_webgate_module LIBRARY DESTINATION usr/lib/nginx/modules COMPONENT nginx)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/nginx/mod-http-webgate.conf DESTINATION usr/share/nginx/modules-available
    COMPONENT nginx)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/nginx/webgate-site.conf ${CMAKE_CURRENT_LIST_DIR}/nginx/README.md
    DESTINATION usr/share/doc/libnginx-mod-http-webgate COMPONENT nginx)
  set(qv_components main desktop nginx)
else()
  set(qv_components main desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qv_components})
set(CPACK_PACKAGE_NAME tavrik-auth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tavrik administrators <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Token passcode authentication for logons, network logons, web and dial-in")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME tavrik-auth)
set(CPACK_DEBIAN_MAIN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "libssl3, liboath0, libsqlite3-0, libpq5, libqrencode4, zlib1g, libsystemd0, libpam0g, libhiredis0.14, adduser")
set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS "pamtester")
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS "libnginx-mod-http-webgate, tavrik-auth-desktop, redis-server")
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm;${CMAKE_CURRENT_LIST_DIR}/debian/conffiles")
set(CPACK_COMPONENT_MAIN_DESCRIPTION "Token passcode authentication for logons, network logons, web and dial-in")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tavrik-auth-desktop)
set(CPACK_DEBIAN_DESKTOP_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "tavrik-auth (= ${PROJECT_VERSION}), libgtk-3-0")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/desktop/conffiles")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
  "Token passcode authentication, graphical parts: the GTK prompts, the session's prompt agent and the panel's window")
set(CPACK_DEBIAN_NGINX_PACKAGE_NAME libnginx-mod-http-webgate)
set(CPACK_DEBIAN_NGINX_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_NGINX_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_NGINX_PACKAGE_DEPENDS "${qv_nginx_abi}, tavrik-auth (= ${PROJECT_VERSION}), libssl3")
set(CPACK_DEBIAN_NGINX_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/nginx/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/nginx/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/nginx/postrm")
set(CPACK_COMPONENT_NGINX_DESCRIPTION "Token passcode request filter inside nginx (ngx_http_webgate_module)")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(QV_TESTS)
  # What each account (web door, nginx's workers, a desktop user, nobody) may
  # read and write in the package's layout, on a private root.
  add_test(NAME package_access
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/access_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_access PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # Builds the packages into <build>/packages and checks what they hold.
  add_test(NAME package_contents
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/packages)
  set_tests_properties(package_contents PROPERTIES TIMEOUT 600 FIXTURES_SETUP packages)
  # Installs them into a fresh Debian 12 booted under systemd-nspawn. Once per
  # CI run: not in the sanitized build, whose programs need its run-time
  # libraries and environment.
  if(NOT QV_SANITIZE)
    add_test(NAME package_install
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/packages)
    set_tests_properties(package_install PROPERTIES TIMEOUT 1800 FIXTURES_REQUIRED packages
      SKIP_RETURN_CODE 77 LABELS install RUN_SERIAL ON)
  endif()
endif()
