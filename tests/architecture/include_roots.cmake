# Compiles a file that includes SEEN and one that includes UNSEEN with the include path INCLUDES
# (a target's, as the build computes it): the first must compile, the second must fail because
# the header is not found.
# Run as: cmake -DCXX=<compiler> -DINCLUDES=<dirs> -DSEEN=<header> -DUNSEEN=<header> -DWORK=<dir> -P include_roots.cmake

set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile header result_var output_var)
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORK}/${name}.cc "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${WORK}/${name}.cc RESULT_VARIABLE result
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

compile(${SEEN} result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SEEN} should compile with these include roots:\n${out}")
endif()
compile(${UNSEEN} result out)
if(result EQUAL 0)
  message(FATAL_ERROR "${UNSEEN} is reachable from a folder below it")
endif()
if(NOT out MATCHES "${UNSEEN}['\"]? (file )?not found|${UNSEEN}: No such file")
  message(FATAL_ERROR "${UNSEEN} failed for another reason than not being found:\n${out}")
endif()
