# Storage migrations, nodes, live, file store, DMCA, plans, usage, billing,
# manual payments, dashboards and notices.
set(_qb ${CMAKE_CURRENT_LIST_DIR})
vostrel_test(store_queries_b
  SOURCES ${_qb}/query_names_b_test.cpp ${_qb}/storage_migrations_test.cpp ${_qb}/nodes_test.cpp
          ${_qb}/live_test.cpp ${_qb}/store_files_test.cpp ${_qb}/dmca_test.cpp ${_qb}/plans_test.cpp
          ${_qb}/usage_test.cpp ${_qb}/billing_test.cpp ${_qb}/manual_payments_test.cpp
          ${_qb}/dashboard_test.cpp ${_qb}/notices_test.cpp
  DEPS vostrel_testsupport vostrel_store vostrel_wire
  LABELS db BINARY store)
