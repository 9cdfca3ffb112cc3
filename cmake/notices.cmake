# THIRD_PARTY_NOTICES for the shipped programs, from what their links actually take in.
#
#   vornix_third_party_notices(OUTPUT <file> [COPYRIGHT <file>] PROGRAMS <targets>...)
#
# Each program's link writes a map (link-maps/<target>.map): its "archive member included" lines
# name every static library a member was taken from. After the links, cmake/write_notices.cmake
# reads the maps, the header-only libraries the programs' CMake targets link (found here, by
# walking the link closure), and the table in licenses/components.cmake, and writes the notices:
# each library's name, version as built and licence text. A static library or header-only library
# missing from the table fails the build. COPYRIGHT also writes a Debian copyright file
# (machine-readable format) for the package. The target `notices` builds them (part of `all`).

# Imported targets in the link closure of <targets> that bring include directories and no library
# of their own: header-only code compiled into the programs. Each as "<target>=<include dir>".
# (The top-level CMakeLists.txt makes find_package's targets global, so they are visible here.)
function(vornix_header_only_links out)
  set(pending ${ARGN})
  set(seen)
  set(found)
  while(pending)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    get_target_property(imported "${item}" IMPORTED)
    if(imported)
      get_target_property(links "${item}" INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links "${item}" LINK_LIBRARIES)
    endif()
    if(links)
      list(APPEND pending ${links})
    endif()
    if(NOT imported)
      continue()
    endif()
    get_target_property(type "${item}" TYPE)
    get_target_property(includes "${item}" INTERFACE_INCLUDE_DIRECTORIES)
    set(has_library FALSE)
    foreach(link IN LISTS links)
      if(NOT TARGET "${link}" AND link MATCHES "(^-l|\\.(a|so|lib)$|\\.so\\.)")
        set(has_library TRUE)
      endif()
    endforeach()
    if(type STREQUAL "INTERFACE_LIBRARY" AND includes AND NOT has_library)
      list(GET includes 0 include)
      list(APPEND found "${item}=${include}")
    endif()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(vornix_third_party_notices)
  cmake_parse_arguments(N "" "OUTPUT;COPYRIGHT" "PROGRAMS" ${ARGN})
  set(map_dir ${PROJECT_BINARY_DIR}/link-maps)
  file(MAKE_DIRECTORY ${map_dir})
  set(maps)
  foreach(program IN LISTS N_PROGRAMS)
    target_link_options(${program} PRIVATE "LINKER:-Map=${map_dir}/${program}.map")
    list(APPEND maps "${program}=${map_dir}/${program}.map=$<TARGET_FILE:${program}>")
  endforeach()
  set(headers)
  foreach(program IN LISTS N_PROGRAMS)
    vornix_header_only_links(found ${program})
    list(TRANSFORM found PREPEND "${program}=")
    list(APPEND headers ${found})
  endforeach()
  # Lists go to the script '|'-separated: a ';' would split the command's arguments.
  string(REPLACE ";" "|" maps "${maps}")
  string(REPLACE ";" "|" headers "${headers}")
  # Shared libraries (Linux): the programs' NEEDED entries, by objdump; a Windows program loads
  # only the system's DLLs (scripts/build-windows.sh checks that).
  set(objdump "")
  if(NOT WIN32)
    set(objdump "${CMAKE_OBJDUMP}")
  endif()
  set(outputs ${N_OUTPUT})
  if(N_COPYRIGHT)
    list(APPEND outputs ${N_COPYRIGHT})
  endif()
  file(GLOB licence_files ${PROJECT_SOURCE_DIR}/licenses/*)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} "-DMAPS=${maps}" "-DHEADER_ONLY=${headers}" "-DOUTPUT=${N_OUTPUT}"
            "-DCOPYRIGHT=${N_COPYRIGHT}" "-DOWN_DIR=${PROJECT_BINARY_DIR}" "-DOBJDUMP=${objdump}"
            "-DVERSION=${PROJECT_VERSION}" "-DLICENSES=${PROJECT_SOURCE_DIR}/licenses"
            -P ${PROJECT_SOURCE_DIR}/cmake/write_notices.cmake
    DEPENDS ${N_PROGRAMS} ${licence_files} ${PROJECT_SOURCE_DIR}/cmake/write_notices.cmake
    COMMENT "Writing THIRD_PARTY_NOTICES from the programs' link maps" VERBATIM)
  add_custom_target(notices ALL DEPENDS ${outputs})
endfunction()
