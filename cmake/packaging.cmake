# Installation rules and the two downloads, made by CPack (scripts/package.sh drives both):
#
#   Windows (cross build): wicklite-VERSION-win64.zip with wicklite.exe, README-windows.txt,
#     the manual (wicklite-manual.txt) and the licence texts of everything linked into the
#     program (OpenSSL's libcrypto, the mingw-w64 runtime with winpthreads, GCC's libstdc++
#     and libgcc).
#   Linux: wicklite_VERSION_amd64.deb with /usr/bin/wicklite, its manual page, the bash, zsh
#     and fish completion scripts where those shells look for them, the changelog and the
#     copyright file; its Depends line comes from dpkg-shlibdeps.
#
# Both carry the manual page doc/wicklite.1 (roff, written by hand): the .deb as the page
# itself, the zip rendered as plain text. Files made here are made at configure time, and
# the sources they come from make CMake configure again when they change. Every file of the
# downloads is made the same way from the same sources, whenever and wherever it is built
# (scripts/package.sh checks that two builds are byte-identical).

# The version is the one the program prints, read from its own source.
set(WICKLITE_IDENTITY_HEADER ${CMAKE_SOURCE_DIR}/src/cmd/identity.h)
file(READ ${WICKLITE_IDENTITY_HEADER} _wl_identity)
if(NOT _wl_identity MATCHES "kVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "no kVersion in ${WICKLITE_IDENTITY_HEADER}")
endif()
set(WICKLITE_VERSION ${CMAKE_MATCH_1})
if(NOT WICKLITE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the program says version ${WICKLITE_VERSION} (${WICKLITE_IDENTITY_HEADER}), "
                      "project() in CMakeLists.txt says ${PROJECT_VERSION}: make them equal")
endif()

# The program's terms, the notice it prints in its help: the string literals of kNotice
# joined, with their escapes undone.
if(NOT _wl_identity MATCHES "kNotice =([^;]*);")
  message(FATAL_ERROR "no kNotice in ${WICKLITE_IDENTITY_HEADER}")
endif()
string(REGEX MATCHALL "\"([^\"\\\\]|\\\\.)*\"" _wl_pieces "${CMAKE_MATCH_1}")
set(WICKLITE_NOTICE "")
foreach(_wl_piece IN LISTS _wl_pieces)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" _wl_piece "${_wl_piece}")
  string(REPLACE "\\n" "\n" _wl_piece "${_wl_piece}")
  string(REPLACE "\\\"" "\"" _wl_piece "${_wl_piece}")
  string(APPEND WICKLITE_NOTICE "${_wl_piece}")
endforeach()

set(WICKLITE_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

# The manual page names the program's version in its title line.
set(WICKLITE_MANPAGE ${CMAKE_SOURCE_DIR}/doc/wicklite.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WICKLITE_MANPAGE})
file(STRINGS ${WICKLITE_MANPAGE} _wl_th REGEX "^\\.TH ")
if(NOT _wl_th MATCHES "\"wicklite ${WICKLITE_VERSION}\"")
  message(FATAL_ERROR "the title line of ${WICKLITE_MANPAGE} (${_wl_th}) must name \"wicklite ${WICKLITE_VERSION}\"")
endif()

set(CPACK_PACKAGE_NAME wicklite)
set(CPACK_PACKAGE_VERSION ${WICKLITE_VERSION})
set(CPACK_PACKAGE_VENDOR "wicklite maintainers")
set(CPACK_PACKAGE_CONTACT "wicklite maintainers <maintainers@users.noreply.c-seed-573e202e.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small single-user SFTP server started from a console")
# Lines of at most 79 characters: each goes into the control file behind one space.
set(CPACK_PACKAGE_DESCRIPTION
    "wicklite serves one directory over SFTP to one user, authenticated by\n"
    "password, for as long as it runs. No SSH daemon, accounts or configuration\n"
    "files: start it, connect with any SFTP client, press Ctrl+C when done.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME wicklite-${WICKLITE_VERSION}-win64)

  # Text files for Windows users get CRLF line ends (Notepad of older Windows shows LF-only
  # files as one line).
  function(wicklite_install_crlf source destination name)
    file(READ ${source} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${WICKLITE_PACKAGE_DIR}/${destination}/${name} "${text}")
    install(FILES ${WICKLITE_PACKAGE_DIR}/${destination}/${name} DESTINATION ${destination})
  endfunction()

  install(TARGETS wicklite RUNTIME DESTINATION .)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/README-windows.txt.in ${WICKLITE_PACKAGE_DIR}/README-windows.in @ONLY)
  wicklite_install_crlf(${WICKLITE_PACKAGE_DIR}/README-windows.in . README-windows.txt)

  # The manual page as plain text (groff, from groff-base), without the runs of empty lines
  # at the top of a rendered page.
  find_program(WICKLITE_GROFF groff)
  if(WICKLITE_GROFF)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                            ${WICKLITE_GROFF} -man -Tascii -P-cbou ${WICKLITE_MANPAGE}
                    OUTPUT_VARIABLE _wl_manual RESULT_VARIABLE _wl_rc)
    if(NOT _wl_rc EQUAL 0)
      message(FATAL_ERROR "groff could not render ${WICKLITE_MANPAGE}")
    endif()
    string(REGEX REPLACE "\n\n\n+" "\n\n" _wl_manual "${_wl_manual}")
    file(WRITE ${WICKLITE_PACKAGE_DIR}/wicklite-manual.in "${_wl_manual}")
    wicklite_install_crlf(${WICKLITE_PACKAGE_DIR}/wicklite-manual.in . wicklite-manual.txt)
  else()
    install(CODE "message(FATAL_ERROR \"groff is missing: it renders the manual page (run scripts/build-windows.sh)\")")
  endif()

  file(WRITE ${WICKLITE_PACKAGE_DIR}/wicklite-terms.in "${WICKLITE_NOTICE}\n")
  wicklite_install_crlf(${WICKLITE_PACKAGE_DIR}/wicklite-terms.in licenses wicklite.txt)

  # OpenSSL's licence comes from the source it was built from; scripts/build-windows.sh puts
  # LICENSE.txt beside the library's lib/ and include/.
  get_filename_component(_wl_openssl_root ${OPENSSL_CRYPTO_LIBRARY} DIRECTORY)
  get_filename_component(_wl_openssl_root ${_wl_openssl_root} DIRECTORY)
  # The mingw-w64 runtime and winpthreads come from mingw-w64-x86-64-dev, libstdc++ and
  # libgcc from GCC: the copyright files Debian ships with those packages.
  set(_wl_licences
      "${_wl_openssl_root}/LICENSE.txt|OpenSSL.txt"
      "/usr/share/doc/mingw-w64-x86-64-dev/copyright|mingw-w64-runtime-and-winpthreads.txt"
      "/usr/share/doc/g++-mingw-w64-x86-64-posix/copyright|gcc-libstdc++-and-libgcc.txt")
  foreach(_wl_entry IN LISTS _wl_licences)
    string(REPLACE "|" ";" _wl_entry "${_wl_entry}")
    list(GET _wl_entry 0 _wl_source)
    list(GET _wl_entry 1 _wl_name)
    if(EXISTS ${_wl_source})
      wicklite_install_crlf(${_wl_source} licenses ${_wl_name})
    else()
      # Configuring still works (for building and testing); only packaging stops.
      install(CODE "message(FATAL_ERROR \"licence text missing: ${_wl_source} (run scripts/build-windows.sh)\")")
    endif()
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

  install(TARGETS wicklite RUNTIME DESTINATION bin)

  # The completion scripts exactly as `wicklite completion SHELL` prints them (the program
  # fills in its name), each where its shell looks for it.
  set(_wl_completions
      "bash|share/bash-completion/completions|wicklite"
      "zsh|share/zsh/vendor-completions|_wicklite"
      "fish|share/fish/vendor_completions.d|wicklite.fish")
  foreach(_wl_entry IN LISTS _wl_completions)
    string(REPLACE "|" ";" _wl_entry "${_wl_entry}")
    list(GET _wl_entry 0 _wl_shell)
    list(GET _wl_entry 1 _wl_dir)
    list(GET _wl_entry 2 _wl_name)
    install(CODE "
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_wl_dir}\")
      file(MAKE_DIRECTORY \"\${dir}\")
      execute_process(COMMAND \"$<TARGET_FILE:wicklite>\" completion ${_wl_shell}
                      OUTPUT_FILE \"\${dir}/${_wl_name}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"wicklite completion ${_wl_shell} failed: \${rc}\")
      endif()")
  endforeach()

  # Debian's machine-readable copyright file: the program's own notice and terms. The
  # libraries it uses at run time are packages of their own, each with its copyright file.
  string(REGEX REPLACE "\n" "\n " _wl_indented "${WICKLITE_NOTICE}")
  file(WRITE ${WICKLITE_PACKAGE_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: wicklite\n"
       "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
       "\n"
       "Files: *\n"
       "Copyright: 2026 wicklite maintainers\n"
       "License: wicklite-personal-use\n"
       " ${_wl_indented}\n")
  install(FILES ${WICKLITE_PACKAGE_DIR}/copyright DESTINATION share/doc/wicklite)

  # The manual page and the package's changelog (cmake/debian/changelog, whose latest entry
  # must be this version), compressed as Debian wants them: gzip -9, without the name and
  # time of the source in the header.
  set(WICKLITE_DEB_CHANGELOG ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WICKLITE_DEB_CHANGELOG})
  file(STRINGS ${WICKLITE_DEB_CHANGELOG} _wl_entry LIMIT_COUNT 1)
  if(NOT _wl_entry MATCHES "^wicklite \\(${WICKLITE_VERSION}\\) ")
    message(FATAL_ERROR "the latest entry of ${WICKLITE_DEB_CHANGELOG} (${_wl_entry}) must be version ${WICKLITE_VERSION}")
  endif()
  find_program(WICKLITE_GZIP gzip REQUIRED)
  foreach(_wl_entry IN ITEMS "${WICKLITE_MANPAGE}|wicklite.1.gz|share/man/man1"
                             "${WICKLITE_DEB_CHANGELOG}|changelog.gz|share/doc/wicklite")
    string(REPLACE "|" ";" _wl_entry "${_wl_entry}")
    list(GET _wl_entry 0 _wl_source)
    list(GET _wl_entry 1 _wl_name)
    list(GET _wl_entry 2 _wl_dir)
    execute_process(COMMAND ${WICKLITE_GZIP} -9 -n -c ${_wl_source}
                    OUTPUT_FILE ${WICKLITE_PACKAGE_DIR}/${_wl_name} RESULT_VARIABLE _wl_rc)
    if(NOT _wl_rc EQUAL 0)
      message(FATAL_ERROR "gzip ${_wl_source} failed: ${_wl_rc}")
    endif()
    install(FILES ${WICKLITE_PACKAGE_DIR}/${_wl_name} DESTINATION ${_wl_dir})
  endforeach()
endif()

include(CPack)
