# Writes THIRD_PARTY_NOTICES (and optionally a Debian copyright file) from the programs' link maps
# and licenses/components.cmake; run by the build (cmake/notices.cmake), or by hand:
#   cmake -DMAPS="<program>=<map>=<binary>|..." [-DHEADER_ONLY="<program>=<target>=<include dir>|..."]
#         [-DOWN_DIR=<build dir>]
#         -DOUTPUT=<file> [-DCOPYRIGHT=<file>] [-DOBJDUMP=<objdump>] -DVERSION=<version>
#         -DLICENSES=<licenses dir> -P cmake/write_notices.cmake
# Archives under OWN_DIR are the project's own. Fails, naming them, when a static library a program takes members from or a header-only
# library it compiles in has no entry in the table, or when a library's version cannot be found.
cmake_minimum_required(VERSION 3.25)

foreach(var MAPS OUTPUT VERSION LICENSES)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "write_notices: ${var} not given")
  endif()
endforeach()
string(REPLACE "|" ";" MAPS "${MAPS}")
string(REPLACE "|" ";" HEADER_ONLY "${HEADER_ONLY}")
if(OWN_DIR)
  get_filename_component(own_prefix "${OWN_DIR}" REALPATH)
  string(APPEND own_prefix "/")
endif()

# The table: component_<i>_<FIELD> for i in 1..component_count.
set(component_count 0)
macro(component name)
  math(EXPR component_count "${component_count} + 1")
  cmake_parse_arguments(c "" "SPDX;LICENSE;SOURCE;HEADER;NOTE" "ARCHIVES;SHARED;TARGETS" ${ARGN})
  set(component_${component_count}_NAME "${name}")
  foreach(field SPDX LICENSE SOURCE HEADER NOTE ARCHIVES SHARED TARGETS)
    set(component_${component_count}_${field} "${c_${field}}")
  endforeach()
  if(NOT EXISTS "${LICENSES}/${c_LICENSE}")
    message(FATAL_ERROR "write_notices: ${name}: licence file ${LICENSES}/${c_LICENSE} missing")
  endif()
endmacro()
include(${LICENSES}/components.cmake)

# Where each library's version comes from: a build of this project's scripts records the Debian
# source it was built from in <base>/FETCHED beside <base>/prefix; anything else comes from the
# Debian package that holds the file. The files are looked up in one dpkg-query call at the end
# (each call reads dpkg's whole file database).
function(fetched_version path source out)
  get_filename_component(dir "${path}" DIRECTORY)
  while(source AND NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    if(EXISTS "${dir}/FETCHED" AND EXISTS "${dir}/prefix")
      file(STRINGS "${dir}/FETCHED" records)
      foreach(record IN LISTS records)
        if(record MATCHES "^${source} (.+)$")
          set(${out} "${CMAKE_MATCH_1} (built from Debian's source package ${source})" PARENT_SCOPE)
          return()
        endif()
      endforeach()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The paths dpkg may know a file by (/lib or /usr/lib, merged or not; through links or not).
function(dpkg_candidates path out)
  get_filename_component(real "${path}" REALPATH)
  string(REGEX REPLACE "^/usr/" "/" unmerged "${real}")
  set(${out} "${path}" "${real}" "${unmerged}" PARENT_SCOPE)
endfunction()

function(find_component field value out)
  foreach(i RANGE 1 ${component_count})
    if(field STREQUAL "SHARED")
      foreach(prefix IN LISTS component_${i}_SHARED)
        string(FIND "${value}" "${prefix}" at)
        if(at EQUAL 0)
          set(${out} ${i} PARENT_SCOPE)
          return()
        endif()
      endforeach()
    elseif(value IN_LIST component_${i}_${field})
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# used_<i>: "<program> (<how>)" entries; versions_<i>: versions seen.
set(programs)
set(unknown)
set(other_shared)
macro(record i program how version)
  list(APPEND used_${i} "${program} (${how})")
  list(REMOVE_DUPLICATES used_${i})
  if(NOT "${version}" STREQUAL "")
    list(APPEND versions_${i} "${version}")
    list(REMOVE_DUPLICATES versions_${i})
  else()
    list(APPEND missing_version "${component_${i}_NAME} (${how})")
  endif()
endmacro()

# What was found, before its version: "<i>|<program>|<how>|<file>|<Debian source>" each.
set(located)
macro(locate i program how path source)
  list(APPEND located "${i}|${program}|${how}|${path}|${source}")
endmacro()

foreach(entry IN LISTS MAPS)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 program)
  list(GET parts 1 map)
  list(APPEND programs ${program})
  if(NOT EXISTS "${map}")
    message(FATAL_ERROR "write_notices: no link map ${map} (is the link made with -Map?)")
  endif()
  # "Archive member included to satisfy reference by file (symbol)": each line that starts with
  # an archive's path names a member the link took from it.
  file(STRINGS "${map}" members REGEX "^[^ \t(]+\\.a\\(")
  set(archives)
  foreach(line IN LISTS members)
    string(REGEX REPLACE "^([^ \t(]+\\.a)\\(.*" "\\1" archive "${line}")
    get_filename_component(archive "${archive}" REALPATH)
    list(APPEND archives "${archive}")
  endforeach()
  list(REMOVE_DUPLICATES archives)
  foreach(archive IN LISTS archives)
    if(OWN_DIR)
      string(FIND "${archive}" "${own_prefix}" at)
      if(at EQUAL 0)
        continue()
      endif()
    endif()
    get_filename_component(file "${archive}" NAME)
    find_component(ARCHIVES "${file}" i)
    if(i STREQUAL "")
      list(APPEND unknown "static library ${archive} (${program})")
      continue()
    endif()
    locate(${i} ${program} "static library ${file}" "${archive}" "${component_${i}_SOURCE}")
  endforeach()

  if(OBJDUMP)
    list(GET parts 2 binary)
    execute_process(COMMAND ${OBJDUMP} -p "${binary}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "write_notices: ${OBJDUMP} -p ${binary} failed")
    endif()
    string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dynamic}")
    if(NOT DEFINED ldconfig_cache)
      execute_process(COMMAND ldconfig -p OUTPUT_VARIABLE ldconfig_cache ERROR_QUIET)
    endif()
    foreach(line IN LISTS needed)
      string(REGEX REPLACE "^NEEDED +" "" soname "${line}")
      find_component(SHARED "${soname}" i)
      if(i STREQUAL "")
        list(APPEND other_shared "${soname}")
        continue()
      endif()
      set(path "")
      string(REGEX MATCH "\t${soname} \\([^)]*x86-64[^)]*\\) => ([^\n]+)" hit "${ldconfig_cache}")
      if(hit)
        set(path "${CMAKE_MATCH_1}")
      endif()
      locate(${i} ${program} "shared library ${soname}, loaded from the system" "${path}" "")
    endforeach()
  endif()
endforeach()

foreach(entry IN LISTS HEADER_ONLY)
  if(NOT entry MATCHES "^([^=]+)=([^=]+)=(.+)$")
    message(FATAL_ERROR "write_notices: HEADER_ONLY entry '${entry}' is not <program>=<target>=<dir>")
  endif()
  set(program "${CMAKE_MATCH_1}")
  set(target "${CMAKE_MATCH_2}")
  set(include "${CMAKE_MATCH_3}")
  find_component(TARGETS "${target}" i)
  if(i STREQUAL "")
    list(APPEND unknown "header-only library ${target} (${include}; ${program})")
    continue()
  endif()
  set(path "")
  if(component_${i}_HEADER)
    set(path "${include}/${component_${i}_HEADER}")
  endif()
  locate(${i} ${program} "headers compiled in" "${path}" "")
endforeach()

# Versions: the cached builds' records, then one dpkg-query for every other file.
set(candidates)
foreach(entry IN LISTS located)
  string(REPLACE "|" ";" f "${entry}")
  list(GET f 3 path)
  list(GET f 4 source)
  fetched_version("${path}" "${source}" version)
  if(version STREQUAL "" AND NOT path STREQUAL "")
    dpkg_candidates("${path}" paths)
    list(APPEND candidates ${paths})
  endif()
endforeach()
if(candidates)
  list(REMOVE_DUPLICATES candidates)
  # Exit status 1 when some candidate is unknown to dpkg: expected, the others still print.
  execute_process(COMMAND dpkg-query -S ${candidates} OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REPLACE "\n" ";" owners "${owners}")
  foreach(line IN LISTS owners)
    if(line MATCHES "^([^:, ]+)(:[a-z0-9]+)?: (.+)$")
      set("owner_${CMAKE_MATCH_3}" "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
foreach(entry IN LISTS located)
  string(REPLACE "|" ";" f "${entry}")
  list(GET f 0 i)
  list(GET f 1 program)
  list(GET f 2 how)
  list(GET f 3 path)
  list(GET f 4 source)
  fetched_version("${path}" "${source}" version)
  if(version STREQUAL "" AND NOT path STREQUAL "")
    dpkg_candidates("${path}" paths)
    foreach(candidate IN LISTS paths)
      if(DEFINED "owner_${candidate}")
        set(pkg "${owner_${candidate}}")
        string(REGEX REPLACE ":[a-z0-9]+$" "" name "${pkg}")
        if(NOT DEFINED "version_${name}")
          execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${pkg}" OUTPUT_VARIABLE "version_${name}" ERROR_QUIET)
        endif()
        set(version "${version_${name}} (Debian package ${name})")
        break()
      endif()
    endforeach()
  endif()
  record(${i} ${program} "${how}" "${version}")
endforeach()

if(unknown)
  list(JOIN unknown "\n  " text)
  message(FATAL_ERROR "write_notices: no entry in licenses/components.cmake for:\n  ${text}\n"
          "Add one (name, version source, licence text) before shipping the program with it.")
endif()
if(missing_version)
  list(REMOVE_DUPLICATES missing_version)
  list(JOIN missing_version "\n  " text)
  message(FATAL_ERROR "write_notices: the version of these could not be found:\n  ${text}")
endif()

# ---- THIRD_PARTY_NOTICES
list(JOIN programs ", " program_list)
set(rule "================================================================================")
set(text "THIRD-PARTY NOTICES: vornix-publish ${VERSION}
Programs: ${program_list}

vornix-publish is licensed under the Apache License, Version 2.0 (the file LICENSE). The programs
contain code of the third-party libraries below, linked in statically or compiled in from their
headers; libraries marked as loaded from the system are not part of this copy and are listed for
completeness. Each library's copyright notice and licence text follows its entry.

This file is written by the build from the programs' link maps.
")
set(summary)
foreach(i RANGE 1 ${component_count})
  if(NOT DEFINED used_${i})
    continue()
  endif()
  list(JOIN versions_${i} ", " versions)
  list(JOIN used_${i} "\n            " uses)
  string(APPEND text "\n${rule}\n${component_${i}_NAME}\n${rule}\n\n"
         "   Version: ${versions}\n   In:      ${uses}\n   Licence: ${component_${i}_SPDX}\n")
  if(component_${i}_NOTE)
    string(APPEND text "   Note:    ${component_${i}_NOTE}\n")
  endif()
  file(READ "${LICENSES}/${component_${i}_LICENSE}" licence)
  string(APPEND text "\n${licence}")
  list(APPEND summary "${component_${i}_NAME}, ${versions}: ${component_${i}_SPDX}")
endforeach()
if(other_shared)
  list(REMOVE_DUPLICATES other_shared)
  list(JOIN other_shared ", " others)
  string(APPEND text "\n${rule}\nAlso loaded from the system, with the notices of their own packages: ${others}.\n")
endif()
file(WRITE "${OUTPUT}" "${text}")

# ---- Debian copyright file (machine-readable format 1.0)
if(COPYRIGHT)
  set(deb "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vornix-publish
Comment:
 The programs contain code of these libraries, linked in statically or compiled
 in from their headers, or load them from the system:
")
  foreach(line IN LISTS summary)
    string(APPEND deb "  ${line}\n")
  endforeach()
  string(APPEND deb " Their copyright notices and licence texts are in
 /usr/share/doc/vornix-publish/THIRD_PARTY_NOTICES.

Files: *
Copyright: vornix-publish developers
License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the \"License\"); you may not
 use this software except in compliance with the License. Unless required by
 applicable law or agreed to in writing, software distributed under the
 License is distributed on an \"AS IS\" BASIS, WITHOUT WARRANTIES OR CONDITIONS
 OF ANY KIND, either express or implied. See the License for the specific
 language governing permissions and limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0 can
 be found in /usr/share/common-licenses/Apache-2.0.
")
  file(WRITE "${COPYRIGHT}" "${deb}")
endif()
