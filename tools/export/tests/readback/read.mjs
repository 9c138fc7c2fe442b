// Reads an export folder back with two independent readers and prints what
// they found as one JSON object on standard output:
//
//   node read.mjs parquet DIR          DuckDB and hyparquet over DIR's Parquet tables
//   node read.mjs csv DIR PARQUET_DIR  DuckDB's CSV reader over DIR's CSV tables (.csv or
//                                      .csv.zst), typed with PARQUET_DIR's schema
//
// { "<reader>": { "<table>": { "types": {column: type}, "rows": [[...], ...] } } }
// and, for DuckDB over Parquet, "stats": [[file, row group, column, min, max, nulls, encodings], ...].
// Rows come in file order (files by path), row order within a file; the
// Hive partition columns are left out. Integers and timestamps as decimal
// strings (a nanosecond timestamp does not fit a JSON number), timestamps as
// nanoseconds since 1970 UTC.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';
import { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects, parquetSchema } from 'hyparquet';
// ZSTD pages: hyparquet reads the format, fzstd (through hyparquet-compressors) inflates them.
import { compressors } from 'hyparquet-compressors';

// Timestamps as their nanoseconds (the default parsers make Dates of milliseconds).
const utf8 = new TextDecoder();
const parsers = {
  timestampFromMilliseconds: (v) => v,
  timestampFromMicroseconds: (v) => v,
  timestampFromNanoseconds: (v) => v,
  dateFromDays: (v) => v,
  stringFromBytes: (b) => b && utf8.decode(b),
};

const TABLES = ['trades', 'depth', 'ladders', 'top', 'volume', 'events', 'flow', 'flow_profile'];
const [mode, dir, parquetDir] = process.argv.slice(2);

function files(root, suffix) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (name.endsWith(suffix) && !name.startsWith('.')) out.push(p);
    }
  };
  walk(root);
  return out.sort();
}

const sqlText = (s) => `'${s.replaceAll("'", "''")}'`;

function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  return v;
}

async function duckdbTables(con, reader, table) {
  const described = await con.runAndReadAll(`DESCRIBE SELECT * FROM ${reader}`);
  const types = {};
  const select = [];
  for (const { column_name: name, column_type: type } of described.getRowObjects()) {
    if (name === 'date' || name === 'filename' || name === 'file_row_number') continue;
    types[name] = type;
    if (type.startsWith('TIMESTAMP')) select.push(`epoch_ns("${name}")::VARCHAR AS "${name}"`);
    else if (/INT/.test(type)) select.push(`"${name}"::VARCHAR AS "${name}"`);
    else select.push(`"${name}"`);
  }
  const result = await con.runAndReadAll(`SELECT ${select.join(', ')} FROM ${reader} ORDER BY filename, file_row_number`);
  return { types, rows: result.getRows().map((r) => r.map((v) => plain(typeof v === 'object' && v !== null && 'toString' in v && typeof v !== 'string' ? v.valueOf() : v))) };
}

const instance = await DuckDBInstance.create(':memory:');
const con = await instance.connect();
const out = {};

if (mode === 'parquet') {
  out.duckdb = {};
  out.hyparquet = {};
  for (const t of TABLES) {
    const glob = sqlText(join(dir, t, '**', '*.parquet'));
    const reader = `read_parquet(${glob}, hive_partitioning = true, filename = true, file_row_number = true)`;
    out.duckdb[t] = await duckdbTables(con, reader, t);
    const rows = [];
    let types = null;
    for (const f of files(join(dir, t), '.parquet')) {
      const file = await asyncBufferFromFile(f);
      const metadata = await parquetMetadataAsync(file);
      if (!types) {
        types = {};
        for (const el of parquetSchema(metadata).children) {
          const e = el.element;
          const logical = e.logical_type ? e.logical_type.type + (e.logical_type.unit ? `(${e.logical_type.unit},${e.logical_type.isAdjustedToUTC ? 'UTC' : 'local'})` : '') : null;
          types[e.name] = `${e.type}${logical ? ' ' + logical : ''}${e.repetition_type === 'OPTIONAL' ? ' OPTIONAL' : ''}`;
        }
      }
      const objects = await parquetReadObjects({ file, metadata, compressors, parsers });
      const names = Object.keys(types);
      const int32 = names.map((n) => types[n].startsWith('INT32'));
      for (const o of objects) rows.push(names.map((n, i) => (int32[i] && o[n] != null ? String(o[n]) : plain(o[n]))));
    }
    out.hyparquet[t] = { types, rows };
    // Each column chunk's statistics as DuckDB reads them from the footer.
    const stats = await con.runAndReadAll(
      `SELECT file_name, row_group_id, path_in_schema, stats_min_value, stats_max_value, stats_null_count, encodings
       FROM parquet_metadata(${glob}) ORDER BY file_name, row_group_id, column_id`);
    out.duckdb[t].stats = stats.getRows().map((r) => r.map((v) => (v === null ? null : String(v))));
  }
} else if (mode === 'csv') {
  out.duckdb_csv = {};
  for (const t of TABLES) {
    // The column types of the Parquet file of the same table: CSV holds text.
    const pq = sqlText(join(parquetDir, t, '**', '*.parquet'));
    const described = await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet(${pq}, hive_partitioning = false)`);
    const columns = described
      .getRowObjects()
      .map(({ column_name: n, column_type: ty }) => `${sqlText(n)}: ${sqlText(ty.startsWith('TIMESTAMP') ? 'BIGINT' : ty)}`);
    const suffix = files(join(dir, t), '.csv.zst').length > 0 ? '.csv.zst' : '.csv';
    const glob = sqlText(join(dir, t, '**', `*${suffix}`));
    const reader = `read_csv(${glob}, header = true, hive_partitioning = false, filename = true, columns = {${columns.join(', ')}}${suffix.endsWith('zst') ? ", compression = 'zstd'" : ''})`;
    const described2 = await con.runAndReadAll(`DESCRIBE SELECT * FROM ${reader}`);
    const select = [];
    const types = {};
    for (const { column_name: name, column_type: type } of described2.getRowObjects()) {
      if (name === 'date' || name === 'filename') continue;
      types[name] = type;
      select.push(/INT/.test(type) ? `"${name}"::VARCHAR AS "${name}"` : `"${name}"`);
    }
    // Insertion order is kept (DuckDB default): files in path order, rows in file order.
    const result = await con.runAndReadAll(`SELECT ${select.join(', ')} FROM ${reader}`);
    out.duckdb_csv[t] = { types, rows: result.getRows().map((r) => r.map(plain)) };
  }
}
process.stdout.write(JSON.stringify(out));
