-- Stands in for the warehouse tables of the example (customers and products) in the local DuckDB
-- session, which reads these relative paths from this directory; the generated SQL names them by
-- schema and relation.
CREATE SCHEMA IF NOT EXISTS crm;
CREATE OR REPLACE VIEW crm.dim_customers AS SELECT * FROM read_parquet('data/warehouse/crm.dim_customers.parquet');
CREATE SCHEMA IF NOT EXISTS catalog;
CREATE OR REPLACE VIEW catalog.products AS SELECT * FROM read_parquet('data/warehouse/catalog.products.parquet');
