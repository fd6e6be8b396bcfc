# Builds the two layer probes: the one that stays in its layer must compile, the one whose
# include runs up a layer must fail on that include.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kivo_layer_probe_down
  RESULT_VARIABLE down_result OUTPUT_VARIABLE down_output ERROR_VARIABLE down_output)
if(NOT down_result EQUAL 0)
  message(FATAL_ERROR "a Models file including Platform and Models headers does not build:\n${down_output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kivo_layer_probe_up
  RESULT_VARIABLE up_result OUTPUT_VARIABLE up_output ERROR_VARIABLE up_output)
if(up_result EQUAL 0)
  message(FATAL_ERROR "a Models file including an Engines header builds: the layer rule is not enforced")
endif()
if(NOT up_output MATCHES "Engines/Join/VideoJoiner.h: No such file or directory")
  message(FATAL_ERROR "the up-layer probe failed for another reason:\n${up_output}")
endif()
message(STATUS "a Models file including an Engines header does not build, as it must not")
