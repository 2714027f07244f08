# Fails when a file of the tool includes a header of a layer above its own: each folder
# of tools/facdata may include the tool's headers only of the folders listed for it.
# The device program (agent/) stands on the rules and the wire alone, so that it needs
# nothing of the station, its keys or its ledger; the ledger and the rules hold no CLI
# and no key I/O of their own.
# Run as: cmake -DSOURCE_DIR=... -P layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "layers.cmake: SOURCE_DIR not given")
endif()
set(tool ${SOURCE_DIR}/tools/facdata)

set(below_common "")
set(below_rules common)
set(below_wire common rules)
set(below_inspect common rules)
set(below_signers common rules)
set(below_agent common rules wire)
# The simulated device folder serves the station's own agent session in its process.
set(below_devicefolder common rules signers wire agent)
set(below_ledger common rules signers)
set(below_station common rules wire inspect devicefolder signers ledger)
set(below_commands common rules wire inspect devicefolder signers ledger station)
set(below_cli common rules wire inspect devicefolder signers ledger station commands)
# The station reaches the agent's code in one place: the session it serves in its own
# process for --device.
set(bridges station/in_process_agent.h:agent station/in_process_agent.cpp:agent)

set(problems "")
file(GLOB folders RELATIVE ${tool} ${tool}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${tool}/${folder})
    continue()
  endif()
  if(NOT DEFINED below_${folder})
    list(APPEND problems "${folder}/ has no place among the layers")
    continue()
  endif()
  file(GLOB_RECURSE files ${tool}/${folder}/*.h ${tool}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"facdata/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"facdata/([a-z]+)/.*" "\\1" used "${line}")
      file(RELATIVE_PATH shown ${tool} ${file})
      if(NOT used STREQUAL folder AND NOT used IN_LIST below_${folder} AND NOT "${shown}:${used}" IN_LIST bridges)
        list(APPEND problems "${shown} includes ${used}/, above its layer (${line})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " shown)
  message(FATAL_ERROR "the tool's layers are crossed:\n  ${shown}")
endif()
message(STATUS "every include of the tool stays within its layer")
