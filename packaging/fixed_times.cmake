# Run by cpack once the files are staged, before it packs them: every file and folder
# takes the time SOURCE_DATE_EPOCH (which cpack_project.cmake sets), so that the
# archive's bytes depend only on the files' contents.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set")
endif()
execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "setting the staged files' times failed: ${status}")
endif()
