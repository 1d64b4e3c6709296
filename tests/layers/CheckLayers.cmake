# Run by the layers test: builds each check target, each of which includes
# a header its layer may not use, and expects exactly that include to fail.
#
#   cmake -DBUILD_DIR=<build> -DCONFIG=<build type>
#         -DCHECKS=<target>=<header>,... -P CheckLayers.cmake
string(REPLACE "," ";" checks "${CHECKS}")
set(failures "")
foreach(check IN LISTS checks)
  string(REPLACE "=" ";" parts "${check}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target} --config ${CONFIG}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  string(REPLACE "." "\\." pattern "${header}")
  # The messages of gcc and clang for an include that is not found.
  if(result EQUAL 0)
    list(APPEND failures "${target}: compiled although it includes ${header}")
  elseif(NOT output MATCHES "${pattern}: No such file|'${pattern}' file not found")
    list(APPEND failures "${target}: failed, but not for want of ${header}:\n${output}")
  else()
    message(STATUS "${target}: ${header} is out of reach")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
