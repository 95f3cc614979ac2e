# check_names_listed.cmake against p11-kit headers that differ from the installed one by a
# line: a newer p11-kit's names beyond ours pass; a listed name it lacks, and a name of ours
# that it defines but the list keeps from the comparison, fail, named.
#   cmake -DCOMPILER=cc -DOUR_INCLUDE_DIR=... -DP11KIT_INCLUDE_DIR=... -DNAMES=...
#         -DCHECK=check_names_listed.cmake -P this
# Writes its headers in the folder check_names_listed_test/ below the working directory.

# expect_check(<case> <line added after the installed header> <expected output regex>): an
# empty regex expects the check to pass.
function(expect_check case line expected)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/check_names_listed_test/${case}")
  file(WRITE "${dir}/p11-kit/pkcs11.h" "#include \"${P11KIT_INCLUDE_DIR}/p11-kit/pkcs11.h\"\n${line}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${COMPILER} -DOUR_INCLUDE_DIR=${OUR_INCLUDE_DIR}
            -DP11KIT_INCLUDE_DIR=${dir} -DNAMES=${NAMES} -P ${CHECK}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " words "${output}") # cmake wraps a message's lines
  if(expected STREQUAL "" AND NOT status EQUAL 0)
    message(SEND_ERROR "${case}: the check fails:\n${output}")
  elseif(NOT expected STREQUAL "" AND (status EQUAL 0 OR NOT words MATCHES "${expected}"))
    message(SEND_ERROR "${case}: exit status ${status}, expected a failure matching '${expected}':\n${output}")
  endif()
endfunction()

expect_check(newer_names "#define CKM_NEWER_THAN_THE_LIST 0x80001234UL" "")
expect_check(shared_name_missing "#undef CKA_CLASS"
  "listed as shared, p11-kit's pkcs11.h does not define: CKA_CLASS")
expect_check(p11kit_only_name_missing "#undef CKM_EDDSA"
  "listed as p11-kit's only, p11-kit's pkcs11.h does not define: CKM_EDDSA")
expect_check(our_name_defined "#define CKK_CAST5 0x18UL"
  "listed as ours only, so not compared, but p11-kit's pkcs11.h defines: CKK_CAST5")
