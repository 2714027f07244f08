# Fails when the tool manual's map of its files (tools/facdata/README.md, the section
# "Map of the tool's files") is not the tree: each row names a folder, `role/`, and the
# units in it, `name` for name.h, name.cpp or both; every unit named must exist there,
# and every source file of the tool must be named in its folder's row.
# Run as: cmake -DSOURCE_DIR=... -P file_map.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "file_map.cmake: SOURCE_DIR not given")
endif()
set(tool ${SOURCE_DIR}/tools/facdata)
file(READ ${tool}/README.md text)

string(FIND "${text}" "\n## Map of the tool's files" start)
if(start EQUAL -1)
  message(FATAL_ERROR "tools/facdata/README.md has no section \"Map of the tool's files\"")
endif()
string(SUBSTRING "${text}" ${start} -1 section)
string(SUBSTRING "${section}" 1 -1 rest)
string(FIND "${rest}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${rest}" 0 ${end} section)
endif()

# A list item ends at a semicolon: the rows' own are of no interest here.
string(REPLACE ";" "," section "${section}")
set(problems "")
set(mapped "")
string(REGEX MATCHALL "\n\\| `[a-z]+/` \\|[^\n]*" rows "${section}")
foreach(row IN LISTS rows)
  string(REGEX MATCH "`([a-z]+)/`" _ "${row}")
  set(folder ${CMAKE_MATCH_1})
  # The units are the row's second cell; the third says what they hold.
  string(REGEX REPLACE "^\n\\| `[a-z]+/` \\|([^|]*)\\|.*" "\\1" units "${row}")
  string(REGEX MATCHALL "`[a-z0-9_]+`" names "${units}")
  foreach(name IN LISTS names)
    string(REPLACE "`" "" name "${name}")
    file(GLOB found ${tool}/${folder}/${name}.h ${tool}/${folder}/${name}.cpp ${tool}/${folder}/${name}.c)
    if(NOT found)
      list(APPEND problems "the map names ${folder}/${name}, which is no file")
    endif()
    list(APPEND mapped ${found})
  endforeach()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${tool} ${tool}/*.h ${tool}/*.cpp ${tool}/*.c)
foreach(source IN LISTS sources)
  if(NOT ${tool}/${source} IN_LIST mapped)
    list(APPEND problems "${source} is not in the map")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " shown)
  message(FATAL_ERROR "tools/facdata/README.md's map of the tool's files is not the tree:\n  ${shown}")
endif()
list(LENGTH sources count)
message(STATUS "the map names each of the tool's ${count} source files")
