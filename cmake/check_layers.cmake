# Fails when a file of src/ includes a layer above its own. The layers, bottom up: base
# (src/base), cli (src/cli), the rest of src/. A file may include its own layer and those below;
# an include is placed by the file it names (beside the including file first, then below src/),
# so a relative "../common/x.hpp" is caught as well as "common/x.hpp". The headers of the
# libraries that only base links (libcurl, simdjson, libzip, expat) are for base alone: they
# sit in the system's include path, so the compiler would not stop another layer using them.
# Within the rest, src/common serves the collection types and commands and includes none of them.
# Run as: cmake -DSRC=<src dir> [-DSTAMP=<file written on success>] -P check_layers.cmake
if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src dir> [-DSTAMP=<file>] -P check_layers.cmake")
endif()
get_filename_component(SRC ${SRC} REALPATH)

# The layer of a path below src/: 0 base, 1 cli, 2 the rest.
function(layer_of relative out)
  if(relative MATCHES "^base/")
    set(${out} 0 PARENT_SCOPE)
  elseif(relative MATCHES "^cli/")
    set(${out} 1 PARENT_SCOPE)
  else()
    set(${out} 2 PARENT_SCOPE)
  endif()
endfunction()
set(names base cli "the rest of src/")

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.hpp ${SRC}/*.h)
list(SORT files)
set(private_headers "^(curl/.*|simdjson\\.h|zip\\.h|zipconf\\.h|expat\\.h|expat_external\\.h)$")
set(faults "")
foreach(file ${files})
  layer_of(${file} own)
  list(GET names ${own} own_name)
  get_filename_component(dir ${SRC}/${file} DIRECTORY)
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    if(NOT line MATCHES "include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    if(NOT own EQUAL 0 AND name MATCHES "${private_headers}")
      string(APPEND faults "  src/${file} (${own_name}) includes <${name}>, which only base links\n")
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
    layer_of(${included} theirs)
    if(theirs GREATER own)
      list(GET names ${theirs} their_name)
      string(APPEND faults "  src/${file} (${own_name}) includes ${included} (${their_name})\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "A layer of src/ reaches above its own (base < cli < the rest):\n${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
