# SPDX-License-Identifier: MIT
# Read by CTest in place of the test list gtest_discover_tests wrote for a program (INCLUDE, its
# include file; TESTS, the list it includes): the same tests without the rule that calls a case
# skipped whenever its output holds "[  SKIPPED ]", which would hide a failure that quotes another
# program's output. run_suite's exit code says when a case skipped.
if(NOT EXISTS "${TESTS}")
  include("${INCLUDE}")
  return()
endif()
file(READ "${TESTS}" tests)
set(rule "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
string(FIND "${tests}" "${rule}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TESTS} does not set ${rule}: GoogleTest's module writes its tests otherwise now")
endif()
string(REPLACE "${rule}" "" tests "${tests}")
cmake_language(EVAL CODE "${tests}")
