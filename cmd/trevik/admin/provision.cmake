# App provisioning of the console: app creation, the database scan to schema.yaml, the
# generators that derive queries, login data and routes from it, and the gateway reload.
set(PROVISION_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(trevik_provision
  ${PROVISION_DIR}/app_create.cc
  ${PROVISION_DIR}/gateway.cc
  ${PROVISION_DIR}/generators.cc
  ${PROVISION_DIR}/schema_scan.cc
  ${PROVISION_DIR}/write_file.cc)
target_link_libraries(trevik_provision PUBLIC trevik_base trevik_config trevik_protocol
  OpenSSL::Crypto absl::status absl::statusor absl::strings absl::synchronization absl::time)

trevik_test(admin_gateway_test SOURCES ${PROVISION_DIR}/gateway_test.cc
  LIBS trevik_provision trevik_gateway_standin trevik_testsupport)
trevik_test(admin_app_create_test SOURCES ${PROVISION_DIR}/app_create_test.cc
  LIBS trevik_provision trevik_testsupport)
trevik_test(admin_generators_test SOURCES ${PROVISION_DIR}/generators_test.cc
  LIBS trevik_provision trevik_testsupport)

trevik_test(admin_app_locks_test SOURCES ${PROVISION_DIR}/app_locks_test.cc
  LIBS trevik_provision)
