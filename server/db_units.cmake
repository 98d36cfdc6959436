# Brevant's term-database units: naming and location of term databases, and the session's
# connections with their database methods. Included by server/CMakeLists.txt.
add_library(brevant_units_db STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UtFunction.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_connections.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/apply.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/catalogue.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/catalogue_money.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/catalogue_orders.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/catalogue_products.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/catalogue_workstations.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/dataset.cc
  ${CMAKE_CURRENT_LIST_DIR}/providers/dataset_provider.cc
)
target_include_directories(brevant_units_db PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(brevant_units_db PUBLIC velkaro_db velkaro_remote
                      nlohmann_json::nlohmann_json PkgConfig::INIREADER)

if(VELKARO_TESTS)
  add_executable(brevant_units_db_test
    ${CMAKE_CURRENT_LIST_DIR}/UtFunction_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_connections_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/providers/catalogue_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/providers/dataset_provider_test.cc
  )
  target_link_libraries(brevant_units_db_test PRIVATE brevant_units_db velkaro_termdb
                        velkaro_db_testing GTest::gtest_main)
  gtest_discover_tests(brevant_units_db_test DISCOVERY_TIMEOUT 30)
endif()
