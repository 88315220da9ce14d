# cmake -DINPUT=... -DOUTPUT=... -DLIBRARY=zel.dll -P def_file.cmake
# The exports ld lists, under the DLL's name.
file(READ ${INPUT} exports)
file(WRITE ${OUTPUT} "LIBRARY ${LIBRARY}\n${exports}")
