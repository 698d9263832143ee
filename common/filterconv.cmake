# The filter converter (slot to runtime blobs) and the biquad designs for section updates.
if(EXISTS ${PROJECT_SOURCE_DIR}/proto/CMakeLists.txt AND EXISTS ${PROJECT_SOURCE_DIR}/qvdsp_rt/CMakeLists.txt)
  add_library(vantrel_filterconv STATIC
    ${CMAKE_CURRENT_LIST_DIR}/FilterConverter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BiquadDesign.cpp
  )
  target_include_directories(vantrel_filterconv PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vantrel_filterconv PUBLIC vantrel_proto vantrel_qvdsp_rt vantrel_nxdsp vantrel_common protobuf::libprotobuf)
endif()
