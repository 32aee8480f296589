# cmake -DSOURCE_DIR=.. -DVERSION=.. -DTEMPLATE=.. -DOUTPUT=.. -P WriteBuildStamp.cmake
# Writes the build stamp of the commit checked out in SOURCE_DIR (forty zeros outside a git
# checkout) into OUTPUT. The file is rewritten only when the commit or the version changed, so an
# unchanged tree recompiles nothing; its date is the time of the first build of that commit.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE TREL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TREL_COMMIT MATCHES "^[0-9a-f]+$")
  set(TREL_COMMIT "0000000000000000000000000000000000000000")
endif()
set(TREL_VERSION ${VERSION})
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  string(FIND "${previous}" "kCommit = \"${TREL_COMMIT}\"" commit_at)
  string(FIND "${previous}" "kVersion = \"${TREL_VERSION}\"" version_at)
  if(commit_at GREATER -1 AND version_at GREATER -1)
    return()
  endif()
endif()
string(TIMESTAMP TREL_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
