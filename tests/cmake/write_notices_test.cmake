# cmake/write_notices.cmake against made-up link maps: what it must refuse (a static or
# header-only library without an entry in licenses/components.cmake, a library whose version
# cannot be found) and what it must write (the version from a cached build's record, the licence
# text, nothing for an archive the link loaded but took no member from).
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch dir> -P tests/cmake/write_notices_test.cmake
cmake_minimum_required(VERSION 3.25)

set(script ${SOURCE_DIR}/cmake/write_notices.cmake)
file(REMOVE_RECURSE ${WORK_DIR})

# A build cached the way scripts/install-srtp.sh leaves one: <base>/FETCHED beside <base>/prefix.
set(cached ${WORK_DIR}/cache/prefix/lib/libsrtp2.a)
file(WRITE ${cached} "")
file(WRITE ${WORK_DIR}/cache/FETCHED "libsrtp2 2.5.0-3\n")
# The same library name with no record and no Debian package.
set(stray ${WORK_DIR}/stray/libsrtp2.a)
file(WRITE ${stray} "")
set(unlisted ${WORK_DIR}/lib/libmystery.a)
file(WRITE ${unlisted} "")
# The project's own static libraries, in its build directory.
set(own ${WORK_DIR}/build/src/libvornix_own.a)
file(WRITE ${own} "")

# The GNU ld map's section that names the members taken from archives.
function(member_lines out)
  set(text "Archive member included to satisfy reference by file (symbol)\n\n")
  foreach(archive IN LISTS ARGN)
    string(APPEND text "${archive}(member.o)\n                              main.o (symbol)\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures 0)
# case(<name> MAP <map text> [HEADERS <program>=<target>=<dir>] [OWN_DIR <dir>]
#      EXPECT ok|fail MATCH <regex>... [NO_MATCH <regex>])
function(case name)
  cmake_parse_arguments(C "" "MAP;HEADERS;EXPECT;NO_MATCH;OWN_DIR" "MATCH" ${ARGN})
  set(dir ${WORK_DIR}/${name})
  file(WRITE ${dir}/program.map "${C_MAP}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DMAPS=program=${dir}/program.map=${dir}/program" "-DHEADER_ONLY=${C_HEADERS}"
            "-DOUTPUT=${dir}/NOTICES" "-DOWN_DIR=${C_OWN_DIR}" -DVERSION=9.8.7 "-DLICENSES=${SOURCE_DIR}/licenses" -P ${script}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(problem "")
  if(C_EXPECT STREQUAL "ok")
    if(NOT rc EQUAL 0)
      set(problem "failed: ${err}")
    else()
      file(READ ${dir}/NOTICES got)
    endif()
  else()
    if(rc EQUAL 0)
      set(problem "succeeded, expected a failure")
    endif()
    set(got "${err}")
  endif()
  if(NOT problem)
    foreach(regex IN LISTS C_MATCH)
      if(NOT got MATCHES "${regex}")
        string(APPEND problem "no match for '${regex}' in:\n${got}\n")
      endif()
    endforeach()
    if(C_NO_MATCH AND got MATCHES "${C_NO_MATCH}")
      string(APPEND problem "'${C_NO_MATCH}' should not appear in:\n${got}\n")
    endif()
  endif()
  if(problem)
    message(SEND_ERROR "${name}: ${problem}")
  else()
    message(STATUS "${name}: ok")
  endif()
endfunction()

member_lines(cached_only ${cached})
member_lines(with_unlisted ${cached} ${unlisted})
member_lines(stray_only ${stray})
member_lines(with_own ${cached} ${own})

case(cached-build-version-and-licence MAP "${cached_only}" EXPECT ok
     MATCH "^THIRD-PARTY NOTICES: vornix-publish 9\\.8\\.7\n"
           "=\nlibsrtp2\n=+\n\n   Version: 2\\.5\\.0-3 \\(built from Debian's source package libsrtp2\\)\n"
           "   In:      program \\(static library libsrtp2\\.a\\)\n"
           "Copyright \\(c\\) 2001-2017 Cisco Systems, Inc\\.")
case(archive-loaded-but-unused-is-not-listed
     MAP "${cached_only}\nLinker script and memory map\n\nLOAD ${unlisted}\n" EXPECT ok
     MATCH "libsrtp2" NO_MATCH "mystery")
case(own-archives-are-not-third-party MAP "${with_own}" OWN_DIR ${WORK_DIR}/build EXPECT ok
     MATCH "libsrtp2" NO_MATCH "vornix_own")
case(own-archives-outside-the-build-dir-fail MAP "${with_own}" OWN_DIR ${WORK_DIR}/build/src/other EXPECT fail
     MATCH "static library [^\n]*/libvornix_own\\.a")
case(archive-without-entry-fails MAP "${with_unlisted}" EXPECT fail
     MATCH "no entry in licenses/components\\.cmake for:" "static library [^\n]*/libmystery\\.a \\(program\\)")
case(header-only-without-entry-fails MAP "${cached_only}" HEADERS "program=Unknown::headers=/usr/include" EXPECT fail
     MATCH "header-only library Unknown::headers \\(/usr/include; program\\)")
case(header-only-version-from-its-package MAP "${cached_only}" HEADERS "program=Boost::headers=/usr/include" EXPECT ok
     MATCH "Boost [^\n]*\n=+\n\n   Version: [0-9][^\n]* \\(Debian package libboost[^)]*-dev\\)\n"
           "Boost Software License - Version 1\\.0")
case(unknown-version-fails MAP "${stray_only}" EXPECT fail
     MATCH "could not be found:" "libsrtp2 \\(static library libsrtp2\\.a\\)")
