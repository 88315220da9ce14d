# cmake -DGROFF=... -DINPUT=... -DOUTPUT=... -P man_html.cmake
# A man page as HTML for the Windows releases. groff stamps the page with the time it
# was made; without that line the bytes depend only on the page.
execute_process(COMMAND ${GROFF} -Thtml -man ${INPUT} OUTPUT_VARIABLE html RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff -Thtml ${INPUT} failed: ${status}")
endif()
string(REGEX REPLACE "<!-- CreationDate: [^\n]*-->\n" "" html "${html}")
file(WRITE ${OUTPUT} "${html}")
