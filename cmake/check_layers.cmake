# Fails when a file of src/ includes a library its own does not link. The libraries, bottom up:
# base (src/base but json/ and xlsx/), json (src/base/json) and xlsx (src/base/xlsx) side by
# side above it, cli (src/cli), and the rest of src/ above them all. A file may include its own
# library and those it may reach:
#   base  nothing else
#   json  base          xlsx  base          cli  base
#   the rest  all of them
# so json and xlsx know nothing of each other, and cli nothing of either. An include is placed by
# the file it names (beside the including file first, then below src/), so a relative
# "../common/x.hpp" is caught as well as "common/x.hpp". The headers of the outside libraries
# linked privately (libcurl by base, simdjson by json, libzip and expat by xlsx) are for that
# library alone, and so is a header of src/ that includes one: they sit in the system's include
# path, so the compiler would not stop another library using them. Within the rest, src/common
# serves the collection types and commands and includes none of them.
# Run as: cmake -DSRC=<src dir> [-DSTAMP=<file written on success>] -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src dir> [-DSTAMP=<file>] -P check_layers.cmake")
endif()
get_filename_component(SRC ${SRC} REALPATH)

# The library of a path below src/.
function(library_of relative out)
  if(relative MATCHES "^base/json/")
    set(${out} json PARENT_SCOPE)
  elseif(relative MATCHES "^base/xlsx/")
    set(${out} xlsx PARENT_SCOPE)
  elseif(relative MATCHES "^base/")
    set(${out} base PARENT_SCOPE)
  elseif(relative MATCHES "^cli/")
    set(${out} cli PARENT_SCOPE)
  else()
    set(${out} rest PARENT_SCOPE)
  endif()
endfunction()
set(reach_base base)
set(reach_json json base)
set(reach_xlsx xlsx base)
set(reach_cli cli base)
set(reach_rest rest cli json xlsx base)
set(name_base "base")
set(name_json "base/json")
set(name_xlsx "base/xlsx")
set(name_cli "cli")
set(name_rest "the rest of src/")
# Which library alone may include an outside header.
set(private_base "^curl/")
set(private_json "^simdjson\\.h$")
set(private_xlsx "^(zip\\.h|zipconf\\.h|expat\\.h|expat_external\\.h)$")
set(private_owners base json xlsx)

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.hpp ${SRC}/*.h)
list(SORT files)
# A header of src/ that includes an outside library's header brings it along: it is as private
# to its library as that header.
foreach(owner ${private_owners})
  set(carriers_${owner} "")
endforeach()
foreach(file ${files})
  if(NOT file MATCHES "\\.(hpp|h)$")
    continue()
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${lines})
    if(line MATCHES "include[ \t]*<([^>]+)>")
      set(name ${CMAKE_MATCH_1})
      foreach(owner ${private_owners})
        if(name MATCHES "${private_${owner}}")
          list(APPEND carriers_${owner} ${file})
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()
set(faults "")
foreach(file ${files})
  library_of(${file} own)
  set(own_name ${name_${own}})
  get_filename_component(dir ${SRC}/${file} DIRECTORY)
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    if(NOT line MATCHES "include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(outside_fault FALSE)
    foreach(owner ${private_owners})
      if(NOT own STREQUAL owner AND name MATCHES "${private_${owner}}")
        string(APPEND faults
          "  src/${file} (${own_name}) includes <${name}>, which only ${name_${owner}} links\n")
        set(outside_fault TRUE)
      endif()
    endforeach()
    if(outside_fault)
      continue()
    endif()
    if(EXISTS ${dir}/${name})
      set(target ${dir}/${name})
    elseif(EXISTS ${SRC}/${name})
      set(target ${SRC}/${name})
    else()
      continue()
    endif()
    get_filename_component(target ${target} REALPATH)
    file(RELATIVE_PATH included ${SRC} ${target})
    if(included MATCHES "^\\.\\./")
      continue()  # outside src/
    endif()
    # What the collection types and the commands share knows none of them.
    if(file MATCHES "^common/" AND included MATCHES "^(people|company|collection|ping)/|^command_tree")
      string(APPEND faults "  src/${file} (common) includes ${included}, a type or command above it\n")
      continue()
    endif()
    library_of(${included} theirs)
    if(NOT theirs STREQUAL own)
      foreach(owner ${private_owners})
        if(included IN_LIST carriers_${owner})
          string(APPEND faults "  src/${file} (${own_name}) includes ${included}, which brings "
            "a header only ${name_${owner}} links\n")
        endif()
      endforeach()
    endif()
    if(NOT theirs IN_LIST reach_${own})
      string(APPEND faults "  src/${file} (${own_name}) includes ${included} (${name_${theirs}})\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "A library of src/ includes one it does not link (base/json, base/xlsx "
    "and cli each reach base alone; the rest reaches all):\n${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
