# Install-time step of `cmake --install`: the sample configuration.
#
# The samples go to <prefix>/share/vantrel/config/, replaced by every install, with their
# paths made those of the prefix actually used (the engine's command line, and the filter
# store outside the default prefix). The live configuration directory <prefix>/config/
# gets a sample only where it has no such file, or where its file is still exactly the
# sample the previous install put there: a file the user edited is never replaced.
#
# Expects VANTREL_SAMPLE_DIR (the source tree's config/).
set(vantrel_prefix "${CMAKE_INSTALL_PREFIX}")
set(vantrel_root "$ENV{DESTDIR}${vantrel_prefix}")
set(vantrel_samples "${vantrel_root}/share/vantrel/config")
set(vantrel_live "${vantrel_root}/config")
file(MAKE_DIRECTORY "${vantrel_samples}" "${vantrel_live}")

# With the default prefix the samples keep the programs' own default store.
if(vantrel_prefix STREQUAL "/opt/orvan/vantrel")
  set(vantrel_store "/opt/orvan/vantrel_filters")
else()
  set(vantrel_store "${vantrel_prefix}/vantrel_filters")
endif()

file(GLOB vantrel_sample_files RELATIVE "${VANTREL_SAMPLE_DIR}" "${VANTREL_SAMPLE_DIR}/*.json")
list(SORT vantrel_sample_files)
foreach(name IN LISTS vantrel_sample_files)
  file(READ "${VANTREL_SAMPLE_DIR}/${name}" text)
  string(REPLACE "/opt/orvan/vantrel/bin/" "${vantrel_prefix}/bin/" text "${text}")
  string(REPLACE "/opt/orvan/vantrel_filters" "${vantrel_store}" text "${text}")
  set(sample "${vantrel_samples}/${name}")
  set(live "${vantrel_live}/${name}")
  set(untouched FALSE)
  if(EXISTS "${live}" AND EXISTS "${sample}")
    file(READ "${live}" live_text)
    file(READ "${sample}" old_sample_text)
    if(live_text STREQUAL old_sample_text)
      set(untouched TRUE)
    endif()
  endif()
  message(STATUS "Installing: ${sample}")
  file(WRITE "${sample}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${sample}")
  if(NOT EXISTS "${live}" OR untouched)
    message(STATUS "Installing: ${live}")
    file(WRITE "${live}" "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${live}")
  else()
    message(STATUS "Kept (edited): ${live}; the new sample is ${sample}")
  endif()
endforeach()

# The keys explained, beside the samples.
message(STATUS "Installing: ${vantrel_samples}/README.md")
file(COPY "${VANTREL_SAMPLE_DIR}/README.md" DESTINATION "${vantrel_samples}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantrel_samples}/README.md")
