# The build stamp (version, 40-hex commit, UTC date) is written at build time, not at configure
# time, so that a build after new commits names the commit it was built from. trel_build_stamp(
# OUTPUT TARGET) makes a target that rewrites OUTPUT from src/config/build_stamp.cpp.in at every
# build (cmake/WriteBuildStamp.cmake); TARGET depends on it.
function(trel_build_stamp output target)
  add_custom_target(${target}_build_stamp
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/src/config/build_stamp.cpp.in -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/WriteBuildStamp.cmake
    BYPRODUCTS ${output}
    VERBATIM)
  add_dependencies(${target} ${target}_build_stamp)
endfunction()
