# The PostgreSQL server of the database tests (helper-db.R) is started by
# the first test that connects; it is stopped, and its folder removed, when
# the tests end.
withr::defer(pg_stop_shared(), testthat::teardown_env())
