# The time that the packages and the Windows executable carry, in seconds
# since 1970, so that the same source gives the same bytes wherever and
# whenever it is built: SOURCE_DATE_EPOCH where the environment gives it,
# else the time of the last commit, else (a source tree that is no git
# checkout) the time of the changelog's latest entry. Sets
# THREADLIST_SOURCE_DATE_EPOCH.

# Days from 1970-01-01 to the date year-month-day of the Gregorian calendar.
function(threadlist_days_since_1970 year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")  # years before 1 AD do not occur here
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(THREADLIST_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(threadlist_epoch_from "SOURCE_DATE_EPOCH")
else()
  find_program(THREADLIST_GIT git)
  if(THREADLIST_GIT)
    execute_process(COMMAND ${THREADLIST_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE THREADLIST_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_failed ERROR_QUIET)
  endif()
  if(THREADLIST_GIT AND NOT git_failed AND THREADLIST_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(threadlist_epoch_from "the last commit")
  else()
    # " -- Name <address>  Sat, 12 Dec 2026 12:00:00 +0000", as Debian
    # changelogs sign their entries; the first is the latest.
    file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog signature REGEX "^ -- " LIMIT_COUNT 1)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    if(NOT signature MATCHES
       ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
      message(FATAL_ERROR "packaging/changelog: no date in \"${signature}\"")
    endif()
    list(FIND months ${CMAKE_MATCH_2} month)
    math(EXPR month "${month} + 1")
    threadlist_days_since_1970(${CMAKE_MATCH_3} ${month} ${CMAKE_MATCH_1} days)
    math(EXPR THREADLIST_SOURCE_DATE_EPOCH
         "${days} * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6} \
          ${CMAKE_MATCH_7} (-(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60))")
    set(threadlist_epoch_from "packaging/changelog")
  endif()
endif()
if(NOT THREADLIST_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a count of seconds: \"${THREADLIST_SOURCE_DATE_EPOCH}\"")
endif()
message(STATUS "Time stamp of the packages: ${THREADLIST_SOURCE_DATE_EPOCH} (from ${threadlist_epoch_from})")
