# Writes the names of the tests listed in a list of expected failures, one a line, for a
# script that judges results as they come:
#
#   cmake -DEXPECTED_FAILURES=<file> -DOUTPUT=<file> -P ListExpectedFailures.cmake
cmake_minimum_required(VERSION 3.19)

include(${CMAKE_CURRENT_LIST_DIR}/ExpectedFailures.cmake)
zorvel_read_expected_failures("${EXPECTED_FAILURES}" listed)
list(JOIN listed_tests "\n" names)
file(WRITE "${OUTPUT}" "${names}\n")
