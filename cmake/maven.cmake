# The Java parts build with Maven (pom.xml at the top, a module each): the runtime
# build/zev-runtime.jar (for Java 8, so that it loads into every VM the agent supports), the
# collector build/zev-collector.jar (ASM merged in) and the collector's JUnit tests, which CTest
# runs through surefire:test. Maven writes only under build/maven; dependencies come from Maven
# Central into the user's local repository.
find_program(ZEV_MVN mvn)
if(NOT ZEV_MVN)
  message(FATAL_ERROR "mvn is missing: install maven (scripts/install-deps)")
endif()
set(ZEV_RUNTIME_JAR ${CMAKE_BINARY_DIR}/zev-runtime.jar CACHE INTERNAL "")
set(ZEV_COLLECTOR_JAR ${CMAKE_BINARY_DIR}/zev-collector.jar CACHE INTERNAL "")
set(ZEV_MAVEN_OUT ${CMAKE_BINARY_DIR}/maven CACHE INTERNAL "")
# Maven on the JDK the build uses; a command line that CTest and the build share. With the
# benchmarks comes the collector's (bench/collector), which fetches guava to measure on.
set(zev_maven_profiles)
set(zev_bench_outputs)
if(ZEV_BENCH)
  set(zev_maven_profiles -Pbench)
  set(zev_bench_outputs ${CMAKE_BINARY_DIR}/bench/guava.jar)
endif()
set(ZEV_MAVEN ${CMAKE_COMMAND} -E env JAVA_HOME=${ZEV_JDK17} ${ZEV_MVN} -q -B -Dstyle.color=never
    -f ${CMAKE_SOURCE_DIR}/pom.xml -Dzev.build=${CMAKE_BINARY_DIR} ${zev_maven_profiles} CACHE INTERNAL "")

file(GLOB_RECURSE zev_maven_inputs CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/java/src/*.java
     ${CMAKE_SOURCE_DIR}/java/src9/*.java
     ${CMAKE_SOURCE_DIR}/collector/src/*.java
     ${CMAKE_SOURCE_DIR}/collector/resources/*
     ${CMAKE_SOURCE_DIR}/tests/collector/src/*.java
     ${CMAKE_SOURCE_DIR}/tests/collector/samples/*.java
     ${CMAKE_SOURCE_DIR}/bench/collector/src/*.java)
list(APPEND zev_maven_inputs ${CMAKE_SOURCE_DIR}/pom.xml ${CMAKE_SOURCE_DIR}/java/pom.xml
     ${CMAKE_SOURCE_DIR}/collector/pom.xml ${CMAKE_SOURCE_DIR}/tests/collector/pom.xml
     ${CMAKE_SOURCE_DIR}/bench/collector/pom.xml)
set(zev_maven_stamp ${ZEV_MAVEN_OUT}/built.stamp)
add_custom_command(
  OUTPUT ${ZEV_RUNTIME_JAR} ${ZEV_COLLECTOR_JAR} ${zev_maven_stamp} ${zev_bench_outputs}
  # A clean compile each time, so a removed source leaves no class behind.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEV_MAVEN_OUT}
  # Compiles the tests and runs surefire on none of them: its JUnit provider is fetched now,
  # not by the first of several test runs at once.
  COMMAND ${ZEV_MAVEN} package -Dtest=none -Dsurefire.failIfNoSpecifiedTests=false
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEV_MAVEN_OUT}/zev-runtime/zev-runtime.jar ${ZEV_RUNTIME_JAR}
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEV_MAVEN_OUT}/zev-collector/zev-collector.jar ${ZEV_COLLECTOR_JAR}
  COMMAND ${CMAKE_COMMAND} -DJAR=${ZEV_MAVEN_OUT}/duckdb/duckdb_jdbc.jar -DLIB=${CMAKE_BINARY_DIR}/lib
          -DWORK=${ZEV_MAVEN_OUT}/duckdb/unpacked -P ${CMAKE_SOURCE_DIR}/cmake/duckdb-unpack.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${zev_maven_stamp}
  DEPENDS ${zev_maven_inputs}
  COMMENT "Building the Java parts with Maven: zev-runtime.jar, zev-collector.jar and the collector tests"
  VERBATIM)
add_custom_target(zev-maven ALL DEPENDS ${ZEV_RUNTIME_JAR} ${ZEV_COLLECTOR_JAR} ${zev_maven_stamp})
# The trace database's schema from the collector's jar, for the traces the tests and benchmarks
# make by SQL.
set(ZEV_TRACE_SCHEMA ${CMAKE_BINARY_DIR}/trace-schema.sql CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${ZEV_TRACE_SCHEMA}
  COMMAND ${ZEV_JAVA} -cp ${ZEV_COLLECTOR_JAR} zev.collector.TraceSchema ${ZEV_TRACE_SCHEMA}
  DEPENDS ${ZEV_COLLECTOR_JAR}
  COMMENT "Writing the trace database's schema to trace-schema.sql"
  VERBATIM)
add_custom_target(zev-trace-schema ALL DEPENDS ${ZEV_TRACE_SCHEMA})
# After zev-maven: otherwise both targets run Maven's rule at once, and the two unpack DuckDB's
# driver into the same directory.
add_dependencies(zev-trace-schema zev-maven)
add_custom_target(zev-runtime DEPENDS zev-maven)
add_custom_target(zev-collector DEPENDS zev-maven)
