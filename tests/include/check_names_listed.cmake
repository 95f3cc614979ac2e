# Fails unless header_layout_names.def lists the constants so that every one both headers
# define is compared: each constant of ours as PKCS11_CONSTANT (p11-kit defines it too) or
# PKCS11_CONSTANT_OURS_ONLY (p11-kit does not), and each PKCS11_CONSTANT_P11KIT_ONLY a name
# p11-kit defines. p11-kit's other names, beyond what we define (a newer p11-kit has more),
# are left out: there is nothing of ours to compare them with.
#   cmake -DCOMPILER=cc -DOUR_INCLUDE_DIR=... -DP11KIT_INCLUDE_DIR=... -DNAMES=... -P this
foreach(var COMPILER OUR_INCLUDE_DIR P11KIT_INCLUDE_DIR NAMES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# The object-like CK*_ macros with a value that a header defines.
function(defined_constants include_dir header out)
  execute_process(
    COMMAND ${COMPILER} -dM -E -x c -I${include_dir} -include ${header} /dev/null
    OUTPUT_VARIABLE macros RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot preprocess ${header}")
  endif()
  string(REGEX MATCHALL "#define CK[A-Z]?_[A-Za-z0-9_]+ [^\n]" lines "${macros}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#define ([A-Za-z0-9_]+) .*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The names listed with one kind of PKCS11_CONSTANT entry.
function(listed_constants kind out)
  file(STRINGS ${NAMES} lines REGEX "^${kind}\\(")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^${kind}\\(([A-Za-z0-9_]+)\\).*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# <out>: the names of <names> that are not in <others>.
function(names_outside names others out)
  if(names AND others)
    list(REMOVE_ITEM names ${others})
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(fail_on_names what names)
  if(names)
    message(SEND_ERROR "${what}: ${names}")
  endif()
endfunction()

defined_constants(${OUR_INCLUDE_DIR} pkcs11.h ours)
defined_constants(${P11KIT_INCLUDE_DIR} p11-kit/pkcs11.h theirs)
listed_constants(PKCS11_CONSTANT shared)
listed_constants(PKCS11_CONSTANT_OURS_ONLY ours_only)
listed_constants(PKCS11_CONSTANT_P11KIT_ONLY p11kit_only)

names_outside("${ours}" "${shared};${ours_only}" ours_unlisted)
names_outside("${shared};${ours_only}" "${ours}" ours_missing)
fail_on_names("our pkcs11.h defines, not listed" "${ours_unlisted}")
fail_on_names("listed as ours, our pkcs11.h does not define" "${ours_missing}")

names_outside("${shared}" "${theirs}" shared_missing)
names_outside("${p11kit_only}" "${theirs}" p11kit_only_missing)
names_outside("${ours_only}" "${theirs}" ours_only_absent)
names_outside("${ours_only}" "${ours_only_absent}" ours_only_defined)
fail_on_names("listed as shared, p11-kit's pkcs11.h does not define" "${shared_missing}")
fail_on_names("listed as p11-kit's only, p11-kit's pkcs11.h does not define" "${p11kit_only_missing}")
fail_on_names("listed as ours only, so not compared, but p11-kit's pkcs11.h defines" "${ours_only_defined}")

names_outside("${theirs}" "${ours};${p11kit_only}" beyond_list)

list(LENGTH shared shared_count)
list(LENGTH ours_only ours_only_count)
list(LENGTH p11kit_only p11kit_only_count)
list(LENGTH beyond_list beyond_count)
message(STATUS "constants listed: ${shared_count} shared, ${ours_only_count} ours only, "
               "${p11kit_only_count} p11-kit only; p11-kit's beyond the list: ${beyond_count}")
